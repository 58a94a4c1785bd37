// The verbose log (-v) never shows the password or the query of a URL the user typed: every URL on
// standard error goes through the redaction of error messages.
#include <gtest/gtest.h>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

TEST(VerboseLog, HidesPasswordsAndQueriesOfEveryUrl) {
  AgentProcess agent;
  const std::string password = "pw-8d1f3e";
  const std::string query = "qv-51c0a7";
  // http://user:<password>@127.0.0.1:<port><path>?api_key=<query>
  auto secretUrl = [&](int port, const std::string& path) {
    // Both secrets are distinctive strings, so finding one in the log can only mean that the URL
    // leaked it.
    return "http://user:" + password + "@127.0.0.1:" + std::to_string(port) + path + "?api_key=" + query;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
  };
  // The rows cover success and failure: an unknown task is expected to exit with 1 and a refused
  // connection, on port 1, with 3. Error messages that quote the URL are therefore searched as
  // well as the log lines.
  const std::vector<Case> cases = {
      {"endpoint", {"send", "-e", secretUrl(agent.port(), "/jsonrpc"), "--transport", "jsonrpc", "echo hi"}, 0},
      {"streamed endpoint",
       {"send", "--stream", "-e", secretUrl(agent.port(), "/jsonrpc"), "--transport", "jsonrpc", "echo hi"},
       0},
      {"card url", {"send", "-a", secretUrl(agent.port(), "/.well-known/agent-card.json"), "echo hi"}, 0},
      {"task on endpoint",
       {"task", "get", "-e", secretUrl(agent.port(), "/jsonrpc"), "--transport", "jsonrpc", "no-such-task"},
       1},
      {"closed port", {"send", "-e", secretUrl(1, "/rpc"), "--transport", "jsonrpc", "echo hi"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    RunResult r = runKivo(args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    // This check and the next come before the searches for secrets, because an empty log would
    // pass those without proving anything. The user name and host must stay readable, with only
    // the password replaced.
    EXPECT_NE(r.err.find("# "), std::string::npos) << "no verbose log: " << r.err;
    EXPECT_NE(r.err.find("user:***@127.0.0.1:"), std::string::npos) << "the URL was not logged: " << r.err;
    // Searches all of standard error, so a leak in any line counts.
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(query), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kivo::testing
