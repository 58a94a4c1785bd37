// `kivo task` and `kivo task push-config` against the bundled test agent.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace kivo::testing {
namespace {

TEST(TaskGet, PrintsOnceOrWaitsForAStopState) {
  AgentProcess agent({"--step-delay", "300"});
  std::string id = startTask(agent, "input needed");
  ASSERT_FALSE(id.empty());

  RunResult once = runKivo({"task", "get", "-a", agent.origin(), id, "-o", "json"});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  json task = json::parse(once.out);
  EXPECT_EQ(task.size(), 1u);
  EXPECT_EQ(task["task"]["id"], id);

  RunResult waited = runKivo(
      {"task", "get", "-a", agent.origin(), id, "--wait", "--poll-interval", "100ms", "--timeout", "5m"});
  ASSERT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_NE(waited.out.find("input-required"), std::string::npos) << waited.out;
  EXPECT_NE(waited.out.find("kivo send --task-id"), std::string::npos) << waited.out;
  EXPECT_GE(callsOf(agent, "GetTask").size(), 2u);

  clearRequests(agent);
  ASSERT_EQ(runKivo({"task", "get", "-a", agent.origin(), id, "--history", "0"}).exitCode, 0);
  auto gets = callsOf(agent, "GetTask");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["body"]["params"]["historyLength"], 0);
}

TEST(TaskGet, WaitThatRunsOutOfTimeIsExitFive) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  RunResult r = runKivo(
      {"task", "get", "-a", agent.origin(), id, "--wait", "--poll-interval", "100ms", "--timeout", "1s"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_NE(r.err.find("Error: timed out after 1s waiting for task " + id + ": context deadline exceeded"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("threshold"), std::string::npos) << r.err;
}

TEST(TaskGet, UnknownTaskIsAProtocolError) {
  AgentProcess agent;
  RunResult r = runKivo({"task", "get", "-a", agent.origin(), "no-such-task", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(json::parse(r.out)["error"]["a2aCode"], "TASK_NOT_FOUND");
}

TEST(TaskList, SendsTheFiltersAndPrintsTheTasks) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  clearRequests(agent);
  RunResult r = runKivo({"task", "list", "-a", agent.origin(), "--status", "WORKING", "--since",
                         "2020-01-01T00:00:00Z", "--with-artifacts", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = callsOf(agent, "ListTasks");
  ASSERT_EQ(calls.size(), 1u);
  json params = calls[0]["body"]["params"];
  EXPECT_EQ(params["status"], "TASK_STATE_WORKING");
  EXPECT_TRUE(params.contains("statusTimestampAfter"));
  EXPECT_FALSE(params.contains("pageSize"));
  EXPECT_FALSE(params.contains("historyLength"));
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;

  RunResult text = runKivo({"task", "list", "-a", agent.origin()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
}

TEST(TaskCancel, PrintsTheCanceledTaskWithMetadataSent) {
  AgentProcess agent;
  TempDir tmp;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  RunResult r = runKivo(
      {"task", "cancel", "-a", agent.origin(), id, "--metadata", R"({"reason":"test"})", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["task"]["status"]["state"], "TASK_STATE_CANCELED");
  auto calls = callsOf(agent, "CancelTask");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["params"]["metadata"]["reason"], "test");
}

TEST(TaskSubscribe, FollowsATaskLongerThanTheTimeoutWhileEventsArrive) {
  AgentProcess agent;
  std::string id = startTask(agent, "slow 3");
  ASSERT_FALSE(id.empty());
  RunResult r =
      runKivo({"task", "subscribe", "-a", agent.origin(), id, "--timeout", "2500ms", "-o", "jsonl", "-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("# subscribing to task " + id), std::string::npos);
  auto events = jsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");

  std::string quiet = startTask(agent, "cancelme");
  RunResult silent = runKivo({"task", "subscribe", "-a", agent.origin(), quiet, "--timeout", "1s"});
  EXPECT_EQ(silent.exitCode, 5) << silent.err;
  EXPECT_NE(silent.err.find("Error: no activity for 1s: context deadline exceeded"), std::string::npos)
      << silent.err;
}

TEST(PushConfig, CreateGetListDeleteNeverShowSecrets) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  const std::string a = agent.origin();
  RunResult created = runKivo({"task", "push-config", "create", "-a", a, id, "--url",
                               "https://hooks.example.com/a2a", "--id", "cfg1", "--token", "tok-SECRET",
                               "--auth-scheme", "Bearer", "--auth-credentials", "cred-SECRET", "-o", "json"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  auto creates = callsOf(agent, "CreateTaskPushNotificationConfig");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["body"]["params"]["authentication"]["scheme"], "Bearer");

  for (const std::string mode : {"text", "json", "jsonl"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "push-config", "get", "-a", a, id, "cfg1", "-o", mode},
          std::vector<std::string>{"task", "push", "list", "-a", a, id, "-o", mode}}) {
      RunResult r = runKivo(args);
      ASSERT_EQ(r.exitCode, 0) << args[2] << " " << mode << "\n" << r.err;
      EXPECT_NE(r.out.find("cfg1"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << args[2] << " " << mode << "\n" << r.out;
    }
  }
  EXPECT_EQ(created.out.find("SECRET"), std::string::npos) << created.out;

  RunResult deleted = runKivo({"task", "push-config", "delete", "-a", a, id, "cfg1", "-o", "json"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  json d = json::parse(deleted.out);
  EXPECT_EQ(d["deleted"], true);
  EXPECT_EQ(d["id"], "cfg1");
  EXPECT_EQ(d["taskId"], id);

  RunResult bearerOnly = runKivo({"task", "push", "create", "-a", a, id, "--url",
                                  "https://hooks.example.com/b", "--auth-scheme", "Bearer"});
  ASSERT_EQ(bearerOnly.exitCode, 0) << bearerOnly.err;
}

TEST(PushConfig, AgentWithoutPushSupportIsAProtocolError) {
  AgentProcess agent({"--no-push"});
  RunResult r = runKivo({"task", "push-config", "list", "-a", agent.origin(), "t1", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  json err = json::parse(r.out)["error"];
  EXPECT_EQ(err["code"], "KIVOCLI_ERR_PROTOCOL");
  EXPECT_EQ(err["a2aCode"], "PUSH_NOTIFICATION_NOT_SUPPORTED");
}

}  // namespace
}  // namespace kivo::testing
