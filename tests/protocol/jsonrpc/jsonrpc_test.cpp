/*
 * Checks the JSON-RPC client transport from the outside, against real local HTTP servers. Most
 * tests script an Agent, make a call through a transport built on its URL, then compare the
 * decoded value or error text and, in some tests, the request the agent recorded. Calls are
 * synchronous, so a script has to be in place before the call, and the recorded request can be
 * read as soon as the call returns. Streams are mostly flattened to a list of strings by drain.
 * Where the exact bytes matter, such as a missing header or a cut-off chunk, a RawServer writes
 * the response by hand.
 */
#include "protocol/jsonrpc/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "protocol/http/test_server.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::jsonrpc {
namespace {

using namespace model;
using namespace std::chrono_literals;
using kivo::testing::Gate;
using kivo::testing::RawServer;
using kivo::testing::TestServer;

// A JSON-RPC endpoint at /rpc whose answer the test scripts; it records every request it got.
struct Agent {
  // The handler installed by the constructor captures this, so an Agent has to stay at one address
  // while its server runs.
  TestServer server;
  // Guards requests and headers, which the server's handler writes and the test reads. It does not
  // cover answer, which is set between calls.
  std::mutex mu;
  std::vector<Json> requests;
  std::vector<httplib::Headers> headers;
  std::function<void(const Json& req, httplib::Response& res)> answer;

  Agent() {
    server.svr.Post("/rpc", [this](const httplib::Request& req, httplib::Response& res) {
      // With exceptions turned off, a body that is not JSON gives a discarded value instead of
      // throwing inside the handler.
      Json j = Json::parse(req.body, nullptr, false);
      {
        // The lock is held just for the recording and released before answer runs, so a script may
        // call lastRequest or lastHeader without deadlocking.
        std::lock_guard lk(mu);
        requests.push_back(j);
        headers.push_back(req.headers);
      }
      answer(j, res);
    });
    server.start();
  }
  std::string url() { return server.url("/rpc"); }
  Json lastRequest() {
    std::lock_guard lk(mu);
    // Needs at least one recorded request, since back() on an empty vector is undefined. The value
    // is copied out while the lock is held.
    return requests.back();
  }
  std::string lastHeader(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = headers.back().find(name);
    // The marker keeps a header that was not sent apart from one sent with an empty value. The
    // lookup ignores case, as httplib's header map does, so "A2a-Version" finds a header sent as
    // "a2a-version".
    return it == headers.back().end() ? "<absent>" : it->second;
  }
};

// Answers with {"jsonrpc":"2.0","id":<request id>,"result":result}.
std::function<void(const Json&, httplib::Response&)> resultIs(Json result) {
  // The result is captured by value because the returned function outlives this call.
  return [result](const Json& req, httplib::Response& res) {
    Json env = {{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
    res.set_content(env.dump(), "application/json");
  };
}

// The body goes out exactly as given, so callers supply the "data: " prefix and the blank line
// after each event themselves.
std::function<void(const Json&, httplib::Response&)> sseIs(std::string body) {
  return [body](const Json&, httplib::Response& res) { res.set_content(body, "text/event-stream"); };
}

// One complete SSE event. The id is fixed at "1" whatever the request carried, so the tests using
// it expect a response to be accepted without a matching id.
std::string event(const Json& result) {
  return "data: " + Json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", result}}.dump() + "\n\n";
}

// Reads until the stream ends and keeps failures in the list, so one comparison covers order,
// count and errors. A task followed by an error object with message "lost" gives {"Task", "error:
// lost"}.
std::vector<std::string> drain(Stream<Event> s) {
  std::vector<std::string> out;
  for (auto& item : s)
    out.push_back(item ? std::string(typeName(*item)) : "error: " + item.error().message());
  return out;
}

const Json kTask = {{"id", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}};

// Table test: each row scripts the agent with a result, runs one operation and compares the
// recorded params. The service parameters are the same for all rows, so the header checks apply to
// each operation.
TEST(JsonRpcUnary, EveryOperationSendsItsMethodAndDecodesItsResult) {
  Agent agent;
  auto t = newTransport(agent.url());
  ServiceParams params{{"a2a-version", {"1.0"}}, {"x-custom", {"one", "two"}}};
  Context ctx = Context::background();
  struct Case {
    std::string method;
    Json result;
    // Folds the call and the check of its decoded value into one Error, where an empty Error means
    // the row passed.
    std::function<Error()> call;
    // Compared for full equality, so fields the request left unset must be absent rather than null
    // or zero: a ListTasksRequest with just pageSize 10 has to send exactly {"pageSize": 10}.
    Json wantParams;
  };
  std::vector<Case> cases = {
      {"GetTask",
       kTask,
       [&] {
         auto r = t->getTask(ctx, params, GetTaskRequest{.id = "t1", .historyLength = 2});
         return r ? (r->id == "t1" ? Error() : Error::msg("wrong task")) : r.error();
       },
       {{"id", "t1"}, {"historyLength", 2}}},
      {"ListTasks",
       {{"tasks", Json::array({kTask})}, {"totalSize", 1}, {"pageSize", 10}, {"nextPageToken", ""}},
       [&] {
         auto r = t->listTasks(ctx, params, ListTasksRequest{.pageSize = 10});
         return r ? (r->tasks.size() == 1 ? Error() : Error::msg("wrong list")) : r.error();
       },
       {{"pageSize", 10}}},
      {"CancelTask",
       kTask,
       [&] { return t->cancelTask(ctx, params, CancelTaskRequest{.id = "t1"}).error(); },
       {{"id", "t1"}}},
      {"GetTaskPushNotificationConfig",
       {{"taskId", "t1"}, {"id", "p"}, {"url", "http://hook"}},
       [&] {
         return t->getTaskPushConfig(ctx, params, GetTaskPushConfigRequest{.taskId = "t1", .id = "p"})
             .error();
       },
       {{"taskId", "t1"}, {"id", "p"}}},
      {"ListTaskPushNotificationConfigs",
       {{"configs", Json::array({{{"taskId", "t1"}, {"url", "http://hook"}}})}},
       [&] {
         auto r =
             t->listTaskPushConfigs(ctx, params, ListTaskPushConfigRequest{.taskId = "t1", .pageSize = 5});
         return r ? (r->size() == 1 && (*r)[0].url == "http://hook" ? Error() : Error::msg("wrong configs"))
                  : r.error();
       },
       {{"taskId", "t1"}, {"pageSize", 5}}},
      {"CreateTaskPushNotificationConfig",
       {{"taskId", "t1"}, {"id", "new"}, {"url", "http://hook"}},
       [&] {
         // The request carries no id, and wantParams shows it is not sent. The "new" checked next
         // can therefore only come from the agent's answer.
         auto r = t->createTaskPushConfig(ctx, params, PushConfig{.taskId = "t1", .url = "http://hook"});
         return r ? (r->id == "new" ? Error() : Error::msg("wrong config")) : r.error();
       },
       {{"taskId", "t1"}, {"url", "http://hook"}}},
      {"DeleteTaskPushNotificationConfig",
       nullptr,
       [&] {
         // This operation returns a bare Error, and the agent's "result": null has to count as
         // success because there is no value to decode.
         return t->deleteTaskPushConfig(ctx, params, DeleteTaskPushConfigRequest{.taskId = "t1", .id = "p"});
       },
       {{"taskId", "t1"}, {"id", "p"}}},
      {"GetExtendedAgentCard",
       {{"name", "secret agent"}, {"supportedInterfaces", Json::array()}},
       [&] {
         auto r = t->getExtendedAgentCard(ctx, params, GetExtendedAgentCardRequest{});
         return r ? (r->name == "secret agent" ? Error() : Error::msg("wrong card")) : r.error();
       },
       Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Replaced before each call. The previous call has already returned, so its handler is
    // finished with the old script.
    agent.answer = resultIs(c.result);
    Error e = c.call();
    EXPECT_FALSE(e) << e.message();
    Json req = agent.lastRequest();
    EXPECT_EQ(req["jsonrpc"], "2.0");
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["params"], c.wantParams);
    // The id must be a JSON string; get<std::string>() throws on a number.
    EXPECT_TRUE(isUuid(req["id"].get<std::string>()));
    EXPECT_EQ(agent.lastHeader("Content-Type"), "application/json");
    EXPECT_EQ(agent.lastHeader("A2a-Version"), "1.0");
  }
  // Each value of a service parameter is a header of its own; keys of the envelope are in order.
  std::lock_guard lk(agent.mu);
  // A repeated header needs equal_range, because the find in lastHeader returns just one of the
  // values.
  auto range = agent.headers.back().equal_range("X-Custom");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
}

// A result is an object whose single key names its kind. A known kind that does not belong here,
// such as statusUpdate, gets a different error from a key that is not known at all.
TEST(JsonRpcUnary, SendMessageResultMustBeATaskOrAMessage) {
  Agent agent;
  auto t = newTransport(agent.url());
  struct Case {
    Json result;
    std::string want;  // "Task", "Message", or the start of the error
  };
  for (const Case& c : {
           Case{{{"task", kTask}}, "Task"},
           Case{{{"message", {{"messageId", "m"}, {"role", "ROLE_AGENT"}, {"parts", Json::array()}}}},
                "Message"},
           Case{{{"statusUpdate",
                  {{"taskId", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}}}},
                "result violates A2A spec - expected Task or Message, got TaskStatusUpdateEvent: {"},
           Case{{{"other", 1}}, "result violates A2A spec - could not determine type: unknown event type"},
       }) {
    agent.answer = resultIs(c.result);
    auto r = t->sendMessage(Context::background(), {}, SendMessageRequest{});
    if (r) {
      // Error rows fail here too if the call wrongly succeeds, because neither name equals the
      // expected error text.
      EXPECT_EQ(std::holds_alternative<Task>(*r) ? "Task" : "Message", c.want);
    } else {
      // Compares just the first want.size() characters, as the message goes on with the offending
      // JSON after the "{" that ends the expected text.
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
    }
  }
  EXPECT_EQ(agent.lastRequest()["method"], "SendMessage");
}

// Three places where decoding can stop: after a complete envelope, inside its result, and at the
// first byte. Each has its own message prefix.
TEST(JsonRpcUnary, DecodingFailures) {
  Agent agent;
  auto t = newTransport(agent.url());
  agent.answer = [](const Json&, httplib::Response& res) {
    // The first value is a complete envelope on its own, so the failure comes from the second
    // value that follows it.
    res.set_content(R"({"jsonrpc":"2.0","id":"1","result":{}} {"again":true})", "application/json");
  };
  auto trailing = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(trailing);
  // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with the
  // text. What follows the prefix is left open.
  EXPECT_EQ(
      trailing.error().message().rfind("failed to decode response: unexpected data after JSON value", 0), 0u)
      << trailing.error().message();

  // The envelope is well formed and only the task's id has the wrong type, a number in place of a
  // string, so the error comes from the task decoder.
  agent.answer = resultIs({{"id", 5}});
  auto badTask = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(badTask);
  EXPECT_EQ(badTask.error().message().rfind("failed to unmarshal task: ", 0), 0u)
      << badTask.error().message();

  agent.answer = [](const Json&, httplib::Response& res) { res.set_content("not json", "application/json"); };
  auto garbage = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("failed to decode response: ", 0), 0u);
}

// First follows one error with typed details through a real call, then feeds errorFromObject
// directly to check the mapping of codes, texts and data.
TEST(JsonRpcErrors, ErrorObjectsBecomeProtocolErrors) {
  Agent agent;
  auto t = newTransport(agent.url());
  // The metadata mixes a string and a number on purpose: "task" survives the conversion, while
  // "count" is dropped and logged.
  Json errorInfo = {{"@type", std::string(kErrorInfoTypeUrl)},
                    {"reason", "PEER_REASON"},
                    {"domain", "peer.example"},
                    {"metadata", {{"task", "t1"}, {"count", 3}}}};
  Json structDetail = {{"@type", std::string(kStructTypeUrl)}, {"hint", "retry"}};
  agent.answer = [&](const Json& req, httplib::Response& res) {
    Json env = {
        {"jsonrpc", "2.0"},
        {"id", req["id"]},
        {"error",
         {{"code", -32001}, {"message", "no task t1"}, {"data", Json::array({errorInfo, structDetail})}}}};
    // Sent so that the test can see response headers arrive in the error's serviceParams.
    res.set_header("X-Request-Id", "r-1");
    res.set_content(env.dump(), "application/json");
  };
  std::ostringstream logs;
  // The logger travels in the context, so what the transport logs during this call ends up in
  // logs.
  Context ctx =
      log::withLogger(Context::background(), log::Logger(log::textHandler(logs, log::Level::Debug)));
  auto r = t->getTask(ctx, {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kTaskNotFound));
  const ProtocolError* pe = as<ProtocolError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(r.error().message(), "no task t1");
  // The members of the struct detail become the details map, without its "@type" key.
  EXPECT_EQ(pe->details, (Metadata{{"hint", "retry"}}));
  ASSERT_EQ(pe->typedDetails.size(), 2u);
  // The struct detail comes first here, although the agent listed it second.
  EXPECT_EQ(pe->typedDetails[0].typeUrl, kStructTypeUrl);
  Typed info = pe->errorInfo();
  // The reason and domain follow from the error code, not from the peer: PEER_REASON and
  // peer.example are replaced. Of the peer's info only the string metadata is kept.
  EXPECT_EQ(info.value["reason"], "TASK_NOT_FOUND");
  EXPECT_EQ(info.value["domain"], std::string(kProtocolErrorDomain));
  EXPECT_EQ(info.value["metadata"], (Json{{"task", "t1"}}));
  EXPECT_EQ(pe->serviceParams.get("x-request-id"), (ServiceParams::Values{"r-1"}));
  EXPECT_NE(logs.str().find("failed to convert metadata value to string"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("key=count"), std::string::npos) << logs.str();

  struct Case {
    int code;
    const char* message;
    const Error* want;
    const char* wantText;
  };
  // A code without a kind of its own (-32099) falls back to the internal error but keeps its
  // message. An empty message is replaced by the text of the kind.
  for (const Case& c : {Case{-32099, "odd failure", &kInternalError, "odd failure"},
                        Case{-32602, "", &kInvalidParams, "invalid params"},
                        Case{-31401, "who are you", &kUnauthenticated, "who are you"}}) {
    ErrorObject obj{c.code, c.message, std::nullopt};
    Error e = errorFromObject(Context::background(), obj);
    EXPECT_TRUE(is(e, *c.want)) << c.code;
    EXPECT_EQ(e.message(), c.wantText);
  }
  // A single object in "data" is one detail; other values give none.
  Error one = errorFromObject(Context::background(), ErrorObject{-32000, "x", Json{{"k", "v"}}});
  ASSERT_NE(as<ProtocolError>(one), nullptr);
  EXPECT_EQ(as<ProtocolError>(one)->details, (Metadata{{"k", "v"}}));
  Error none = errorFromObject(Context::background(), ErrorObject{-32000, "x", Json("text")});
  EXPECT_TRUE(as<ProtocolError>(none)->typedDetails.empty());
}

// Each response is fetched once as a unary call and once as a stream, and both must give the same
// error. A valid JSON-RPC error in the body takes precedence over the status: 401 with code -32001
// is kTaskNotFound, not kUnauthenticated.
TEST(JsonRpcErrors, FailedHttpStatusesMapToKinds) {
  Agent agent;
  auto t = newTransport(agent.url());
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    const Error* want;
    std::string wantMessage;
  };
  // The "jsonrpc": "2.0" member matters: a later row sends the same code without it, and there the
  // status decides.
  std::string rpcError = R"({"jsonrpc":"2.0","id":"1","error":{"code":-32001,"message":"gone"}})";
  std::vector<Case> cases = {
      {"a JSON-RPC error body wins", 401, "application/json", rpcError, &kTaskNotFound, "gone"},
      {"an HTML page", 401, "text/html", "<html>login</html>", &kUnauthenticated,
       "unexpected HTTP status: 401 Unauthorized"},
      {"forbidden", 403, "text/plain", "no", &kUnauthorized, "unexpected HTTP status: 403 Forbidden"},
      {"other statuses", 503, "text/plain", "busy", &kServerError,
       "unexpected HTTP status: 503 Service Unavailable"},
      {"JSON that is no JSON-RPC 2.0 error", 500, "application/json", R"({"error":{"code":-32001}})",
       &kServerError, "unexpected HTTP status: 500 Internal Server Error"},
      {"a success status other than 200", 202, "application/json",
       R"({"jsonrpc":"2.0","id":"1","result":{}})", &kServerError, "unexpected HTTP status: 202 Accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference works because both calls below finish within this iteration.
    agent.answer = [&](const Json&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("WWW-Authenticate", "Bearer realm=\"agent\"");
      res.set_content(c.body, c.contentType.c_str());
    };
    auto unary = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
    std::vector<Result<Event>> streamed;
    for (auto& item : t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"})) {
      streamed.push_back(item);
    }
    // A failed status shows up in the stream as a single error item, after which the stream ends.
    ASSERT_EQ(streamed.size(), 1u);
    for (const Error& e : {unary.error(), streamed[0].error()}) {
      EXPECT_TRUE(is(e, *c.want)) << e.message();
      EXPECT_EQ(e.message(), c.wantMessage);
      ASSERT_NE(as<ProtocolError>(e), nullptr);
      // Response headers stay attached to the error, so a caller can still read the authentication
      // challenge after a failed call.
      EXPECT_EQ(as<ProtocolError>(e)->serviceParams.get("www-authenticate"),
                (ServiceParams::Values{"Bearer realm=\"agent\""}));
    }
  }
}

// The Content-Type decides how a 200 answer to a streaming call is read: as events, as one
// JSON-RPC error, or as a failure. A JSON success is refused too, because a stream was asked for.
TEST(JsonRpcStreaming, ContentTypesOfTheAnswer) {
  Agent agent;
  auto t = newTransport(agent.url());
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    // Empty stands for one decoding error of which only the prefix is checked, since the rest of
    // the text is the parser's.
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"event stream", "text/event-stream; charset=utf-8", event({{"task", kTask}}), {"Task"}},
      {"a JSON error",
       "application/json",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32004,"message":"no streams"}})",
       {"error: no streams"}},
      {"a JSON success",
       "application/json",
       R"({"jsonrpc":"2.0","id":"1","result":{"task":{}}})",
       {"error: expected text/event-stream, got a non-error application/json response"}},
      {"something else", "text/plain", "hello", {"error: unexpected Content-Type \"text/plain\""}},
      {"broken JSON", "application/json", "{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = [&](const Json&, httplib::Response& res) {
      res.set_content(c.body, c.contentType.c_str());
    };
    auto got = drain(t->sendStreamingMessage(Context::background(), {}, SendMessageRequest{}));
    if (c.want.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind("error: failed to decode non-streaming response: ", 0), 0u) << got[0];
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Both types are accepted, because an agent may refuse a streaming call with a plain JSON
    // error.
    EXPECT_EQ(agent.lastHeader("Accept"), "text/event-stream, application/json");
    EXPECT_EQ(agent.lastRequest()["method"], "SendStreamingMessage");
  }

  // No Content-Type at all: read as an event stream.
  RawServer bare([](int fd) {
    RawServer::readHead(fd);
    std::string body = event({{"task", kTask}});
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  });
  EXPECT_EQ(drain(newTransport(bare.url())
                      ->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t"})),
            std::vector<std::string>{"Task"});
}

// Covers what one SSE event may hold. Null members count as absent. An event with an unknown
// non-null member and no known one is skipped, one with nothing but nulls is an error, and an
// error ends the stream even if more events follow.
TEST(JsonRpcStreaming, EventPayloads) {
  Agent agent;
  auto t = newTransport(agent.url());
  Json status = {{"taskId", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}};
  struct Case {
    const char* name;
    // The whole response body, which may hold several events one after another.
    std::string body;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"events in order",
       event({{"task", kTask}}) + event({{"statusUpdate", status}}),
       {"Task", "TaskStatusUpdateEvent"}},
      {"unknown members are skipped",
       event({{"futureEvent", {{"x", 1}}}, {"task", nullptr}}) + event({{"task", kTask}}),
       {"Task"}},
      {"a result holding only null ends the stream",
       event({{"task", nullptr}}) + event({{"task", kTask}}),
       {"error: stream response has no payload"}},
      {"an error object ends the stream",
       event({{"task", kTask}}) +
           "data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":-32001,\"message\":\"lost\"}}\n\n" +
           event({{"task", kTask}}),
       {"Task", "error: lost"}},
      {"two event kinds in one result",
       event({{"task", kTask}, {"statusUpdate", status}}),
       {"error: expected exactly one event type, got 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = sseIs(c.body);
    EXPECT_EQ(drain(t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"})),
              c.want);
  }

  // The framing is valid SSE and only the payload is broken, so the error comes from parsing the
  // data.
  agent.answer = sseIs("data: {not json\n\n");
  auto bad = drain(t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"}));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("error: failed to parse SSE data: ", 0), 0u) << bad[0];

  std::ostringstream logs;
  Context ctx =
      log::withLogger(Context::background(), log::Logger(log::textHandler(logs, log::Level::Debug)));
  // The log is expected to name the unknown members in sorted order and to leave out the null one:
  // zeta, alpha and a null task give [alpha zeta].
  agent.answer = sseIs(event({{"zeta", 1}, {"alpha", true}, {"task", nullptr}}));
  EXPECT_TRUE(drain(t->subscribeToTask(ctx, {}, SubscribeToTaskRequest{.id = "t1"})).empty());
  EXPECT_NE(logs.str().find("skipping unknown JSON-RPC stream response"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("[alpha zeta]"), std::string::npos) << logs.str();
}

// Through the whole client: a stream the agent keeps open, sending each event only after the client
// has received the previous one; then a Ctrl-C style cancellation of a blocked read; then an agent that
// drops the connection in the middle of the stream.
TEST(JsonRpcStreaming, SlowStreamsCancellationAndAbruptEnds) {
  TestServer s;
  constexpr int kEvents = 4;
  // Gate i is opened once the client has event i, and the server waits for it before sending event
  // i + 1. A client that held events back until the response was complete would not get past the
  // first one.
  Gate received[kEvents];
  Gate release;
  s.svr.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called repeatedly after this handler has returned, so the counter is shared
    // and captured by value instead of living on the handler's stack.
    auto next = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [&, next](size_t, httplib::DataSink& sink) {
      int i = (*next)++;
      // Call 0 sends at once; call 1 waits for received[0], and so on. A wait that fails aborts
      // the response.
      if (i > 0 && !received[i - 1].wait()) return false;
      // The fifth call (i = 4) waits for the last event to be received, then ends the chunked body
      // properly, which the client sees as a normal end.
      if (i == kEvents) {
        sink.done();
        return true;
      }
      std::string ev = event({{"statusUpdate",
                               {{"taskId", "t1"},
                                {"contextId", "c"},
                                {"status", {{"state", "TASK_STATE_WORKING"}}},
                                {"metadata", {{"n", i}}}}}});
      sink.write(ev.data(), ev.size());
      return true;
    });
  });
  s.svr.Post("/hang", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      // The offset counts bytes already sent, so it is 0 on the first call only. Later calls block
      // with nothing to send, which leaves the client's next read waiting.
      if (offset == 0) {
        std::string ev = event({{"task", kTask}});
        sink.write(ev.data(), ev.size());
        return true;
      }
      release.wait(20s);
      return false;
    });
  });
  // The routes are registered before the server starts.
  s.start();

  auto clientFor = [&](const std::string& path) {
    AgentCard card;
    card.supportedInterfaces = List<AgentInterface>({AgentInterface{s.url(path), "JSONRPC", "", "1.0"}});
    card.capabilities.streaming = true;
    auto c = client::newFromCard(Context::background(), card);  // the JSON-RPC binding is a default transport
    EXPECT_TRUE(c) << c.error().message();
    return c.take();
  };

  int n = 0;
  for (auto& item : clientFor("/slow").sendStreamingMessage(Context::background(), SendMessageRequest{})) {
    ASSERT_TRUE(item) << item.error().message();
    // The n in the metadata is the server's counter, so this checks order as well as content.
    EXPECT_EQ(std::get<TaskStatusUpdateEvent>(*item).metadata.at("n"), n);
    received[n++].open();
  }
  EXPECT_EQ(n, kEvents);

  auto [ctx, cancel] = withCancel(Context::background());
  // The client is a temporary destroyed at the end of this statement, so the stream has to keep
  // alive whatever it needs.
  auto stream = clientFor("/hang").subscribeToTask(ctx, SubscribeToTaskRequest{.id = "t1"});
  auto first = stream.next();
  ASSERT_TRUE(first && *first);
  // The init-capture copies cancel, because a structured binding cannot be captured by name in
  // every C++ standard.
  std::thread interrupt([cancel = cancel] {
    std::this_thread::sleep_for(200ms);  // let the next read block first
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto second = stream.next();
  // Joined before the assertions: an ASSERT that returned early would destroy a joinable thread,
  // which terminates the program.
  interrupt.join();
  // The cancellation comes about 200 ms in and the handler would hold the connection for up to 20
  // s, so staying under 900 ms shows that the read was interrupted rather than ended by the
  // server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // The outer value says there is an item, the inner one that the item is an error. After it the
  // stream yields nothing more.
  ASSERT_TRUE(second && !*second);
  EXPECT_TRUE(is(second->error(), errCanceled()));
  EXPECT_EQ(second->error().message(), "SSE stream error: context canceled");
  EXPECT_FALSE(stream.next());
  // Lets the blocked /hang handler return now instead of waiting out its 20 s.
  release.open();

  RawServer dropped([](int fd) {
    RawServer::readHead(fd);
    std::string ev = event({{"task", kTask}});
    std::ostringstream chunk;
    // A chunk starts with its length in hexadecimal. This first chunk is complete, so the client
    // must deliver its task before it notices the break.
    chunk << std::hex << ev.size() << "\r\n" << ev << "\r\n";
    // The second chunk announces hex 40, which is 64 bytes, but only the 16 bytes of data:
    // {"jsonrpc" follow.
    RawServer::writeAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk.str() + "40\r\ndata: {\"jsonrpc\"");
  });
  auto items = drain(newTransport(dropped.url())
                         ->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "Task");
  EXPECT_EQ(items[1].rfind("error: SSE stream error: ", 0), 0u) << items[1];
}

// Error texts may end up in logs, so a URL in them must not carry its query, where a key can sit.
// Checked for a refused connection and for a URL that is rejected before anything is sent.
TEST(JsonRpcTransport, SendFailuresNameTheUrlWithoutItsQuery) {
  // Finds a port nobody listens on: binding with port 0 lets the system choose one, getsockname
  // reads it back, and closing the socket leaves connections to it refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order, hence ntohs.
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rpc";

  auto refused =
      newTransport(base + "?key=secret")->getTask(Context::background(), {}, GetTaskRequest{.id = "t"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), http::errConnectionRefused()));
  EXPECT_EQ(refused.error().message().rfind("failed to send HTTP request: Post \"" + base + "\": ", 0), 0u)
      << refused.error().message();
  // The prefix check above covers only the start, so this searches the whole message, including
  // the underlying cause.
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos);

  // The unsupported scheme fails while the request is being built, so no server is needed, and the
  // message shows the URL cut before the "?".
  auto bad =
      newTransport("ftp://host/x?key=secret")->getTask(Context::background(), {}, GetTaskRequest{.id = "t"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to create HTTP request: parse \"ftp://host/x\": ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace kivo::protocol::jsonrpc
