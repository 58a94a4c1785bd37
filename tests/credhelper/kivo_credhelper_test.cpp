// --credential-helper in the built kivo: the test agent in bearer-token mode answers only when a
// helper (helper.sh, run for real) supplies the token, on the card fetch as on the agent call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.hpp"
#include "credhelper/helper_fixture.hpp"
#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kToken = "tok-5ecret-9f2c";

// An executable `name` in `dir` that runs helper.sh with a log and a mode: the option form names a
// path only.
std::string wrapper(const TempDir& dir, const std::string& mode, const std::string& name = "helper") {
  dir.write(name, "#!/bin/sh\nexec '" + helperScript() + "' --log '" + dir.file("runs.log") + "' " + mode +
                      " \"$@\"\n");
  ::chmod(dir.file(name).c_str(), 0755);
  return dir.file(name);
}

std::vector<json> cardFetches(const AgentProcess& agent) {
  std::vector<json> out;
  for (auto& r : agentRequests(agent)) {
    if (r.value("target", "") == "/.well-known/agent-card.json") out.push_back(r);
  }
  return out;
}

TEST(KivoCredentialHelper, SendsTheHelpersTokenOnCardFetchAndCall) {
  AgentProcess agent({"--token", kToken});
  TempDir dir;
  std::string helper = wrapper(dir, std::string("bearer ") + kToken);

  // Without the helper the agent refuses.
  RunResult refused = runKivo({"send", "-a", agent.origin(), "echo hi"});
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  clearRequests(agent);

  RunResult r = runKivo({"send", "-a", agent.origin(), "--credential-helper", helper, "-v", "echo hi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "hi")) << r.out;

  auto calls = callsOf(agent, "SendMessage");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(calls[0]["headers"]["x-helper"], "yes");
  auto cards = cardFetches(agent);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(cards[0]["headers"]["x-helper"], "yes");

  // One run for the card's URL, one for the interface's, each with "get" after the configured words.
  auto runs = helperRuns(dir.file("runs.log"));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], std::string("bearer ") + kToken + " get <- {\"uri\":\"" + agent.origin() + "\"}");
  EXPECT_TRUE(
      startsWith(runs[1], std::string("bearer ") + kToken + " get <- {\"uri\":\"" + agent.origin() + "/"))
      << runs[1];

  // The verbose log names the helper, never what it answered.
  EXPECT_TRUE(contains(r.err, "# asking credential helper " + quote(helper) + " for " + agent.origin()))
      << r.err;
  EXPECT_FALSE(contains(r.err + r.out, kToken)) << r.err;
}

TEST(KivoCredentialHelper, ConfiguredHelpersAndTheDiscoveredFileGuard) {
  AgentProcess agent({"--token", kToken});
  TempDir dir;
  std::string helper = wrapper(dir, std::string("bearer ") + kToken);

  // The environment gives one helper in the option form.
  RunOptions env;
  env.env = {{"KIVOCLI_CREDENTIAL_HELPER", "127.0.0.1=" + helper}};
  RunResult fromEnv = runKivo({"send", "-a", agent.origin(), "echo hi"}, env);
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;

  // A named YAML file lists {scope, command} entries: the most specific helper for the host runs.
  dir.write("kivo.yaml",
            "credential-helper:\n"
            "  - command: ['" +
                helperScript() +
                "', fail]\n"
                "  - scope: 127.0.0.1\n"
                "    command: ['" +
                helperScript() + "', bearer, '" + kToken +
                "']\n"
                "  - scope: '*.example.com'\n"
                "    command: ['" +
                helperScript() + "', fail]\n");
  RunResult fromFile = runKivo({"send", "--config", dir.file("kivo.yaml"), "-a", agent.origin(), "echo hi"});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;

  // A .env found in the working directory may not choose a program to run: it is ignored with a warning.
  TempDir project;
  project.write(".env", "KIVOCLI_CREDENTIAL_HELPER=" + helper + "\n");
  RunOptions discovered;
  discovered.cwd = project.path();
  std::size_t runsBefore = helperRuns(dir.file("runs.log")).size();
  RunResult guarded = runKivo({"send", "-a", agent.origin(), "echo hi"}, discovered);
  EXPECT_NE(guarded.exitCode, 0);
  EXPECT_TRUE(contains(guarded.err, "warning: ignoring credential-helper from " + project.file(".env") +
                                        "; pass --config " + project.file(".env") + " to use it"))
      << guarded.err;
  EXPECT_EQ(helperRuns(dir.file("runs.log")).size(), runsBefore);
}

TEST(KivoCredentialHelper, RefusedSettingsAndFailingHelpers) {
  AgentProcess agent({"--token", kToken});
  TempDir dir;
  dir.write("bad.yaml", "credential-helper: 5\n");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {{"send", "-a", agent.origin(), "--credential-helper", "127.0.0.1:1=/bin/h", "hi"},
       2,
       R"(credential helper "127.0.0.1:1=/bin/h": scope "127.0.0.1:1" must be a host without a port)"},
      {{"send", "--config", dir.file("bad.yaml"), "-a", agent.origin(), "hi"},
       2,
       "invalid value for --credential-helper from config file " + dir.file("bad.yaml") +
           ": want a list of credential helpers, got number"},
      // A helper that fails stops the command at the card fetch; the URL is shown redacted.
      {{"send", "-a", agent.origin() + "/?k=secret", "--credential-helper", wrapper(dir, "fail", "failing"),
        "hi"},
       1,
       "getting credentials for " + agent.origin() + "/: credential helper " + quote(dir.file("failing")) +
           ": exit status 3: helper refused"},
      {{"send", "-a", agent.origin(), "--credential-helper", wrapper(dir, "silent", "silent"), "hi"},
       1,
       "credential helper " + quote(dir.file("silent")) + ": invalid response: no output"},
  };
  for (const auto& c : cases) {
    RunResult r = runKivo(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "secret")) << r.err;
  }
}

}  // namespace
}  // namespace kivo::testing
