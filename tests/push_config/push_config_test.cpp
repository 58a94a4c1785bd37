// `kivo task push-config` against the bundled test agent.
#include <gtest/gtest.h>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// The token and the credentials both contain the text SECRET, so one substring search over any
// output catches a leak of either.
TEST(PushConfig, CreateGetListDeleteNeverShowSecrets) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  const std::string a = agent.origin();
  RunResult created = runKivo({"task", "push-config", "create", "-a", a, id, "--url",
                               "https://hooks.example.com/a2a", "--id", "cfg1", "--token", "tok-SECRET",
                               "--auth-scheme", "Bearer", "--auth-credentials", "cred-SECRET", "-o", "json"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  // The scheme is read from the request the agent logged, which shows that the flag left kivo. The
  // size must be asserted first, because creates[0] on an empty vector is undefined.
  auto creates = callsOf(agent, "CreateTaskPushNotificationConfig");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["body"]["params"]["authentication"]["scheme"], "Bearer");

  for (const std::string mode : {"text", "json", "jsonl"}) {
    // The get uses the group name push-config and the list uses push, so both spellings are
    // exercised. args[2] is the verb, which failure messages print beside the mode.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "push-config", "get", "-a", a, id, "cfg1", "-o", mode},
          std::vector<std::string>{"task", "push", "list", "-a", a, id, "-o", mode}}) {
      RunResult r = runKivo(args);
      ASSERT_EQ(r.exitCode, 0) << args[2] << " " << mode << "\n" << r.err;
      // Without this check an empty output would pass the search for SECRET below.
      EXPECT_NE(r.out.find("cfg1"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << args[2] << " " << mode << "\n" << r.out;
    }
  }
  EXPECT_EQ(created.out.find("SECRET"), std::string::npos) << created.out;

  // Deletion has to follow the loop, since get and list both need cfg1 to exist.
  RunResult deleted = runKivo({"task", "push-config", "delete", "-a", a, id, "cfg1", "-o", "json"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  json d = json::parse(deleted.out);
  EXPECT_EQ(d["deleted"], true);
  EXPECT_EQ(d["id"], "cfg1");
  EXPECT_EQ(d["taskId"], id);

  // A scheme without credentials is accepted, and so is a create without --id.
  RunResult bearerOnly = runKivo({"task", "push", "create", "-a", a, id, "--url",
                                  "https://hooks.example.com/b", "--auth-scheme", "Bearer"});
  ASSERT_EQ(bearerOnly.exitCode, 0) << bearerOnly.err;
}

TEST(PushConfig, AgentWithoutPushSupportIsAProtocolError) {
  AgentProcess agent({"--no-push"});
  // With -o json the error object is read from standard output, not standard error.
  RunResult r = runKivo({"task", "push-config", "list", "-a", agent.origin(), "t1", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  json err = json::parse(r.out)["error"];
  EXPECT_EQ(err["code"], "KIVOCLI_ERR_PROTOCOL");
  EXPECT_EQ(err["a2aCode"], "PUSH_NOTIFICATION_NOT_SUPPORTED");
}

}  // namespace
}  // namespace kivo::testing
