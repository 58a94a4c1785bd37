// `kivo send` against the bundled test agent: blocking, streaming (and its polling fall-back),
// asynchronous sends, request building, the inactivity deadline and saved file parts.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// The params of the single JSON-RPC call of an operation.
json onlyCallParams(const AgentProcess& agent, const std::string& operation) {
  // Counts the calls since the log was last cleared, so tests that send more than once must call
  // clearRequests first. A wrong count is reported without stopping the test, and with no calls
  // the result is a null json instead of a read past the end.
  auto calls = callsOf(agent, operation);
  EXPECT_EQ(calls.size(), 1u) << operation;
  return calls.empty() ? json() : calls[0]["body"]["params"];
}

TEST(Send, BlockingReturnsTheFinishedTaskAndExitsZeroWhateverItsState) {
  AgentProcess agent;
  struct Case {
    std::vector<std::string> target;
    std::string text;
    std::string state;
  };
  // The cases mix the two ways to name an agent, -a with its origin and -e with an endpoint and
  // its transport. The "fail now" cases still expect exit code 0, because the exit code tells
  // whether the send worked and not how the task ended. target[1] is the address, used to label
  // failures.
  const std::vector<Case> cases = {
      {{"-a", agent.origin()}, "task report", "TASK_STATE_COMPLETED"},
      {{"-e", agent.jsonrpcUrl(), "--transport", "jsonrpc"}, "task report", "TASK_STATE_COMPLETED"},
      {{"-e", agent.restUrl(), "--transport", "rest"}, "fail now", "TASK_STATE_FAILED"},
      {{"-a", agent.origin(), "--transport", "rest"}, "fail now", "TASK_STATE_FAILED"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"send", "-o", "json"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    args.push_back(c.text);
    RunResult r = runKivo(args);
    ASSERT_EQ(r.exitCode, 0) << c.target[1] << "\n" << r.err;
    json out = json::parse(r.out);
    EXPECT_EQ(out["task"]["status"]["state"], c.state) << c.target[1];
  }
  // The direct path never fetched a card.
  clearRequests(agent);
  // The log is cleared just before this run because the -a runs above work from the card, and
  // their requests would break the check that follows.
  ASSERT_EQ(runKivo({"send", "-e", agent.restUrl(), "--transport", "rest", "echo hi"}).exitCode, 0);
  for (auto& req : agentRequests(agent)) EXPECT_NE(req["target"], "/.well-known/agent-card.json");
}

TEST(Send, MessageReplyAndInputRequiredWithItsResumeHint) {
  AgentProcess agent;
  RunResult echo = runKivo({"send", "-a", agent.origin(), "echo hello there"});
  ASSERT_EQ(echo.exitCode, 0) << echo.err;
  EXPECT_NE(echo.out.find("hello there"), std::string::npos) << echo.out;

  // A task that stops to ask for input is not an error: the exit code is 0, and the text output
  // offers the command that resumes it.
  RunResult input = runKivo({"send", "-a", agent.origin(), "input please"});
  ASSERT_EQ(input.exitCode, 0) << input.err;
  EXPECT_NE(input.out.find("input-required"), std::string::npos) << input.out;
  EXPECT_NE(input.out.find("kivo send --task-id"), std::string::npos) << input.out;

  // The reply names the task and its context, and so completes it.
  std::string id = startTask(agent, "input please");
  ASSERT_FALSE(id.empty());
  // The task asks for input a moment after the asynchronous send returns.
  RunResult got = runKivo({"task", "get", "-a", agent.origin(), id, "--wait", "--timeout", "10s", "-o", "json"});
  // The context id is taken from this answer, so the wait must have succeeded before the output is
  // parsed. The 10s timeout keeps a task that never asks for input from hanging the test.
  ASSERT_EQ(got.exitCode, 0) << got.err;
  const std::string contextId = json::parse(got.out)["task"]["contextId"];
  // The sends above also count as SendMessage calls, and onlyCallParams accepts exactly one.
  clearRequests(agent);
  RunResult reply = runKivo(
      {"send", "-a", agent.origin(), "--task-id", id, "--context-id", contextId, "-o", "json", "blue"});
  ASSERT_EQ(reply.exitCode, 0) << reply.err;
  EXPECT_EQ(json::parse(reply.out)["task"]["status"]["state"], "TASK_STATE_COMPLETED") << reply.out;
  json sent = onlyCallParams(agent, "SendMessage")["message"];
  EXPECT_EQ(sent["taskId"], id);
  EXPECT_EQ(sent["contextId"], contextId);
}

TEST(Send, RequestCarriesPartsMetadataTenantAndConfigurationOnlyWhenAsked) {
  AgentProcess agent;
  TempDir tmp;
  // Clears the log, runs a blocking send with the extra arguments and returns the params the agent
  // received. It looks for SendMessage only, so it cannot serve a run with --stream.
  auto send = [&](std::vector<std::string> extra) {
    clearRequests(agent);
    std::vector<std::string> args = {"send", "-a", agent.origin()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = runKivo(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return onlyCallParams(agent, "SendMessage");
  };

  json p = send({"echo first", "--data-part", R"({"priority":"high"})", "--metadata", R"({"trace":"t1"})",
                 "--tenant", "acme", "--context-id", "ctx-kivo-7"});
  // The text comes first and the data part second, and the indexes below rely on that order.
  ASSERT_EQ(p["message"]["parts"].size(), 2u);
  EXPECT_EQ(p["message"]["contextId"], "ctx-kivo-7");
  // Absence is tested with contains, because operator[] on a json that is not const would add the
  // missing key as null.
  EXPECT_FALSE(p["message"].contains("taskId"));
  EXPECT_EQ(p["message"]["parts"][0]["text"], "echo first");
  EXPECT_EQ(p["message"]["parts"][1]["data"]["priority"], "high");
  EXPECT_EQ(p["message"]["role"], "ROLE_USER");
  // No id was given, so kivo made one, and only its length can be compared.
  EXPECT_EQ(p["message"]["messageId"].get<std::string>().size(), 36u);
  EXPECT_EQ(p["metadata"]["trace"], "t1");
  EXPECT_EQ(p["tenant"], "acme");
  // None of these flags concerns the configuration, so the whole object must be absent and not
  // sent empty.
  EXPECT_FALSE(p.contains("configuration"));

  p = send({"echo x", "--history", "0"});
  EXPECT_FALSE(p["message"].contains("contextId"));
  // Zero is a real request here and must be sent, not treated as if --history had not been given.
  EXPECT_EQ(p["configuration"]["historyLength"], 0);
  EXPECT_FALSE(p["configuration"].value("returnImmediately", false));

  // A payload is sent as given; only an empty tenant takes --tenant, and a missing id is filled in.
  tmp.write("payload.json", R"({"message":{"role":"ROLE_USER","parts":[{"text":"echo from file"}]}})");
  p = send({"--request-payload", tmp.file("payload.json"), "--tenant", "acme"});
  EXPECT_EQ(p["tenant"], "acme");
  EXPECT_EQ(p["message"]["messageId"].get<std::string>().size(), 36u);
  clearRequests(agent);
  // A streamed send is logged as SendStreamingMessage, so this run goes without the helper. The
  // payload is given inline this time instead of as a file path, and its own tenant "own" wins
  // over --tenant acme.
  RunResult streamedRun = runKivo(
      {"send", "-a", agent.origin(), "--stream", "--tenant", "acme", "--request-payload",
       R"({"tenant":"own","message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"echo inline"}]}})"});
  ASSERT_EQ(streamedRun.exitCode, 0) << streamedRun.err;
  auto streamed = callsOf(agent, "SendStreamingMessage");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0]["body"]["params"]["tenant"], "own");
  EXPECT_EQ(streamed[0]["body"]["params"]["message"]["messageId"], "m1");
}

TEST(Send, AsyncReturnsTheAcceptedTask) {
  // The delay of 500 between steps keeps the task unfinished when the send returns. How far it has
  // got depends on timing, so submitted and working are both accepted.
  AgentProcess agent({"--step-delay", "500"});
  RunResult r = runKivo({"send", "-a", agent.origin(), "--async", "-o", "json", "task later"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string state = json::parse(r.out)["task"]["status"]["state"];
  EXPECT_TRUE(state == "TASK_STATE_SUBMITTED" || state == "TASK_STATE_WORKING") << state;
  EXPECT_EQ(onlyCallParams(agent, "SendMessage")["configuration"]["returnImmediately"], true);
}

TEST(Send, StreamPrintsEveryEventAsItArrives) {
  AgentProcess agent;
  RunResult r = runKivo({"send", "-a", agent.origin(), "--stream", "-o", "jsonl", "task stream me"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto events = jsonLines(r.out);
  // The minimum is asserted before events.back() is used, which would be undefined on an empty
  // list.
  ASSERT_GE(events.size(), 5u) << r.out;
  int chunks = 0;
  // contains gives a bool, so each artifact update adds one and every other event adds zero.
  for (auto& ev : events) chunks += ev.contains("artifactUpdate");
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(events.back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");

  // Text mode joins the streamed chunks of one artifact on one line.
  RunResult text = runKivo({"send", "-a", agent.origin(), "--stream", "task stream me"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The searched text ends in a newline and has none inside, so a line break printed between two
  // chunks would fail here.
  EXPECT_NE(text.out.find("Result for: stream me. Done.\n"), std::string::npos) << text.out;
}

TEST(Send, StreamFallsBackToPollingWhenTheCardDoesNotStream) {
  AgentProcess agent({"--no-streaming"});
  RunResult r = runKivo({"send", "-a", agent.origin(), "--stream", "--poll-interval", "50ms", "-o", "jsonl",
                         "-v", "task polled"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("# falling back to polling (50ms): streaming not listed in agent capabilities: "),
            std::string::npos)
      << r.err;
  // The card already says that the agent does not stream, so no streaming call is even tried.
  EXPECT_TRUE(callsOf(agent, "SendStreamingMessage").empty());
  // The send must return at once, so that kivo has a task to follow with GetTask while it is still
  // running.
  EXPECT_EQ(onlyCallParams(agent, "SendMessage")["configuration"]["returnImmediately"], true);
  EXPECT_FALSE(callsOf(agent, "GetTask").empty());
  auto events = jsonLines(r.out);
  ASSERT_GE(events.size(), 2u);
  // Polling prints whole tasks under "task", so the final state is read from there and not from a
  // statusUpdate as in a real stream.
  EXPECT_TRUE(events.front().contains("task"));
  EXPECT_EQ(events.back()["task"]["status"]["state"], "TASK_STATE_COMPLETED");
}

TEST(Send, EndpointStreamFallsBackWhenTheAgentRefusesStreaming) {
  AgentProcess agent({"--no-streaming"});
  RunResult r = runKivo({"send", "-e", agent.jsonrpcUrl(), "--transport", "jsonrpc", "--stream",
                         "--poll-interval", "50ms", "-o", "jsonl", "task polled"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With -e there is no card to warn kivo, so it makes one streaming call, is refused and then
  // polls. The result is the same as with the card, at the cost of that one call.
  EXPECT_EQ(callsOf(agent, "SendStreamingMessage").size(), 1u);
  EXPECT_EQ(jsonLines(r.out).back()["task"]["status"]["state"], "TASK_STATE_COMPLETED");
}

TEST(Send, StreamLastsWhileEventsArriveAndEndsOnSilence) {
  AgentProcess agent;
  // Events every second for three seconds: longer than --timeout, never silent for that long.
  RunResult busy =
      runKivo({"send", "-a", agent.origin(), "--stream", "--timeout", "2500ms", "-o", "jsonl", "slow 3"});
  // The limit of 2500 ms lies between the one-second gaps and the three-second total, so a
  // deadline on the whole run would end this one early.
  ASSERT_EQ(busy.exitCode, 0) << busy.err;
  EXPECT_EQ(jsonLines(busy.out).back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");

  // This task sends nothing for longer than the second allowed, so the inactivity deadline ends
  // the stream with exit code 5.
  RunResult silent = runKivo({"send", "-a", agent.origin(), "--stream", "--timeout", "1s", "cancelme"});
  EXPECT_EQ(silent.exitCode, 5) << silent.err;
  EXPECT_NE(silent.err.find("Error: no activity for 1s: context deadline exceeded"), std::string::npos)
      << silent.err;
}

TEST(Send, BlockingTimeoutIsExitFive) {
  AgentProcess agent;
  // A blocking send has no events to extend its time, so the five-second task overruns the
  // one-second limit. The error is that of a failed send, not the "no activity" message of a
  // stream.
  RunResult r = runKivo({"send", "-a", agent.origin(), "--timeout", "1s", "slow 5"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_NE(r.err.find("failed to send message"), std::string::npos) << r.err;
}

TEST(Send, SavesFilePartsWithTheirNames) {
  AgentProcess agent;
  TempDir tmp;
  std::string allBytes;
  // All 256 byte values are covered, including zero, line endings and those above 127, so a save
  // that treats the content as text would be caught.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  // Blocking, the files come with the finished task; streamed, they arrive in the artifact update and
  // again in no other event. Each run saves into a directory of its own (created on the first save).
  for (const bool streamed : {false, true}) {
    // With a shared directory, files left by the blocking run would let the streamed run pass
    // without saving anything.
    const std::string dir = tmp.file(streamed ? "streamed" : "blocking");
    std::vector<std::string> args = {"send", "-a", agent.origin(), "--save-fileparts", dir, "-v"};
    if (streamed) args.push_back("--stream");
    args.push_back("file please");
    RunResult r = runKivo(args);
    SCOPED_TRACE(dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/hello.txt"), "hello from the kivo test agent\n");
    EXPECT_EQ(readFile(dir + "/bytes.bin"), allBytes);
    // A count of exactly one catches a file saved twice as well as one never reported. These lines
    // are looked for because the run has -v.
    EXPECT_EQ(countOf(r.err, "# saved file part: " + dir + "/hello.txt\n"), 1u) << r.err;
    EXPECT_EQ(countOf(r.err, "# saved file part: " + dir + "/bytes.bin\n"), 1u) << r.err;
  }
}

TEST(Send, InsecureCredentialWarningPrintedOnce) {
  AgentProcess agent;
  RunResult r = runKivo({"send", "-a", agent.origin(), "--insecure", "--svc-param", "Authorization=Bearer x",
                         "--stream", "task warn"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The count rejects a missing warning as well as a repeated one.
  EXPECT_EQ(
      countOf(r.err,
              "warning: --insecure disables TLS for gRPC; a credential sent over gRPC may be exposed.\n"),
      1u)
      << r.err;
}

TEST(Send, GrpcInterfaceChosenFromTheCard) {
  // The agent offers JSON-RPC too, so gRPC is used only if --transport really decides the choice.
  AgentProcess agent({"--bindings", "jsonrpc,grpc"});
  const std::vector<std::string> grpc = {"-a", agent.origin(), "--transport", "grpc", "--insecure"};
  auto with = [&](std::vector<std::string> args) {
    // The options go in right after "send", which keeps the message text last. args must therefore
    // hold at least the command name.
    args.insert(args.begin() + 1, grpc.begin(), grpc.end());
    return runKivo(args);
  };
  RunResult blocking = with({"send", "-o", "json", "task over grpc"});
  ASSERT_EQ(blocking.exitCode, 0) << blocking.err;
  EXPECT_EQ(json::parse(blocking.out)["task"]["status"]["state"], "TASK_STATE_COMPLETED");
  // Nothing went over JSON-RPC: the preferred transport was used.
  for (auto& req : agentRequests(agent)) EXPECT_NE(req["target"], "/jsonrpc") << req.dump();

  // The inactivity deadline must work over gRPC as well, with the same exit code and message as
  // the JSON-RPC stream.
  RunResult silent = with({"send", "--stream", "--timeout", "1s", "cancelme"});
  EXPECT_EQ(silent.exitCode, 5) << silent.err;
  EXPECT_NE(silent.err.find("Error: no activity for 1s: context deadline exceeded"), std::string::npos)
      << silent.err;
}

TEST(CardGetExtended, AsksTheAgentForItsExtendedCard) {
  AgentProcess agent({"--extended-card"});
  RunResult r = runKivo({"card", "get", agent.origin(), "--extended", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(json::parse(r.out)["name"].get<std::string>().empty());
  // The name alone could come from the public card, so the logged call is what proves that the
  // extended one was requested.
  EXPECT_EQ(callsOf(agent, "GetExtendedAgentCard").size(), 1u);

  // This agent is started without --extended-card, so the request must fail with an error and not
  // quietly print the public card.
  AgentProcess plain;
  RunResult none = runKivo({"card", "get", plain.origin(), "--extended"});
  EXPECT_NE(none.exitCode, 0);
  EXPECT_NE(none.err.find("failed to get extended agent card"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace kivo::testing
