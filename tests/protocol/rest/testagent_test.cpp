// The REST transport through the whole client against kivo-testagent's HTTP+JSON interface: every
// operation round-trips, and the agent's error bodies come back as their protocol error kinds.
#include <gtest/gtest.h>

#include "protocol/client/client.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/rest/rest.hpp"
#include "testagent/agent_process.hpp"

namespace kivo::protocol::rest {
namespace {

using namespace model;

// Offers the client one hand-made interface and swaps the default transports for the REST one, so
// a call can't succeed over any other binding. A failed setup throws because gtest's ASSERT macros
// only work in functions returning void; gtest reports the exception as a failure of the calling
// test.
client::Client restClient(const std::string& url) {
  AgentInterface iface{.url = url, .protocolBinding = "HTTP+JSON", .tenant = "", .protocolVersion = "1.0"};
  auto c = client::newFromEndpoints(Context::background(), {iface},
                                    {client::withoutDefaultTransports(), withRestTransport()});
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

// The text doubles as the command to the test agent: "echo hi" comes back as a Message holding
// "hi", while "task ..." starts a Task.
SendMessageRequest says(const std::string& text, const std::string& taskId = "") {
  SendMessageRequest req;
  req.message = newMessage(kRoleUser, List<Part>(std::vector<Part>{textPart(text)}));
  req.message.taskId = taskId;
  return req;
}

// The steps build on each other: the id of the streamed task is reused by the get, list and push
// config calls.
TEST(RestWithTestAgent, EveryOperationRoundTrips) {
  testing::AgentProcess agent({"--step-delay", "5", "--extended-card"});
  client::Client c = restClient(agent.restUrl());
  Context ctx = Context::background();

  auto echo = c.sendMessage(ctx, says("echo hi"));
  // The streamed message is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(echo) << echo.error().message();
  ASSERT_TRUE(std::holds_alternative<Message>(*echo));
  EXPECT_EQ(std::get<Message>(*echo).parts.at(0).text(), "hi");

  std::vector<std::string> kinds;
  std::string taskId;
  // Each event overwrites taskId, so the id from the last one is kept for the calls below.
  for (auto& ev : c.sendStreamingMessage(ctx, says("task streamed"))) {
    ASSERT_TRUE(ev) << ev.error().message();
    kinds.emplace_back(typeName(*ev));
    taskId = taskInfo(*ev).taskId;
  }
  // Has to be an ASSERT, since front() and back() on an empty vector are undefined. Three events
  // mean at least one between the opening Task and the closing status update.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Task");
  EXPECT_EQ(kinds.back(), "TaskStatusUpdateEvent");

  auto got = c.getTask(ctx, GetTaskRequest{.id = taskId, .historyLength = 1});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status.state, kTaskStateCompleted);

  auto listed = c.listTasks(
      ctx, ListTasksRequest{.status = kTaskStateCompleted, .pageSize = 5, .includeArtifacts = true});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_FALSE(listed->tasks.empty());
  // The echo was answered with a plain Message, so the streamed task is the only completed one so
  // far and must come first.
  EXPECT_EQ(listed->tasks[0].id, taskId);

  SendMessageRequest cancelme = says("cancelme");
  // Returns without waiting for the task to finish, which leaves something for cancelTask to
  // cancel.
  cancelme.configuration = SendMessageConfig{.returnImmediately = true};
  auto working = c.sendMessage(ctx, cancelme);
  ASSERT_TRUE(working) << working.error().message();
  ASSERT_TRUE(std::holds_alternative<Task>(*working));
  std::string cancelId = std::get<Task>(*working).id;
  auto cancelled = c.cancelTask(ctx, CancelTaskRequest{.id = cancelId, .metadata = {{"why", "test"}}});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status.state, kTaskStateCanceled);
  std::vector<std::string> resubscribed;
  // The task is already canceled here, so an event and an error are both accepted; the stream just
  // has to yield at least one item.
  for (auto& ev : c.subscribeToTask(ctx, SubscribeToTaskRequest{.id = cancelId})) {
    resubscribed.push_back(ev ? std::string(typeName(*ev)) : "error: " + ev.error().message());
  }
  ASSERT_FALSE(resubscribed.empty());

  auto created = c.createTaskPushConfig(ctx, PushConfig{.taskId = taskId, .url = "http://127.0.0.1:1/hook"});
  ASSERT_TRUE(created) << created.error().message();
  // The config was sent without an id, and the get and delete below need the one in the reply.
  ASSERT_FALSE(created->id.empty());
  auto fetched = c.getTaskPushConfig(ctx, GetTaskPushConfigRequest{.taskId = taskId, .id = created->id});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->url, "http://127.0.0.1:1/hook");
  auto configs = c.listTaskPushConfigs(ctx, ListTaskPushConfigRequest{.taskId = taskId, .pageSize = 10});
  ASSERT_TRUE(configs) << configs.error().message();
  EXPECT_EQ(configs->size(), 1u);
  Error deleted =
      c.deleteTaskPushConfig(ctx, DeleteTaskPushConfigRequest{.taskId = taskId, .id = created->id});
  // A bare Error is true when it holds a failure, the reverse of the results above, so success is
  // checked with EXPECT_FALSE.
  EXPECT_FALSE(deleted) << deleted.message();
  auto after = c.listTaskPushConfigs(ctx, ListTaskPushConfigRequest{.taskId = taskId});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty());

  auto card = c.getExtendedAgentCard(ctx, GetExtendedAgentCardRequest{});
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_FALSE(card->name.empty());

  // A URL path segment can't carry this slash and space unescaped; the reply must still be the
  // task-not-found kind.
  auto missing = c.getTask(ctx, GetTaskRequest{.id = "no/such task"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kTaskNotFound)) << missing.error().message();
}

TEST(RestWithTestAgent, StatusFaultsAndTokens) {
  testing::AgentProcess secured({"--token", "s3cret"});
  client::Client c = restClient(secured.restUrl());
  auto denied = c.getTask(Context::background(), GetTaskRequest{.id = "t"});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(is(denied.error(), kUnauthenticated)) << denied.error().message();
  // Guards the dereference on the next line, as the cast gives null for an error of another type.
  ASSERT_NE(as<ProtocolError>(denied.error()), nullptr);
  EXPECT_FALSE(as<ProtocolError>(denied.error())->serviceParams.get("www-authenticate").empty());

  // The token travels in the context of a single call, so the client that was just denied can be
  // reused unchanged.
  Context withToken =
      client::contextWithServiceParams(Context::background(), ServiceParams{{"authorization", {"Bearer s3cret"}}});
  auto allowed = c.sendMessage(withToken, says("echo ok"));
  EXPECT_TRUE(allowed) << allowed.error().message();

  testing::AgentProcess failing({"--fault-status", "503"});
  auto page = restClient(failing.restUrl()).sendMessage(Context::background(), says("echo x"));
  ASSERT_FALSE(page);
  EXPECT_TRUE(is(page.error(), kServerError));
  // rfind with position 0 can only match at the very start, so a result of 0 means the message has
  // this prefix; the text after it is left open.
  EXPECT_EQ(page.error().message().rfind("unexpected HTTP status 503: ", 0), 0u) << page.error().message();
}

}  // namespace
}  // namespace kivo::protocol::rest
