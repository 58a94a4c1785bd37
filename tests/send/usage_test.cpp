// Bad input to the messaging commands: every case is a usage error (exit 2) raised before the agent is
// contacted at all.
#include <gtest/gtest.h>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// One agent serves all the rows, so a single look at its request log at the end covers every
// refusal. Nearly all rows name a reachable agent, so a command that skipped its check would leave
// a trace there.
TEST(MessagingUsage, RefusedBeforeAnyNetworkAccess) {
  AgentProcess agent;
  TempDir tmp;
  // An existing plain file, so the --save-fileparts row is about the kind of path and not about a
  // missing one.
  tmp.write("not-a-dir", "x");
  const std::string a = agent.origin();
  const std::string e = agent.jsonrpcUrl();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole first line after "Error: "
  };
  // Each row is meant to break one rule, since the whole message is compared and a second mistake
  // could be reported in its place. The payload rows carry a valid message except the one that
  // tests its absence.
  const std::vector<Case> cases = {
      {{"send", "-a", a},
       "provide a message as text, or via --text-part, --file-part, --data-part, or --request-payload"},
      {{"send", "-a", a, "one", "two"},
       "at most one positional argument is allowed, use --text-part for multi-part messages"},
      {{"send", "-a", a, "--stream", "--async", "hi"}, "--stream is incompatible with --async"},
      {{"send", "-a", a, "--task-id=", "hi"}, "empty --task-id value"},
      {{"send", "-a", a, "--context-id", "", "hi"}, "empty --context-id value"},
      {{"send", "-a", a, "--request-payload", R"({"message":{"parts":[{"text":"x"}]}})", "hi"},
       "--request-payload cannot be combined with a positional message"},
      {{"send", "-a", a, "--request-payload", R"({"message":{"parts":[{"text":"x"}]}})", "--history", "2"},
       "--request-payload cannot be combined with --history"},
      {{"send", "-a", a, "--request-payload", R"({"message":{"parts":[{"text":"x"}]}})", "--text-part", "y"},
       "--request-payload cannot be combined with --text-part"},
      {{"send", "-a", a, "--request-payload", R"({"tenant":"t"})"},
       "--request-payload must include a message"},
      {{"send", "-a", a, "--save-fileparts", tmp.file("not-a-dir"), "hi"},
       "--save-fileparts must point to a directory"},
      {{"send", "-a", a, "--a2a-version", "2.0", "hi"},
       "unsupported --a2a-version \"2.0\" (want one of 1.0, 0.3)"},
      {{"send", "-a", a, "-e", e, "--transport", "jsonrpc", "hi"},
       "--endpoint and --agent-card are mutually exclusive"},
      {{"send", "hi"}, "either '--agent-card <ref>' or '--endpoint <url> --transport <t>' must be provided"},
      {{"task", "get", "-a", a}, "accepts 1 arg(s), received 0"},
      {{"task", "list", "-a", a, "--status", "busy"}, "invalid --status: unknown task state \"busy\""},
      {{"task", "push-config", "create", "t1", "-a", a}, "--url is required"},
      {{"task", "push", "create", "t1", "-a", a, "--url", "https://hooks.example.com", "--auth-credentials",
        "s"},
       "--auth-scheme is required when --auth-credentials is set"},
      {{"task", "push-config", "delete", "t1", "-a", a}, "accepts 2 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    RunResult r = runKivo(c.args);
    // A label for failures, such as "task get" or "send -a"; it needs at least two arguments in
    // every row.
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.exitCode, 2) << what << "\n" << r.err;
    // Equality on the whole first line also catches extra text after the message, which a search
    // would let through. Without a newline, find() gives npos and substr() takes all of standard
    // error.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.message) << what;
    EXPECT_NE(r.err.find("hint: if you are an agent"), std::string::npos) << what;
  }

  // Messages that quote a parser's own text: only their stable beginning is checked.
  RunResult payload = runKivo({"send", "-a", a, "--request-payload", "{not json"});
  // rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with" and the
  // parser's wording after it may vary.
  EXPECT_EQ(payload.exitCode, 2);
  EXPECT_EQ(
      payload.err.rfind("Error: --request-payload \"{not json\" is not a readable file or valid JSON: ", 0),
      0u)
      << payload.err;
  // A date without a time of day is expected to be refused, not taken as midnight.
  RunResult since = runKivo({"task", "list", "-a", a, "--since", "2025-01-31"});
  EXPECT_EQ(since.exitCode, 2);
  EXPECT_EQ(since.err.rfind("Error: parsing --since: parsing time \"2025-01-31\"", 0), 0u) << since.err;

  // The streamed part is evaluated only when the check fails, so front() is not called on the
  // empty list of a passing run.
  EXPECT_TRUE(agentRequests(agent).empty()) << agentRequests(agent).front().dump();
}

// With -o json the error is expected on standard output as an object, with the same message and
// exit code as in text mode. No agent is started because the command names none.
TEST(MessagingUsage, JsonModeReportsTheUsageErrorObject) {
  RunResult r = runKivo({"send", "-o", "json", "hi"});
  EXPECT_EQ(r.exitCode, 2);
  // Throws on anything but a single JSON value, which fails the test.
  auto j = json::parse(r.out);
  EXPECT_EQ(j["error"]["code"], "KIVOCLI_ERR_USAGE");
  EXPECT_EQ(j["error"]["message"],
            "either '--agent-card <ref>' or '--endpoint <url> --transport <t>' must be provided");
}

}  // namespace
}  // namespace kivo::testing
