// `kivo task get|list|cancel|subscribe` against the bundled test agent.
#include <gtest/gtest.h>

#include <map>

#include "support/agent_log.hpp"

namespace kivo::testing {
namespace {

// Covers the two ways of getting a task: a single look that reports whatever state it finds, and
// --wait, which polls until the task can go no further by itself. The 300 ms step delay stretches
// the task, so the first look tends to come while it is still moving.
TEST(TaskGet, PrintsOnceOrWaitsForAStopState) {
  AgentProcess agent({"--step-delay", "300"});
  std::string id = startTask(agent, "input needed");
  ASSERT_FALSE(id.empty());

  RunResult once = runKivo({"task", "get", "-a", agent.origin(), id, "-o", "json"});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  json task = json::parse(once.out);
  // The JSON output wraps the task in an object with the single key "task"; a second key beside it
  // would fail here.
  EXPECT_EQ(task.size(), 1u);
  EXPECT_EQ(task["task"]["id"], id);

  RunResult waited = runKivo(
      {"task", "get", "-a", agent.origin(), id, "--wait", "--poll-interval", "100ms", "--timeout", "5m"});
  ASSERT_EQ(waited.exitCode, 0) << waited.err;
  // A task that needs input counts as stopped for --wait although it is not finished, and the text
  // output then shows the command that continues it.
  EXPECT_NE(waited.out.find("input-required"), std::string::npos) << waited.out;
  EXPECT_NE(waited.out.find("kivo send --task-id"), std::string::npos) << waited.out;
  // The request log has not been cleared since the agent started, so this counts both runs: one
  // GetTask from the single look and at least one from the waiting run.
  EXPECT_GE(callsOf(agent, "GetTask").size(), 2u);

  // Emptying the log makes the count of exactly one below belong to this run alone.
  clearRequests(agent);
  ASSERT_EQ(runKivo({"task", "get", "-a", agent.origin(), id, "--history", "0"}).exitCode, 0);
  auto gets = callsOf(agent, "GetTask");
  ASSERT_EQ(gets.size(), 1u);
  // Zero is a real value here: it has to travel as 0 and not be dropped as if --history had not
  // been given.
  EXPECT_EQ(gets[0]["body"]["params"]["historyLength"], 0);
}

// A "cancelme" task does not finish by itself, so the wait can end only through its own 1s limit.
// That outcome has its own exit code, 5, apart from the 1 used for protocol errors.
TEST(TaskGet, WaitThatRunsOutOfTimeIsExitFive) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  RunResult r = runKivo(
      {"task", "get", "-a", agent.origin(), id, "--wait", "--poll-interval", "100ms", "--timeout", "1s"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  // The limit appears as it was typed on the command line, "1s", together with the task's id.
  EXPECT_NE(r.err.find("Error: timed out after 1s waiting for task " + id + ": context deadline exceeded"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("threshold"), std::string::npos) << r.err;
}

// With -o json the failure is written as JSON on standard output, which is why r.out is parsed
// although the exit code is 1.
TEST(TaskGet, UnknownTaskIsAProtocolError) {
  AgentProcess agent;
  RunResult r = runKivo({"task", "get", "-a", agent.origin(), "no-such-task", "-o", "json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(json::parse(r.out)["error"]["a2aCode"], "TASK_NOT_FOUND");
}

// An agent whose GetTask fails (and nothing else): the failure is reported as it came.
TEST(TaskGet, HttpErrorStatusIsAProtocolError) {
  // Limiting the fault to GetTask lets startTask create the task normally and leaves CancelTask
  // working for the second half.
  AgentProcess agent({"--fault-status", "502", "--fault-method", "GetTask"});
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  RunResult get = runKivo({"task", "get", "-a", agent.origin(), id});
  EXPECT_EQ(get.exitCode, 1) << get.err;
  // Comparing the whole of standard error, line end included, also proves that nothing else was
  // printed there.
  EXPECT_EQ(get.err, "Error: failed to get task " + id + ": unexpected HTTP status: 502 Bad Gateway\n");
  RunResult cancel = runKivo({"task", "cancel", "-a", agent.origin(), id, "-o", "json"});
  ASSERT_EQ(cancel.exitCode, 0) << cancel.err;
  EXPECT_EQ(json::parse(cancel.out)["task"]["status"]["state"], "TASK_STATE_CANCELED");
}

TEST(TaskList, SendsTheFiltersAndPrintsTheTasks) {
  AgentProcess agent;
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  // The task is working a moment after the asynchronous send returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starts empty so that the loop asks at least once. If the deadline passes first, the assertion
  // after the loop fails and shows the last state seen.
  std::string state;
  while (state != "TASK_STATE_WORKING" && std::chrono::steady_clock::now() < deadline) {
    RunResult got = runKivo({"task", "get", "-a", agent.origin(), id, "-o", "json"});
    // A get that fails leaves the state as it was, and the loop simply tries again until the
    // deadline.
    if (got.exitCode == 0) state = json::parse(got.out)["task"]["status"]["state"];
  }
  ASSERT_EQ(state, "TASK_STATE_WORKING");
  clearRequests(agent);
  RunResult r = runKivo({"task", "list", "-a", agent.origin(), "--status", "WORKING", "--since",
                         "2020-01-01T00:00:00Z", "--with-artifacts", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = callsOf(agent, "ListTasks");
  ASSERT_EQ(calls.size(), 1u);
  json params = calls[0]["body"]["params"];
  // The short name given to --status is translated to the protocol's name before it is sent.
  EXPECT_EQ(params["status"], "TASK_STATE_WORKING");
  EXPECT_TRUE(params.contains("statusTimestampAfter"));
  // Options that were not given must be absent from the request instead of being sent with a
  // default value.
  EXPECT_FALSE(params.contains("pageSize"));
  EXPECT_FALSE(params.contains("historyLength"));
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;

  RunResult text = runKivo({"task", "list", "-a", agent.origin()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
}

// The value of a "Name:  value" line of a task printed as text.
std::string fieldOf(const std::string& text, const std::string& name) {
  // Takes the first place where the name is followed by a colon, skips the spaces and returns the
  // rest of that line, or an empty string when the name is absent. For "Task:   t1\n" and "Task",
  // at is 0, start is 8 and the line ends at 10, which gives "t1". An earlier occurrence of the
  // same label would win, so the field must come first in the text.
  size_t at = text.find(name + ":");
  if (at == std::string::npos) return {};
  size_t start = text.find_first_not_of(' ', at + name.size() + 1);
  return text.substr(start, text.find('\n', start) - start);
}

// The short task-state names kivo shows (a task's status, the STATUS column of `task list`, streamed
// status updates) and accepts (`task list --status`), written out here.
TEST(TaskStates, ShownAndAcceptedByTheirShortNames) {
  AgentProcess agent;
  // Collects one task id for each state reached; the ids are looked up again in the printed list
  // and in the filtered lists further down.
  std::map<std::string, std::string> idOfState;
  for (const auto& [text, name] : std::vector<std::pair<std::string, std::string>>{
           {"task report", "completed"},
           {"fail now", "failed"},
           {"reject now", "rejected"},
           {"input please", "input-required"},
           {"auth please", "auth-required"},
       }) {
    RunResult r = runKivo({"send", "-a", agent.origin(), text});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The two extra characters take in " (", so "completed" compares 11 characters and a longer
    // state name with the same beginning would not pass.
    EXPECT_EQ(fieldOf(r.out, "Status").substr(0, name.size() + 2), name + " (") << r.out;
    idOfState[name] = fieldOf(r.out, "Task");
  }
  // No message text ends in the canceled state by itself, so this task is started without waiting
  // and then canceled.
  std::string id = startTask(agent, "cancelme");
  ASSERT_FALSE(id.empty());
  RunResult cancel = runKivo({"task", "cancel", "-a", agent.origin(), id});
  ASSERT_EQ(cancel.exitCode, 0) << cancel.err;
  EXPECT_EQ(fieldOf(cancel.out, "Status").substr(0, 10), "canceled (") << cancel.out;
  idOfState["canceled"] = id;

  RunResult streamed = runKivo({"send", "-a", agent.origin(), "--stream", "task stream me"});
  ASSERT_EQ(streamed.exitCode, 0) << streamed.err;
  EXPECT_EQ(fieldOf(streamed.out, "Status").substr(0, 11), "submitted (") << streamed.out;
  // The leading line break pins the update to the start of a line.
  EXPECT_NE(streamed.out.find("\n[status] working: "), std::string::npos) << streamed.out;
  EXPECT_NE(streamed.out.find("\n[status] completed: "), std::string::npos) << streamed.out;

  RunResult list = runKivo({"task", "list", "-a", agent.origin()});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const auto& [name, taskId] : idOfState) {
    // The line break before the id and the space after it make the match a whole first column. row
    // is the position of that line break, so the row's own text begins at row + 1.
    size_t row = list.out.find("\n" + taskId + " ");
    ASSERT_NE(row, std::string::npos) << taskId << "\n" << list.out;
    std::string line = list.out.substr(row + 1, list.out.find('\n', row + 1) - row - 1);
    // Two spaces on each side mark the name as a complete column, not a piece of a longer word.
    EXPECT_NE(line.find("  " + name + "  "), std::string::npos) << line;
  }

  struct Accepted {
    std::string name;
    std::string wire;
  };
  // Besides the short names, the last two entries show that letter case is ignored for a short
  // name and that the full protocol name is accepted too.
  const std::vector<Accepted> accepted = {
      {"submitted", "TASK_STATE_SUBMITTED"},
      {"working", "TASK_STATE_WORKING"},
      {"completed", "TASK_STATE_COMPLETED"},
      {"failed", "TASK_STATE_FAILED"},
      {"canceled", "TASK_STATE_CANCELED"},
      {"rejected", "TASK_STATE_REJECTED"},
      {"input-required", "TASK_STATE_INPUT_REQUIRED"},
      {"auth-required", "TASK_STATE_AUTH_REQUIRED"},
      {"Auth-Required", "TASK_STATE_AUTH_REQUIRED"},
      {"TASK_STATE_REJECTED", "TASK_STATE_REJECTED"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.name);
    clearRequests(agent);
    RunResult r = runKivo({"task", "list", "-a", agent.origin(), "--status", a.name, "-o", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = callsOf(agent, "ListTasks");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["body"]["params"]["status"], a.wire);
    // Names without a task of their own, such as "submitted" or "Auth-Required", are checked only
    // for what was sent. Testing with count also keeps operator[] from adding empty entries.
    if (idOfState.count(a.name)) {
      EXPECT_NE(r.out.find(idOfState[a.name]), std::string::npos) << r.out;
    }
  }
  // Near misses stay refused: an underscore or nothing in place of the hyphen, the spelling with
  // two l's, and the protocol name in lower case. They end with the usage exit code 2.
  for (const std::string refused : {"auth_required", "authrequired", "cancelled", "task_state_rejected"}) {
    RunResult r = runKivo({"task", "list", "-a", agent.origin(), "--status", refused});
    EXPECT_EQ(r.exitCode, 2) << refused;
    // Only the first line of standard error is compared, so further lines may follow the message.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: invalid --status: unknown task state \"" + refused + "\"");
  }
}

// The JSON given to --metadata must arrive as an object inside the request's params, not as a
// string, which the lookup of "reason" in the recorded call shows.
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

// The timeout of subscribe limits the silence between events, not the whole run. "slow 3" works
// for about 3 seconds, longer than 2500ms, but reports each second, so the command still ends with
// exit code 0.
TEST(TaskSubscribe, FollowsATaskLongerThanTheTimeoutWhileEventsArrive) {
  AgentProcess agent;
  std::string id = startTask(agent, "slow 3");
  ASSERT_FALSE(id.empty());
  RunResult r =
      runKivo({"task", "subscribe", "-a", agent.origin(), id, "--timeout", "2500ms", "-o", "jsonl", "-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The -v notes go to standard error, which leaves standard output as pure JSON lines for
  // jsonLines to parse.
  EXPECT_NE(r.err.find("# subscribing to task " + id), std::string::npos);
  auto events = jsonLines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");

  // The opposite case: a task that stays open without new events reaches 1s of silence and ends
  // the command with exit code 5.
  std::string quiet = startTask(agent, "cancelme");
  RunResult silent = runKivo({"task", "subscribe", "-a", agent.origin(), quiet, "--timeout", "1s"});
  EXPECT_EQ(silent.exitCode, 5) << silent.err;
  EXPECT_NE(silent.err.find("Error: no activity for 1s: context deadline exceeded"), std::string::npos)
      << silent.err;
}

}  // namespace
}  // namespace kivo::testing
