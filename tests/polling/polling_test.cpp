/*
 * Checks waiting for a task and streaming its changes by repeated GetTask calls, without a
 * network. A transport with scripted answers sits behind a client built the normal way, and the
 * test and the client share that one transport object. A test therefore fills in the send result
 * and the poll script first, then runs waitForTask or sendAndPoll, and finally compares the
 * outcome with the requests the transport recorded. The number of recorded requests matters as
 * much as the result, because it shows when polling starts, goes on and stops.
 */
#include "polling/polling.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "protocol/model/errors.hpp"

namespace kivo::polling {
namespace {

using namespace protocol::model;
using protocol::client::Client;

// An agent that answers SendMessage once and GetTask from a script of results; anything else fails.
class ScriptedTransport final : public protocol::client::Transport {
 public:
  Result<SendMessageResult> sendResult = SendMessageResult(Task{});
  std::deque<Result<Task>> polls;  // one per GetTask call; the last one repeats
  // Copies of the requests as they reached the transport, in order of arrival. They show what the
  // polling code added or kept, which the caller's own request cannot.
  std::vector<SendMessageRequest> sent;
  std::vector<GetTaskRequest> gets;

  Result<SendMessageResult> sendMessage(const Context&, const ServiceParams&,
                                        const SendMessageRequest& r) override {
    // Recorded before answering, so a send whose scripted result is an error is counted too.
    sent.push_back(r);
    return sendResult;
  }
  Result<Task> getTask(const Context&, const ServiceParams&, const GetTaskRequest& r) override {
    gets.push_back(r);
    // A test that sets no script gets an ordinary error here, since front() must not be called on
    // an empty deque.
    if (polls.empty()) return Error::msg("no script");
    // Copied before the pop, which destroys the element. The last entry is kept, so a script with
    // a single error fails on each poll and one with a single working task never finishes by
    // itself.
    Result<Task> t = polls.front();
    if (polls.size() > 1) polls.pop_front();
    return t;
  }
  ::kivo::Stream<Event> sendStreamingMessage(Context, ServiceParams, SendMessageRequest) override {
    return bad();
  }
  Result<ListTasksResponse> listTasks(const Context&, const ServiceParams&,
                                      const ListTasksRequest&) override {
    return Error::msg("unused");
  }
  Result<Task> cancelTask(const Context&, const ServiceParams&, const CancelTaskRequest&) override {
    return Error::msg("unused");
  }
  ::kivo::Stream<Event> subscribeToTask(Context, ServiceParams, SubscribeToTaskRequest) override {
    return bad();
  }
  Result<PushConfig> createTaskPushConfig(const Context&, const ServiceParams&, const PushConfig&) override {
    return Error::msg("unused");
  }
  Result<PushConfig> getTaskPushConfig(const Context&, const ServiceParams&,
                                       const GetTaskPushConfigRequest&) override {
    return Error::msg("unused");
  }
  Result<std::vector<PushConfig>> listTaskPushConfigs(const Context&, const ServiceParams&,
                                                      const ListTaskPushConfigRequest&) override {
    return Error::msg("unused");
  }
  Error deleteTaskPushConfig(const Context&, const ServiceParams&,
                             const DeleteTaskPushConfigRequest&) override {
    return Error::msg("unused");
  }
  Result<AgentCard> getExtendedAgentCard(const Context&, const ServiceParams&,
                                         const GetExtendedAgentCardRequest&) override {
    return Error::msg("unused");
  }
  Error destroy() override { return {}; }

 private:
  // The streaming calls end in an error, so polling code that turned to them would show up as an
  // "unused" error in the results.
  static ::kivo::Stream<Event> bad() { return ::kivo::Stream<Event>::ofError(Error::msg("unused")); }
};

// Wraps the scripted transport in a client. The defaults are removed and the endpoint names the
// binding FAKE, so this factory is the one that can serve it. The lambda keeps its own shared
// pointer and hands out the same object, which lets the test read the recorded requests
// afterwards.
Client clientOver(std::shared_ptr<ScriptedTransport> t) {
  auto made = protocol::client::newFromEndpoints(
      Context::background(),
      {AgentInterface{.url = "fake://agent", .protocolBinding = "FAKE", .protocolVersion = "1.0"}},
      {protocol::client::withoutDefaultTransports(),
       protocol::client::withTransport(
           "FAKE",
           protocol::client::transportFactoryFn([t](const Context&, const AgentCard*, const AgentInterface&) {
             return Result<protocol::client::TransportPtr>(t);
           }))});
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.take();
}

// The id t1 is fixed because the polling errors quote it and the tests compare those messages in
// full.
Task task(std::string state, std::vector<Artifact> artifacts = {}) {
  Task t{.id = "t1", .contextId = "c1"};
  t.status.state = TaskState(std::move(state));
  t.artifacts = std::move(artifacts);
  return t;
}

// Makes one part for each string. Growth is therefore expressed in parts: {"hello"} becoming
// {"hello", " world"} is one added part.
Artifact artifact(std::string id, std::vector<std::string> texts) {
  Artifact a{.artifactId = std::move(id)};
  for (auto& s : texts) a.parts.push_back(textPart(s));
  return a;
}

// Keeps the pause between polls short, as several tests wait through it up to six times.
constexpr Duration kTick = std::chrono::milliseconds(1);

// Reads until the stream ends and keeps errors as items, so tests can count them. It blocks until
// then, so a script must lead to a stop state or to enough failures.
std::vector<Result<Event>> drain(::kivo::Stream<Event> s) {
  std::vector<Result<Event>> out;
  while (auto item = s.next()) out.push_back(std::move(*item));
  return out;
}

TEST(StopStates, TerminalAndInterruptedStopOthersPollAgain) {
  for (const TaskState& s : {kTaskStateCompleted, kTaskStateCanceled, kTaskStateFailed, kTaskStateRejected,
                             kTaskStateInputRequired, kTaskStateAuthRequired}) {
    EXPECT_TRUE(isStopState(s)) << s.string();
  }
  // The default, unspecified state is in the group that goes on polling, so an agent that reports
  // no state does not end the wait.
  for (const TaskState& s : {kTaskStateSubmitted, kTaskStateWorking, TaskState()}) {
    EXPECT_FALSE(isStopState(s)) << s.string();
  }
}

TEST(WaitForTask, PollsUntilStopStateAndToleratesTwoFailuresInARow) {
  auto t = std::make_shared<ScriptedTransport>();
  // Three polls fail in total but no more than two in a row. The working task between them resets
  // the count, otherwise the third failure would end the wait before the sixth answer.
  t->polls = {task("TASK_STATE_WORKING"), Error::msg("flaky"), Error::msg("flaky"),
              task("TASK_STATE_WORKING"), Error::msg("flaky"), task("TASK_STATE_INPUT_REQUIRED")};
  auto got = waitForTask(Context::background(), clientOver(t), {.tenant = "acme", .id = "t1"}, kTick);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status.state, kTaskStateInputRequired);
  ASSERT_EQ(t->gets.size(), 6u);
  EXPECT_EQ(t->gets[0].tenant, "acme");
}

TEST(WaitForTask, ThreeFailuresInARowEndWithTheTaskNamed) {
  auto t = std::make_shared<ScriptedTransport>();
  // The third failure is the one reported: its text follows the task id and its code can still be
  // found through the wrapping error. The first two leave no trace in the message.
  t->polls = {Error::msg("first"), Error::msg("second"), newProtocolError(kTaskNotFound, "gone")};
  auto got = waitForTask(Context::background(), clientOver(t), {.id = "t1"}, kTick);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "successive polling failure threshold exceeded for task \"t1\": gone");
  EXPECT_TRUE(is(got.error(), kTaskNotFound));
  EXPECT_EQ(t->gets.size(), 3u);
}

TEST(WaitForTask, ExpiringContextGivesTheDeadlineNotTheThreshold) {
  auto t = std::make_shared<ScriptedTransport>();
  // This single answer repeats for ever, so nothing but the context can end the wait. With 50 ms
  // against a 10 ms interval, the deadline passes while polling is under way.
  t->polls = {task("TASK_STATE_WORKING")};
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(50));
  auto got = waitForTask(ctx, clientOver(t), {.id = "t1"}, std::chrono::milliseconds(10));
  // Called after the wait has returned, so that the deadline and not a cancellation is what ended
  // it.
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), errDeadlineExceeded()));
  // The error arrives bare, without the prefix about successive failures, since an expired context
  // is not a failed poll.
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
}

TEST(PollingStream, SendsReturnImmediatelyWithoutChangingTheCallersRequest) {
  struct Case {
    const char* name;
    std::optional<SendMessageConfig> config;
  };
  // The three starting points are no configuration, which has to be created, one without the flag,
  // which has to be changed while keeping historyLength 3, and one that needs no change.
  for (const Case& c : {Case{"no configuration", std::nullopt},
                        Case{"configuration without the flag", SendMessageConfig{.historyLength = 3}},
                        Case{"flag already set", SendMessageConfig{.returnImmediately = true}}}) {
    auto t = std::make_shared<ScriptedTransport>();
    // A completed task ends the stream after its first event, so the test needs no poll script.
    t->sendResult = SendMessageResult(task("TASK_STATE_COMPLETED"));
    SendMessageRequest req{.tenant = "acme", .configuration = c.config, .message = newMessage(kRoleUser, {})};
    // The copy is taken before the call, as the comparison afterwards is meant to catch a flag
    // written into the caller's own request.
    const SendMessageRequest before = req;
    auto events = drain(sendAndPoll(Context::background(), clientOver(t), req, kTick));
    EXPECT_EQ(req, before) << c.name;
    ASSERT_EQ(t->sent.size(), 1u) << c.name;
    ASSERT_TRUE(t->sent[0].configuration) << c.name;
    EXPECT_TRUE(t->sent[0].configuration->returnImmediately) << c.name;
    EXPECT_EQ(t->sent[0].configuration->historyLength, c.config ? c.config->historyLength : std::nullopt)
        << c.name;
    EXPECT_EQ(events.size(), 1u) << c.name;
  }
}

TEST(PollingStream, TaskAlreadyStoppedOrMessageGivesOneEventAndNoPoll) {
  // The two results that leave nothing to wait for: a task in an interrupted state and a plain
  // message, which has no task to poll.
  for (SendMessageResult first : {SendMessageResult(task("TASK_STATE_INPUT_REQUIRED")),
                                  SendMessageResult(newMessage(kRoleAgent, {textPart("hi")}))}) {
    auto t = std::make_shared<ScriptedTransport>();
    t->sendResult = first;
    auto events = drain(sendAndPoll(Context::background(), clientOver(t), {}, kTick));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].ok());
    EXPECT_EQ(*events[0], toEvent(first));
    EXPECT_TRUE(t->gets.empty());
  }
}

TEST(PollingStream, YieldsChangesAsSyntheticEventsAndTheFinalTaskWhole) {
  auto t = std::make_shared<ScriptedTransport>();
  t->sendResult = SendMessageResult(task("TASK_STATE_SUBMITTED"));
  Task done = task("TASK_STATE_COMPLETED", {artifact("a1", {"hello", " world"})});
  t->polls = {task("TASK_STATE_WORKING"),                                         // status changed
              task("TASK_STATE_WORKING"),                                         // nothing changed
              task("TASK_STATE_WORKING", {artifact("a1", {"hello"})}),            // new artifact
              Error::msg("flaky"),                                                // tolerated
              task("TASK_STATE_WORKING", {artifact("a1", {"hello", " world"})}),  // grown
              done};
  auto events = drain(sendAndPoll(Context::background(), clientOver(t), {.tenant = "acme"}, kTick));
  // Eight answers were available in effect as one send and six polls, and five become events: the
  // sent task, the status change, the new artifact, its growth and the final task. The unchanged
  // poll and the tolerated failure yield nothing.
  ASSERT_EQ(events.size(), 5u);
  for (auto& e : events) ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_TRUE(std::holds_alternative<Task>(*events[0]));
  auto& status = std::get<TaskStatusUpdateEvent>(*events[1]);
  EXPECT_EQ(status.status.state, kTaskStateWorking);
  auto& added = std::get<TaskArtifactUpdateEvent>(*events[2]);
  EXPECT_FALSE(added.append);
  auto& grown = std::get<TaskArtifactUpdateEvent>(*events[3]);
  EXPECT_TRUE(grown.append);
  // Only the difference is sent: the artifact had one part and now has two, so the event carries
  // the second alone, with append set.
  ASSERT_EQ(grown.artifact.parts.size(), 1u);
  EXPECT_EQ(grown.artifact.parts[0].text(), " world");
  // The last poll reaches a stop state and is passed on as a complete task, although its artifact
  // is the same as before.
  EXPECT_EQ(std::get<Task>(*events[4]), done);
  ASSERT_EQ(t->gets.size(), 6u);
  // The request named no task. The id to poll is taken from the send result, while the tenant
  // comes from the request.
  EXPECT_EQ(t->gets[0].id, "t1");
  EXPECT_EQ(t->gets[0].tenant, "acme");
}

TEST(PollingStream, ErrorsEndTheStream) {
  {
    auto t = std::make_shared<ScriptedTransport>();
    // A failed send is not retried. It gives one error item with a prefix, and the original code
    // can still be matched.
    t->sendResult = newProtocolError(kUnsupportedOperation);
    auto events = drain(sendAndPoll(Context::background(), clientOver(t), {}, kTick));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error().message(), "failed to send a message: this operation is not supported");
    EXPECT_TRUE(is(events[0].error(), kUnsupportedOperation));
  }
  {
    auto t = std::make_shared<ScriptedTransport>();
    t->sendResult = SendMessageResult(task("TASK_STATE_WORKING"));
    // The single error repeats, so three polls reach the threshold. The sent task was delivered
    // before them, which makes two items.
    t->polls = {Error::msg("down")};
    auto events = drain(sendAndPoll(Context::background(), clientOver(t), {}, kTick));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].error().message(),
              "successive polling failure threshold exceeded for task \"t1\": down");
    EXPECT_EQ(t->gets.size(), 3u);
  }
  {
    auto t = std::make_shared<ScriptedTransport>();
    t->sendResult = SendMessageResult(task("TASK_STATE_WORKING"));
    t->polls = {task("TASK_STATE_WORKING")};
    auto [ctx, cancel] = withCancel(Context::background());
    // With an hour between polls, the test finishes quickly only if cancelling interrupts the
    // pause. The empty list of polls also shows that the pause comes before the first GetTask.
    auto s = sendAndPoll(ctx, clientOver(t), {}, std::chrono::hours(1));
    ASSERT_TRUE(s.next()->ok());
    cancel();
    auto last = s.next();
    ASSERT_TRUE(last && !last->ok());
    EXPECT_TRUE(is(last->error(), errCanceled()));
    EXPECT_TRUE(t->gets.empty());
  }
}

TEST(PollingStream, NothingHappensUntilConsumedAndStoppingEarlyMakesNoPoll) {
  auto t = std::make_shared<ScriptedTransport>();
  t->sendResult = SendMessageResult(task("TASK_STATE_WORKING"));
  t->polls = {task("TASK_STATE_COMPLETED")};
  {
    // The inner block destroys the stream after one event. The checks behind it then see one send
    // and no poll, even though a completed task was waiting in the script.
    auto s = sendAndPoll(Context::background(), clientOver(t), {}, kTick);
    EXPECT_TRUE(t->sent.empty());
    ASSERT_TRUE(s.next()->ok());
  }
  EXPECT_EQ(t->sent.size(), 1u);
  EXPECT_TRUE(t->gets.empty());
}

}  // namespace
}  // namespace kivo::polling
