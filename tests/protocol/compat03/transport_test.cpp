// The 0.3 JSON-RPC and REST transports against in-test agents on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>

#include "base/url.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/http/test_server.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::compat03 {
namespace {

using namespace model;
using kivo::testing::TestServer;

Context callCtx() {
  return Context::background();
}

// A copy of the request's fields, because the server's request object lasts only as long as its
// handler runs, while tests look at it after the call.
struct Seen {
  std::string method;
  std::string path;
  std::string query;
  httplib::Headers headers;
  std::string body;
};

// An agent that answers every request with the reply a test scripts, and records what it got.
struct ScriptedAgent {
  TestServer server;
  // Guards seen, which the server's threads append to and the test's thread reads.
  std::mutex mu;
  std::vector<Seen> seen;
  // Has to be set before the first request, since calling an empty std::function throws. The
  // tests' replies capture local variables by reference and change them between calls, when no
  // request is under way.
  std::function<void(const httplib::Request&, httplib::Response&)> reply;

  ScriptedAgent() {
    // Captures this, so the agent has to stay at its address while the server runs.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording. It is released before the reply runs, so a scripted
        // reply does not hold up last() or count().
        std::lock_guard lk(mu);
        std::string query;
        // The query is rebuilt from the parsed parameters, which httplib keeps sorted by name.
        // Expected queries are therefore written in name order with decoded values, whatever order
        // the transport sent.
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        // The target as sent: the path still escaped.
        seen.push_back({req.method, req.target.substr(0, req.target.find('?')), query, req.headers, req.body});
      }
      reply(req, res);
    };
    // One handler takes any path for the three HTTP methods the transports use, so a wrong path is
    // recorded and shows up in a comparison instead of ending as a 404. The routes are in place
    // before the server starts.
    server.svr.Post(R"(/.*)", handle);
    server.svr.Get(R"(/.*)", handle);
    server.svr.Delete(R"(/.*)", handle);
    server.start();
  }
  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // arrived, because back() on an empty vector is undefined.
  Seen last() {
    std::lock_guard lk(mu);
    return seen.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// Echoes the id of the request, as JSON-RPC requires of a response, so the body has to be a JSON
// object with an "id".
Json rpcResult(const httplib::Request& req, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", Json::parse(req.body)["id"]}, {"result", result}};
}

// A task in the kind-tagged form, used as the result in several JSON-RPC tests.
const Json kTask03 = {{"kind", "task"}, {"id", "t1"}, {"contextId", "c1"}, {"status", {{"state", "working"}}}};

TEST(Compat03JsonRpc, EachOperationSendsItsMethodAndParams) {
  ScriptedAgent agent;
  Json result;
  // Reads result by reference: the loop below puts in the result of the current case before it
  // makes the call, so one reply serves the whole table.
  agent.reply = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(rpcResult(req, result).dump(), "application/json");
  };
  auto t = newJsonRpcTransport(agent.server.url("/rpc"));
  ServiceParams params{{"A2A-Extensions", {"https://ext.example/a"}}};
  // Serves as the agent's answer and, for the set operation, also as the exact params expected in
  // the request.
  const Json pushConfig = {{"taskId", "t1"}, {"pushNotificationConfig", {{"id", "h1"}, {"url", "https://hook"}}}};
  // The operations return different types, so each call is reduced to its Error, where an empty
  // one means success. Checks on a returned value therefore have to be made inside the call.
  struct Case {
    std::string method;
    Json result;
    std::function<Error()> call;
    Json wantParams;
  };
  const std::vector<Case> cases{
      {"tasks/get", kTask03,
       [&] { return t->getTask(callCtx(), params, GetTaskRequest{.id = "t1", .historyLength = 3}).error(); },
       {{"id", "t1"}, {"historyLength", 3}}},
      {"tasks/cancel", kTask03,
       [&] {
         return t->cancelTask(callCtx(), params, CancelTaskRequest{.id = "t1", .metadata = {{"why", "done"}}}).error();
       },
       {{"id", "t1"}, {"metadata", {{"why", "done"}}}}},
      {"tasks/pushNotificationConfig/get", pushConfig,
       [&] { return t->getTaskPushConfig(callCtx(), params, GetTaskPushConfigRequest{.taskId = "t1", .id = "h1"}).error(); },
       {{"id", "t1"}, {"pushNotificationConfigId", "h1"}}},
      {"tasks/pushNotificationConfig/list", Json::array({pushConfig}),
       [&] {
         // A page size is given but must not be sent: the params are compared whole, and only the
         // task id is expected.
         auto r = t->listTaskPushConfigs(callCtx(), params, ListTaskPushConfigRequest{.taskId = "t1", .pageSize = 5});
         if (!r) return r.error();
         return r->size() == 1 && (*r)[0].id == "h1" ? Error() : Error::msg("wrong list");
       },
       {{"id", "t1"}}},
      {"tasks/pushNotificationConfig/set", pushConfig,
       [&] {
         return t->createTaskPushConfig(callCtx(), params, PushConfig{.taskId = "t1", .id = "h1", .url = "https://hook"})
             .error();
       },
       pushConfig},
      {"tasks/pushNotificationConfig/delete", nullptr,
       [&] {
         // Deleting has no value to return, and the agent's null result must count as success.
         return t->deleteTaskPushConfig(callCtx(), params, DeleteTaskPushConfigRequest{.taskId = "t1", .id = "h1"});
       },
       {{"id", "t1"}, {"pushNotificationConfigId", "h1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    result = tc.result;
    // The call returns only after the answer has come, so the last recorded request is the one
    // this case made.
    Error err = tc.call();
    EXPECT_FALSE(err) << err.message();
    Seen s = agent.last();
    Json body = Json::parse(s.body);
    EXPECT_EQ(body["method"], tc.method);
    EXPECT_EQ(body["params"], tc.wantParams);
    // Header names compare without regard to case in httplib, so this rules out the old name in
    // any spelling. The extensions must go out under the new name alone.
    EXPECT_EQ(s.headers.find("A2A-Extensions"), s.headers.end());
    auto ext = s.headers.find("x-a2a-extensions");
    ASSERT_NE(ext, s.headers.end());
    EXPECT_EQ(ext->second, "https://ext.example/a");
  }
}

TEST(Compat03JsonRpc, SendTakesATaskOrAMessageOnly) {
  ScriptedAgent agent;
  Json result;
  agent.reply = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(rpcResult(req, result).dump(), "application/json");
  };
  auto t = newJsonRpcTransport(agent.server.url("/rpc"));
  SendMessageRequest req;
  req.message = newMessage(kRoleUser, {textPart("hi")});
  // An empty configuration, present but with nothing set, which must still be sent as "blocking":
  // true.
  req.configuration = SendMessageConfig{};

  result = kTask03;
  auto task = t->sendMessage(callCtx(), {}, req);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(std::get<Task>(*task).status.state, kTaskStateWorking);
  Json sent = Json::parse(agent.last().body);
  EXPECT_EQ(sent["method"], "message/send");
  EXPECT_EQ(sent["params"]["configuration"], (Json{{"blocking", true}}));
  EXPECT_EQ(sent["params"]["message"]["role"], "user");

  // This result is a valid event and converts without trouble. It is refused because sending can
  // end only in a task or a message, and the error names the type that came instead.
  result = {{"kind", "status-update"}, {"taskId", "t1"}, {"contextId", "c1"}, {"status", {{"state", "working"}}}};
  auto update = t->sendMessage(callCtx(), {}, req);
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().message().find("expected Task or Message, got TaskStatusUpdateEvent"), std::string::npos)
      << update.error().message();

  // Here the conversion itself fails, so the message has the converter's own text behind a prefix.
  result = {{"kind", "nonsense"}};
  auto bad = t->sendMessage(callCtx(), {}, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to convert event: unknown event kind: nonsense");
}

TEST(Compat03JsonRpc, ListTasksIsRefusedWithoutTraffic) {
  ScriptedAgent agent;
  // If a request did go out, the 500 would lead to a different error than the expected one, and
  // the count below would no longer be zero.
  agent.reply = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
  auto t = newJsonRpcTransport(agent.server.url("/rpc"));
  auto r = t->listTasks(callCtx(), {}, ListTasksRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kUnsupportedOperation));
  EXPECT_EQ(agent.count(), 0u);
}

TEST(Compat03JsonRpc, StreamsConvertEachEventAndStopAtOneThatDoesNot) {
  ScriptedAgent agent;
  std::string body;
  // The whole stream is scripted as one body, so it ends by itself after the last frame.
  agent.reply = [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/event-stream"); };
  // One server-sent event holding a JSON-RPC response. The blank line at the end is what closes
  // the event.
  auto frame = [](const Json& result) {
    return "data: " + Json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", result}}.dump() + "\n\n";
  };
  // The order matters: a valid task follows the unknown kind, so a reader that skipped the bad
  // event and went on would deliver a fourth item.
  body = frame(kTask03) +
         frame({{"kind", "status-update"}, {"taskId", "t1"}, {"contextId", "c1"},
                {"status", {{"state", "completed"}}}, {"final", true}}) +
         frame({{"kind", "mystery"}}) + frame(kTask03);
  auto t = newJsonRpcTransport(agent.server.url("/rpc"));
  std::vector<std::string> got;
  // Items are flattened to strings, a type name for an event and the message for an error, so that
  // one comparison checks content, order and the end of the stream. Of four frames, three items
  // must arrive.
  for (auto& item : t->subscribeToTask(callCtx(), {}, SubscribeToTaskRequest{.id = "t1"}))
    got.push_back(item ? std::string(typeName(*item)) : "error: " + item.error().message());
  EXPECT_EQ(got, (std::vector<std::string>{"Task", "TaskStatusUpdateEvent", "error: unknown event kind: mystery"}));
  EXPECT_EQ(Json::parse(agent.last().body)["method"], "tasks/resubscribe");
}

// ---- REST ----

std::shared_ptr<client::Transport> restTransport(ScriptedAgent& agent, const std::string& path = "/api") {
  // The default path is not the root, so the expected paths also show that the base path is kept
  // in front of "/v1".
  return newRestTransport(*parseUrl(agent.server.url(path)));
}

TEST(Compat03Rest, PathsMethodsAndBodies) {
  ScriptedAgent agent;
  int status = 200;
  std::string answer;
  agent.reply = [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // An empty answer sets no body at all, which the 204 case needs.
    if (!answer.empty()) res.set_content(answer, "application/json");
  };
  auto t = restTransport(agent);
  // The REST answers use the protobuf-JSON form: no "kind", and states with the TASK_STATE_
  // prefix.
  const Json task = {{"id", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}};
  const Json config = {{"name", "tasks/t1/pushNotificationConfigs/h1"},
                       {"pushNotificationConfig", {{"id", "h1"}, {"url", "https://hook"}}}};
  // The path is compared as sent, still escaped, and the query as the agent rebuilds it.
  struct Case {
    std::string name;
    int status;
    Json answer;
    std::function<Error()> call;
    std::string method, path, query;
  };
  // Some rows carry an edge case. The id "a/b" must be sent as "a%2Fb", or it would become two
  // path segments. The task list is answered with a bare array, whereas the push configurations
  // come under "configs". The canceled state goes into the query with two L, and the push
  // configuration's task id has to be recovered from its resource name.
  const std::vector<Case> cases{
      // 201 Created, as the JavaScript SDK's agents answer sends.
      {"send", 201, {{"task", task}},
       [&] {
         SendMessageRequest req;
         req.message = newMessage(kRoleUser, {textPart("hi")});
         return t->sendMessage(callCtx(), {}, req).error();
       },
       "POST", "/api/v1/message:send", ""},
      {"get task", 200, task,
       [&] { return t->getTask(callCtx(), {}, GetTaskRequest{.id = "a/b", .historyLength = 2}).error(); },
       "GET", "/api/v1/tasks/a%2Fb", "historyLength=2"},
      {"list tasks (bare array)", 200, Json::array({task}),
       [&] {
         auto r = t->listTasks(callCtx(), {}, ListTasksRequest{.status = kTaskStateCanceled, .includeArtifacts = true});
         if (!r) return r.error();
         return r->tasks.size() == 1 ? Error() : Error::msg("wrong list");
       },
       "GET", "/api/v1/tasks", "includeArtifacts=true&status=TASK_STATE_CANCELLED"},
      {"cancel", 200, task, [&] { return t->cancelTask(callCtx(), {}, CancelTaskRequest{.id = "t1"}).error(); },
       "POST", "/api/v1/tasks/t1:cancel", ""},
      {"create push config", 201, config,
       [&] {
         auto r = t->createTaskPushConfig(callCtx(), {}, PushConfig{.taskId = "t1", .id = "h1", .url = "https://hook"});
         if (!r) return r.error();
         return r->taskId == "t1" && r->id == "h1" ? Error() : Error::msg("wrong config");
       },
       "POST", "/api/v1/tasks/t1/pushNotificationConfigs", ""},
      {"get push config", 200, config,
       [&] { return t->getTaskPushConfig(callCtx(), {}, GetTaskPushConfigRequest{.taskId = "t1", .id = "h1"}).error(); },
       "GET", "/api/v1/tasks/t1/pushNotificationConfigs/h1", ""},
      {"list push configs", 200, {{"configs", {config}}},
       [&] {
         auto r = t->listTaskPushConfigs(callCtx(), {}, ListTaskPushConfigRequest{.taskId = "t1"});
         if (!r) return r.error();
         return r->size() == 1 ? Error() : Error::msg("wrong list");
       },
       "GET", "/api/v1/tasks/t1/pushNotificationConfigs", ""},
      {"delete (204)", 204, nullptr,
       [&] { return t->deleteTaskPushConfig(callCtx(), {}, DeleteTaskPushConfigRequest{.taskId = "t1", .id = "h1"}); },
       "DELETE", "/api/v1/tasks/t1/pushNotificationConfigs/h1", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    status = tc.status;
    // A null answer stands for no body. Dumping it would send the text "null" instead.
    answer = tc.answer.is_null() ? "" : tc.answer.dump();
    Error err = tc.call();
    EXPECT_FALSE(err) << err.message();
    Seen s = agent.last();
    EXPECT_EQ(s.method, tc.method);
    EXPECT_EQ(s.path, tc.path);
    EXPECT_EQ(s.query, tc.query);
  }
}

TEST(Compat03Rest, RequestBodiesUseTheProtobufJsonForm) {
  ScriptedAgent agent;
  agent.reply = [&](const httplib::Request&, httplib::Response& res) {
    // The answer has its parts under "content" and no "kind", so reading "ok" from the first part
    // shows that the protobuf-JSON reader was used.
    res.set_content(R"({"message":{"messageId":"m2","role":"ROLE_AGENT","content":[{"text":"ok"}]}})",
                    "application/json");
  };
  auto t = restTransport(agent, "/");
  SendMessageRequest req;
  req.message = newMessage(kRoleUser, {rawPart(std::string("\x01\x02", 2))});
  req.configuration = SendMessageConfig{};
  req.configuration->returnImmediately = true;
  auto r = t->sendMessage(callCtx(), ServiceParams{{"A2A-Extensions", {"e1"}}}, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<Message>(*r).parts.at(0).text(), "ok");
  Seen s = agent.last();
  Json body = Json::parse(s.body);
  // The raw part of bytes 01 02 carries the base64 of "AQI=".
  EXPECT_EQ(body["message"]["content"][0]["file"]["fileWithBytes"], "QVFJPQ==");
  // The flag is inverted here too: returnImmediately = true must arrive as "blocking": false.
  EXPECT_EQ(body["configuration"]["blocking"], false);
  EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(s.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(s.headers.find("x-a2a-extensions")->second, "e1");
}

TEST(Compat03Rest, FailuresAndMalformedAnswers) {
  ScriptedAgent agent;
  int status = 200;
  std::string answer;
  agent.reply = [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
  };
  auto t = restTransport(agent);
  SendMessageRequest req;
  req.message = newMessage(kRoleUser, {textPart("hi")});
  // Also the valid answer that is sent twice in a row at the end of this test.
  const std::string task03Proto = R"({"id":"t1","contextId":"c1","status":{"state":"TASK_STATE_WORKING"}})";

  status = 404;
  answer = R"({"error":{"code":404,"status":"NOT_FOUND","message":"no such task","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"TASK_NOT_FOUND","domain":"a2a-protocol.org"}]}})";
  auto missing = t->getTask(callCtx(), {}, GetTaskRequest{.id = "t9"});
  ASSERT_FALSE(missing);
  // Compares the kind of error, not its text, so callers can tell a missing task from other
  // failures whatever the agent's wording.
  EXPECT_TRUE(is(missing.error(), kTaskNotFound)) << missing.error().message();

  status = 200;
  // Valid JSON with status 200, but without a key that tells which payload it is, so the failure
  // has to come from reading the answer and not from HTTP.
  answer = R"({"other":1})";
  auto neither = t->sendMessage(callCtx(), {}, req);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "SendMessageResponse has neither 'message' nor 'task' payload");

  // One JSON value per answer: a second one after it is refused, not ignored.
  answer = task03Proto + " " + task03Proto;
  auto twice = t->getTask(callCtx(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is(twice.error(), httpbinding::errTrailingData())) << twice.error().message();
}

TEST(Compat03Rest, StreamsEndAtAnErrorObject) {
  ScriptedAgent agent;
  agent.reply = [&](const httplib::Request&, httplib::Response& res) {
    // Set on the response as a whole, and looked for in the error at the end of the test.
    res.set_header("X-Trace", "abc");
    // The HTTP status is 200, so the failure shows only in the third event. The task after it must
    // not be delivered. The "final" key in the status update is accepted without an error.
    res.set_content(
        "data: {\"task\":{\"id\":\"t1\",\"contextId\":\"c1\",\"status\":{\"state\":\"TASK_STATE_SUBMITTED\"}}}\n\n"
        "data: {\"statusUpdate\":{\"taskId\":\"t1\",\"contextId\":\"c1\",\"status\":{\"state\":\"TASK_STATE_WORKING\"},\"final\":false}}\n\n"
        "data: {\"error\":{\"code\":400,\"status\":\"INVALID_ARGUMENT\",\"message\":\"bad input\"}}\n\n"
        "data: {\"task\":{\"id\":\"t1\"}}\n\n",
        "text/event-stream");
  };
  auto t = restTransport(agent);
  SendMessageRequest req;
  req.message = newMessage(kRoleUser, {textPart("go")});
  std::vector<std::string> got;
  Error last;
  for (auto& item : t->sendStreamingMessage(callCtx(), {}, req)) {
    if (item) {
      got.push_back(std::string(typeName(*item)));
    } else {
      // The error is kept beyond the loop, because its type and parameters are checked once the
      // stream has ended.
      last = item.error();
      got.push_back("error");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Task", "TaskStatusUpdateEvent", "error"}));
  EXPECT_EQ(agent.last().headers.find("Accept")->second, "text/event-stream");
  EXPECT_EQ(agent.last().path, "/api/v1/message:stream");
  // An error taken from an event must still carry the headers of the HTTP response it came in:
  // X-Trace is found among its service parameters under the lower-case name.
  auto* pe = as<ProtocolError>(last);
  ASSERT_NE(pe, nullptr) << last.message();
  EXPECT_EQ(pe->serviceParams.get("x-trace"), ServiceParams::Values{"abc"});
}

}  // namespace
}  // namespace kivo::protocol::compat03
