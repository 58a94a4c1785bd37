#include "protocol/rest/rest.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "base/log.hpp"
#include "base/time.hpp"
#include "protocol/http/test_server.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::rest {
namespace {

using namespace model;
using kivo::testing::Gate;
using kivo::testing::RawServer;
using kivo::testing::TestServer;

// One request as the agent saw it: the raw request target keeps the escaping of the path and query.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// An agent that takes every method on every path, records the request and answers as the test says.
struct Agent {
  TestServer server;
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<void(const httplib::Request&, httplib::Response&)> answer;

  Agent() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        seen.push_back(Seen{req.method, req.target, req.body, req.headers});
      }
      answer(req, res);
    };
    server.svr.Get(".*", handle);
    server.svr.Post(".*", handle);
    server.svr.Delete(".*", handle);
    server.start();
  }
  // The transport for the base URL <server>/api.
  client::TransportPtr transport() { return newTransport(*parseUrl(server.url("/api"))); }
  Seen last() {
    std::lock_guard lk(mu);
    return seen.back();
  }
};

std::function<void(const httplib::Request&, httplib::Response&)> jsonIs(const Json& body, int status = 200) {
  return [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
}

std::function<void(const httplib::Request&, httplib::Response&)> answerWith(int status,
                                                                            std::string contentType,
                                                                            std::string body) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("WWW-Authenticate", "Bearer realm=\"agent\"");
    res.set_content(body, contentType.c_str());
  };
}

std::vector<std::string> drain(Stream<Event> s) {
  std::vector<std::string> out;
  for (auto& item : s)
    out.push_back(item ? std::string(typeName(*item)) : "error: " + item.error().message());
  return out;
}

const Json kTask = {{"id", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}};
const Json kPush = {{"taskId", "t1"}, {"id", "p1"}, {"url", "http://hook.test/"}};
const Json kStatus = {{"taskId", "t1"}, {"contextId", "c1"}, {"status", {{"state", "TASK_STATE_WORKING"}}}};

// ---- requests -----------------------------------------------------------------------------------

TEST(RestRequests, EveryOperationSendsItsMethodPathQueryAndBody) {
  Agent agent;
  auto t = agent.transport();
  ServiceParams params{{"a2a-version", {"1.0"}}, {"x-custom", {"one", "two"}}};
  Context ctx = Context::background();
  auto after = parseRFC3339("2024-01-02T03:04:05.678Z");
  ASSERT_TRUE(after);
  Message msg;
  msg.messageId = "m1";
  msg.role = kRoleUser;
  msg.parts = List<Part>(std::vector<Part>{textPart("hi")});

  struct Case {
    const char* name;
    Json answer;
    std::function<Error()> call;
    std::string method;
    std::string target;
    Json body;  // null: no body at all
  };
  auto check = [](bool ok) { return ok ? Error() : Error::msg("unexpected result"); };
  std::vector<Case> cases = {
      {"send",
       {{"task", kTask}},
       [&] {
         return t->sendMessage(ctx, params, SendMessageRequest{.tenant = "t 1", .message = msg}).error();
       },
       "POST",
       "/api/t%201/message:send",
       {{"tenant", "t 1"},
        {"message", {{"messageId", "m1"}, {"role", "ROLE_USER"}, {"parts", {{{"text", "hi"}}}}}}}},
      {"get with tenant, escaped id and history", kTask,
       [&] {
         auto r = t->getTask(ctx, params, GetTaskRequest{.tenant = "t1", .id = "a/b", .historyLength = 5});
         return r ? check(r->id == "t1") : r.error();
       },
       "GET", "/api/t1/tasks/a%2Fb?historyLength=5", nullptr},
      {"get with a history length of zero", kTask,
       [&] { return t->getTask(ctx, params, GetTaskRequest{.id = "t1", .historyLength = 0}).error(); }, "GET",
       "/api/tasks/t1?historyLength=0", nullptr},
      {"list with every filter, keys sorted",
       {{"tasks", Json::array({kTask})}, {"totalSize", 1}, {"pageSize", 10}, {"nextPageToken", "n"}},
       [&] {
         auto r = t->listTasks(ctx, params,
                               ListTasksRequest{.contextId = "c 1&x",
                                                .status = kTaskStateWorking,
                                                .pageSize = 10,
                                                .pageToken = "tok/en",
                                                .historyLength = 0,
                                                .statusTimestampAfter = *after,
                                                .includeArtifacts = true});
         return r ? check(r->tasks.size() == 1 && r->nextPageToken == "n") : r.error();
       },
       "GET",
       "/api/tasks?contextId=c+1%26x&historyLength=0&includeArtifacts=true&pageSize=10&pageToken=tok%2Fen"
       "&status=TASK_STATE_WORKING&statusTimestampAfter=2024-01-02T03%3A04%3A05.678Z",
       nullptr},
      {"list with nothing set sends no query",
       {{"tasks", Json::array()}, {"totalSize", 0}, {"pageSize", 0}, {"nextPageToken", ""}},
       [&] { return t->listTasks(ctx, params, ListTasksRequest{.includeArtifacts = false}).error(); },
       "GET",
       "/api/tasks",
       nullptr},
      {"cancel without metadata has no body", kTask,
       [&] { return t->cancelTask(ctx, params, CancelTaskRequest{.id = "t1"}).error(); }, "POST",
       "/api/tasks/t1:cancel", nullptr},
      {"cancel with metadata",
       kTask,
       [&] {
         return t
             ->cancelTask(ctx, params,
                          CancelTaskRequest{.tenant = "t1", .id = "t1", .metadata = {{"why", "done"}}})
             .error();
       },
       "POST",
       "/api/t1/tasks/t1:cancel",
       {{"metadata", {{"why", "done"}}}}},
      {"create push config",
       kPush,
       [&] {
         auto r =
             t->createTaskPushConfig(ctx, params, PushConfig{.taskId = "t/1", .url = "http://hook.test/"});
         return r ? check(r->id == "p1") : r.error();
       },
       "POST",
       "/api/tasks/t%2F1/pushNotificationConfigs",
       {{"taskId", "t/1"}, {"url", "http://hook.test/"}}},
      {"get push config", kPush,
       [&] {
         return t->getTaskPushConfig(ctx, params, GetTaskPushConfigRequest{.taskId = "t1", .id = "p?1"})
             .error();
       },
       "GET", "/api/tasks/t1/pushNotificationConfigs/p%3F1", nullptr},
      {"list push configs pages through the query",
       {{"configs", Json::array({kPush, kPush})}},
       [&] {
         auto r = t->listTaskPushConfigs(
             ctx, params, ListTaskPushConfigRequest{.taskId = "t1", .pageSize = 2, .pageToken = "next"});
         return r ? check(r->size() == 2 && (*r)[0].id == "p1") : r.error();
       },
       "GET",
       "/api/tasks/t1/pushNotificationConfigs?pageSize=2&pageToken=next",
       nullptr},
      {"list push configs without paging",
       {{"configs", Json::array()}},
       [&] { return t->listTaskPushConfigs(ctx, params, ListTaskPushConfigRequest{.taskId = "t1"}).error(); },
       "GET",
       "/api/tasks/t1/pushNotificationConfigs",
       nullptr},
      {"delete push config ignores the body", "anything at all",
       [&] {
         return t->deleteTaskPushConfig(
             ctx, params, DeleteTaskPushConfigRequest{.tenant = "x", .taskId = "t1", .id = "p1"});
       },
       "DELETE", "/api/x/tasks/t1/pushNotificationConfigs/p1", nullptr},
      {"extended card",
       {{"name", "secret agent"}, {"supportedInterfaces", Json::array()}},
       [&] {
         auto r = t->getExtendedAgentCard(ctx, params, GetExtendedAgentCardRequest{.tenant = "t1"});
         return r ? check(r->name == "secret agent") : r.error();
       },
       "GET",
       "/api/t1/extendedAgentCard",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = jsonIs(c.answer);
    Error e = c.call();
    EXPECT_FALSE(e) << e.message();
    Seen s = agent.last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.header("Accept"), "application/a2a+json, application/json");
    EXPECT_EQ(s.header("A2a-Version"), "1.0");
    if (c.body.is_null()) {
      EXPECT_EQ(s.body, "");
      EXPECT_EQ(s.header("Content-Type"), "<absent>");
    } else {
      EXPECT_EQ(Json::parse(s.body), c.body);
      EXPECT_EQ(s.header("Content-Type"), "application/json");
    }
    // Every value of a service parameter is a header of its own.
    auto range = s.headers.equal_range("X-Custom");
    std::vector<std::string> values;
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
  }
}

TEST(RestRequests, BasePathsAreJoinedAndCleaned) {
  struct Case {
    std::string base;  // appended to the server's origin
    std::string tenant;
    std::string want;
  };
  for (const Case& c :
       {Case{"", "", "/tasks/t1"}, Case{"/", "", "/tasks/t1"}, Case{"/api/", "", "/api/tasks/t1"},
        Case{"//api//v1/", "t", "/api/v1/t/tasks/t1"}, Case{"/api/./v1/../v2", "", "/api/v2/tasks/t1"},
        Case{"/api?key=1", "", "/api/tasks/t1"}, Case{"/a%2Fb", "", "/a%2Fb/tasks/t1"}}) {
    SCOPED_TRACE(c.base);
    Url base = *parseUrl("http://127.0.0.1:9" + c.base);
    Call call;
    call.path = "/tasks/t1";
    call.tenant = c.tenant;
    auto url = requestUrl(base, call);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "http://127.0.0.1:9" + c.want);
  }
}

TEST(RestRequests, FailuresBeforeAnswerHideTheQuery) {
  // Nothing listens on this port once the server is gone.
  std::string url;
  {
    TestServer gone;
    gone.start();
    url = gone.url("/api");
  }
  auto t = newTransport(*parseUrl(url));
  auto r = t->listTasks(Context::background(), {}, ListTasksRequest{.pageToken = "secret-token"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to send HTTP request: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret-token"), std::string::npos) << r.error().message();

  auto bad = newTransport(*parseUrl("ftp://127.0.0.1/api"));
  auto r2 = bad->getTask(Context::background(), {}, GetTaskRequest{.id = "t1", .historyLength = 1});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message().rfind("failed to create HTTP request: ", 0), 0u) << r2.error().message();
  EXPECT_EQ(r2.error().message().find("historyLength"), std::string::npos) << r2.error().message();
}

// ---- unary answers ------------------------------------------------------------------------------

TEST(RestUnary, SendMessageResultMustBeATaskOrAMessage) {
  Agent agent;
  auto t = agent.transport();
  struct Case {
    Json answer;
    std::string want;  // "Task", "Message", or the start of the error
  };
  for (const Case& c : {
           Case{{{"task", kTask}}, "Task"},
           Case{{{"message", {{"messageId", "m"}, {"role", "ROLE_AGENT"}, {"parts", Json::array()}}}},
                "Message"},
           Case{{{"statusUpdate", kStatus}},
                "result violates A2A spec - expected Task or Message, got TaskStatusUpdateEvent: {"},
           Case{{{"other", 1}}, "result violates A2A spec - could not determine type: unknown event type"},
       }) {
    agent.answer = jsonIs(c.answer);
    auto r = t->sendMessage(Context::background(), {}, SendMessageRequest{});
    if (r) {
      EXPECT_EQ(std::holds_alternative<Task>(*r) ? "Task" : "Message", c.want);
    } else {
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
    }
  }
}

TEST(RestUnary, OnlyWhitespaceMayFollowTheValue) {
  Agent agent;
  auto t = agent.transport();
  struct Case {
    std::string body;
    std::string want;  // "" for success, else the start of the error
  };
  std::string task = kTask.dump();
  for (const Case& c :
       {Case{task + " \r\n\t", ""},
        Case{task + " {\"again\":true}", "failed to decode response: unexpected data after JSON value"},
        Case{task + "x", "failed to decode response: unexpected data after JSON value"},
        Case{"{\"id\":", "failed to decode response: "}, Case{"", "failed to decode response: "},
        Case{R"({"id":5})", "failed to decode response: "}}) {
    SCOPED_TRACE(c.body);
    agent.answer = answerWith(200, "application/json", c.body);
    auto r = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    }
  }
}

// ---- errors -------------------------------------------------------------------------------------

Json errorBody(int code, const std::string& message, Json details) {
  return {{"error", {{"code", code}, {"status", "SOME_STATUS"}, {"message", message}, {"details", details}}}};
}

Json errorInfo(const std::string& reason, const std::string& domain, Json metadata = nullptr) {
  Json d = {{"@type", std::string(kErrorInfoTypeUrl)}, {"reason", reason}, {"domain", domain}};
  if (!metadata.is_null()) d["metadata"] = metadata;
  return d;
}

TEST(RestErrors, ErrorBodiesBecomeProtocolErrors) {
  Agent agent;
  auto t = agent.transport();
  Json badRequest = {{"@type", "type.googleapis.com/google.rpc.BadRequest"}, {"field", "id"}};
  Json other = {{"@type", "type.googleapis.com/example.Other"}, {"n", 1}};
  agent.answer =
      jsonIs(errorBody(400, "no task t1",
                       {badRequest,
                        errorInfo("TASK_NOT_FOUND", std::string(kProtocolErrorDomain), {{"task", "t1"}}),
                        "not an object",
                        {{"@type", 7}},
                        other}),
             400);
  auto r = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kTaskNotFound));
  EXPECT_EQ(r.error().message(), "no task t1");
  const ProtocolError* pe = as<ProtocolError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->details, (Metadata{{"field", "id"}}));
  ASSERT_EQ(pe->typedDetails.size(), 3u);  // the two readable details, then our own ErrorInfo
  EXPECT_EQ(pe->typedDetails[0].typeUrl, "type.googleapis.com/google.rpc.BadRequest");
  EXPECT_EQ(pe->typedDetails[1].typeUrl, "type.googleapis.com/example.Other");
  Typed info = pe->errorInfo();
  EXPECT_EQ(info.value["reason"], "TASK_NOT_FOUND");
  EXPECT_EQ(info.value["metadata"], (Json{{"task", "t1"}}));
  EXPECT_EQ(pe->serviceParams.get("content-type"), (ServiceParams::Values{"application/json"}));

  // Without a usable ErrorInfo the kind follows the object's code.
  struct Case {
    const char* name;
    Json body;
    const Error* want;
  };
  for (const Case& c : {
           Case{"another domain", errorBody(400, "x", {errorInfo("TASK_NOT_FOUND", "other.example")}),
                &kInternalError},
           Case{"an unknown reason",
                errorBody(404, "x", {errorInfo("NO_SUCH_REASON", std::string(kProtocolErrorDomain))}),
                &kMethodNotFound},
           Case{"an ErrorInfo with bad metadata",
                errorBody(403, "x",
                          {errorInfo("TASK_NOT_FOUND", std::string(kProtocolErrorDomain), {{"n", 1}})}),
                &kUnauthorized},
           Case{"401", errorBody(401, "x", Json::array()), &kUnauthenticated},
           Case{"405", errorBody(405, "x", Json::array()), &kMethodNotFound},
           Case{"501", errorBody(501, "x", Json::array()), &kMethodNotFound},
           Case{"500", errorBody(500, "x", Json::array()), &kInternalError},
           Case{"no details at all", Json{{"error", {{"code", 409}, {"message", "x"}}}}, &kInternalError},
       }) {
    SCOPED_TRACE(c.name);
    agent.answer = jsonIs(c.body, 400);
    auto e = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
    ASSERT_FALSE(e);
    EXPECT_TRUE(is(e.error(), *c.want)) << e.error().message();
    EXPECT_EQ(e.error().message(), "x");
  }
}

TEST(RestErrors, FailedStatusesWithoutAnErrorBody) {
  Agent agent;
  auto t = agent.transport();
  std::string longPage(5000, 'a');
  std::string euro = "\xE2\x82\xAC";  // a three-byte character across the 4096-byte cut
  std::string unevenPage = std::string(4095, 'b') + euro + "tail";
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    const Error* want;
    std::string wantMessage;
  };
  std::vector<Case> cases = {
      {"an HTML page", 404, "text/html", "  <html>not here</html>\n", &kMethodNotFound,
       "unexpected HTTP status 404: <html>not here</html>"},
      {"unauthenticated", 401, "text/plain", "", &kUnauthenticated, "unexpected HTTP status 401"},
      {"forbidden", 403, "text/plain", "no", &kUnauthorized, "unexpected HTTP status 403: no"},
      {"method not allowed", 405, "text/plain", "", &kMethodNotFound, "unexpected HTTP status 405"},
      {"not implemented", 501, "text/plain", "", &kMethodNotFound, "unexpected HTTP status 501"},
      {"other statuses", 503, "text/plain", "busy", &kServerError, "unexpected HTTP status 503: busy"},
      {"JSON without an error member", 502, "application/json", R"({"message":"x"})", &kServerError,
       R"(unexpected HTTP status 502: {"message":"x"})"},
      {"an error member of the wrong shape", 500, "application/json", R"({"error":"boom"})", &kServerError,
       R"(unexpected HTTP status 500: {"error":"boom"})"},
      {"an error object in another media type", 500, "text/plain", errorBody(500, "x", Json::array()).dump(),
       &kServerError, "unexpected HTTP status 500: " + errorBody(500, "x", Json::array()).dump()},
      {"only invalid bytes and spaces", 500, "text/plain", " \xff\xfe \n", &kServerError,
       "unexpected HTTP status 500"},
      {"invalid bytes are dropped", 500, "text/plain", "bad\xff byte", &kServerError,
       "unexpected HTTP status 500: bad byte"},
      {"a long page is cut", 500, "text/html", longPage, &kServerError,
       "unexpected HTTP status 500: " + std::string(4096, 'a') + "..."},
      {"the cut keeps whole characters", 500, "text/html", unevenPage, &kServerError,
       "unexpected HTTP status 500: " + std::string(4095, 'b') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = answerWith(c.status, c.contentType, c.body);
    Error unary = t->deleteTaskPushConfig(Context::background(), {},
                                          DeleteTaskPushConfigRequest{.taskId = "t", .id = "p"});
    std::vector<Result<Event>> streamed;
    for (auto& item : t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"}))
      streamed.push_back(item);
    ASSERT_EQ(streamed.size(), 1u);
    for (const Error& e : {unary, streamed[0].error()}) {
      EXPECT_TRUE(is(e, *c.want)) << e.message();
      EXPECT_EQ(e.message(), c.wantMessage);
      ASSERT_NE(as<ProtocolError>(e), nullptr);
      EXPECT_EQ(as<ProtocolError>(e)->serviceParams.get("www-authenticate"),
                (ServiceParams::Values{"Bearer realm=\"agent\""}));
    }
  }
}

// 201 Created for a POST and 204 No Content for a DELETE mean the change was made; any other
// success status, and any status but 200 on a stream, is still an error.
TEST(RestErrors, CreatedAndNoContentCountOnlyForTheirMethods) {
  Agent agent;
  auto t = agent.transport();
  agent.answer = answerWith(204, "application/json", "");
  EXPECT_FALSE(t->deleteTaskPushConfig(Context::background(), {},
                                       DeleteTaskPushConfigRequest{.taskId = "t", .id = "p"}));
  auto got = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unexpected HTTP status 204");

  agent.answer = answerWith(201, "application/json", R"({"taskId":"t","id":"p","url":"https://hook.test/"})");
  auto created = t->createTaskPushConfig(
      Context::background(), {}, PushConfig{.taskId = "t", .id = "p", .url = "https://hook.test/"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->id, "p");
  std::vector<Result<Event>> streamed;
  for (auto& item : t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"}))
    streamed.push_back(item);
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_TRUE(is(streamed[0].error(), kServerError));
}

TEST(RestErrors, ErrorBodyFollowedByOtherDataIsAParseError) {
  Agent agent;
  auto t = agent.transport();
  std::string body = errorBody(404, "gone", Json::array()).dump() + "\n{\"more\":1}";
  agent.answer = answerWith(404, "application/a2a+json; charset=utf-8", body);
  auto r = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kParseError));
  EXPECT_FALSE(is(r.error(), kMethodNotFound));
  EXPECT_EQ(
      r.error().message().rfind("failed to decode error response: unexpected data after JSON value: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - 13), ": parse error");
  ASSERT_NE(as<ProtocolError>(r.error()), nullptr);
  EXPECT_FALSE(as<ProtocolError>(r.error())->serviceParams.get("www-authenticate").empty());

  // The same body in the a2a media type without the trailing value is an ordinary error body.
  agent.answer = answerWith(404, "application/a2a+json", errorBody(404, "gone", Json::array()).dump());
  auto ok = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  EXPECT_TRUE(is(ok.error(), kMethodNotFound));
  EXPECT_EQ(ok.error().message(), "gone");
}

TEST(RestErrors, ErrorBodiesAreReadToOneMebibyteAndReadFailuresAreReported) {
  // A JSON error body larger than the limit is cut, no longer decodes, and becomes a plain status error.
  Agent agent;
  auto t = agent.transport();
  Json huge = errorBody(404, std::string(httpbinding::kMaxErrorBody, 'x'), Json::array());
  agent.answer = jsonIs(huge, 404);
  auto r = t->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kMethodNotFound));
  EXPECT_EQ(r.error().message().rfind("unexpected HTTP status 404: {\"error\"", 0), 0u);
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - 3), "...");

  // The agent promises more than it sends and hangs up: the excerpt is kept and the failure appended.
  RawServer cut([](int fd) {
    RawServer::readHead(fd);
    RawServer::writeAll(fd,
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: "
                        "100\r\n\r\npartial");
  });
  auto r2 = newTransport(*parseUrl(cut.url("/api")))
                ->getTask(Context::background(), {}, GetTaskRequest{.id = "t1"});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), kServerError));
  EXPECT_EQ(
      r2.error().message().rfind("unexpected HTTP status 500: partial (failed to read response body: ", 0),
      0u)
      << r2.error().message();
}

// ---- streams ------------------------------------------------------------------------------------

std::string event(const Json& item) {
  return "data: " + item.dump() + "\n\n";
}

TEST(RestStreaming, StreamItems) {
  Agent agent;
  auto t = agent.transport();
  Json artifact = {{"taskId", "t1"},
                   {"contextId", "c1"},
                   {"artifact", {{"artifactId", "a1"}, {"parts", {{{"text", "x"}}}}}}};
  Json message = {{"messageId", "m"}, {"role", "ROLE_AGENT"}, {"parts", Json::array()}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"events in order",
       event({{"task", kTask}}) + event({{"statusUpdate", kStatus}}) + event({{"artifactUpdate", artifact}}) +
           event({{"message", message}}),
       {"Task", "TaskStatusUpdateEvent", "TaskArtifactUpdateEvent", "Message"}},
      {"an error item ends the stream",
       event({{"task", kTask}}) + event(errorBody(404, "lost", Json::array())) + event({{"task", kTask}}),
       {"Task", "error: lost"}},
      {"an event and an error in one item",
       event({{"task", kTask}, {"error", {{"code", 500}, {"message", "x"}}}}),
       {"error: expected exactly one stream response type, got 2"}},
      {"two events in one item",
       event({{"task", kTask}, {"statusUpdate", kStatus}, {"message", nullptr}}),
       {"error: expected exactly one stream response type, got 2"}},
      {"unknown members are skipped",
       event({{"futureEvent", {{"x", 1}}}, {"task", nullptr}}) + event({{"task", kTask}}),
       {"Task"}},
      {"an item holding only nulls ends the stream",
       event({{"task", nullptr}, {"error", nullptr}}) + event({{"task", kTask}}),
       {"error: stream response has no payload"}},
      {"an empty object", event(Json::object()), {"error: stream response has no payload"}},
      {"a last event without its blank line", "data: " + Json{{"task", kTask}}.dump(), {"Task"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = answerWith(200, "text/event-stream", c.body);
    EXPECT_EQ(drain(t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"})),
              c.want);
  }
  Seen s = agent.last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/tasks/t1:subscribe");
  EXPECT_EQ(s.header("Accept"), "text/event-stream, application/json");
  EXPECT_EQ(s.header("Content-Type"), "<absent>");

  for (const std::string& bad : {std::string("data: {not json\n\n"), std::string("data: [1]\n\n"),
                                 event({{"task", 5}}), event({{"error", "text"}, {"x", 1}})}) {
    SCOPED_TRACE(bad);
    agent.answer = answerWith(200, "text/event-stream", bad);
    auto got = drain(t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("error: failed to unmarshal stream response: ", 0), 0u) << got[0];
  }
}

TEST(RestStreaming, ErrorItemsCarryTheResponseHeadersAndUnknownItemsAreLogged) {
  Agent agent;
  auto t = agent.transport();
  agent.answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Request-Id", "r-1");
    res.set_content(
        event({{"zeta", 1}, {"alpha", true}}) +
            event(errorBody(400, "stop",
                            {errorInfo("TASK_NOT_CANCELABLE", std::string(kProtocolErrorDomain))})),
        "text/event-stream");
  };
  std::ostringstream logs;
  Context ctx =
      log::withLogger(Context::background(), log::Logger(log::textHandler(logs, log::Level::Debug)));
  SendMessageRequest req;
  req.tenant = "t1";
  req.message.messageId = "m1";
  std::vector<Result<Event>> items;
  for (auto& item : t->sendStreamingMessage(ctx, {}, req)) items.push_back(item);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(is(items[0].error(), kTaskNotCancelable));
  ASSERT_NE(as<ProtocolError>(items[0].error()), nullptr);
  EXPECT_EQ(as<ProtocolError>(items[0].error())->serviceParams.get("x-request-id"),
            (ServiceParams::Values{"r-1"}));
  EXPECT_NE(logs.str().find("skipping unknown REST stream response"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("[alpha zeta]"), std::string::npos) << logs.str();

  Seen s = agent.last();
  EXPECT_EQ(s.target, "/api/t1/message:stream");
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("Accept"), "text/event-stream, application/json");
  EXPECT_EQ(Json::parse(s.body)["message"]["messageId"], "m1");
}

TEST(RestStreaming, TheContentTypeIsNotChecked) {
  // No Content-Type at all, or a JSON one: the body is still read as an event stream.
  RawServer bare([](int fd) {
    RawServer::readHead(fd);
    std::string body = event({{"task", kTask}});
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  });
  EXPECT_EQ(drain(newTransport(*parseUrl(bare.url()))
                      ->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t"})),
            std::vector<std::string>{"Task"});
  Agent agent;
  agent.answer = answerWith(200, "application/json", event({{"task", kTask}}));
  EXPECT_EQ(
      drain(agent.transport()->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t"})),
      std::vector<std::string>{"Task"});
}

TEST(RestStreaming, EventsArriveOneAtATimeAndStoppingEndsTheRequest) {
  TestServer s;
  Gate first, hungUp;
  s.svr.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [&, sent](size_t, httplib::DataSink& sink) {
      if (*sent == 1 && !first.wait()) return false;
      std::string ev = event({{"statusUpdate", kStatus}});
      // Keep writing until the client has gone; a failed write means the connection was closed.
      if (!sink.write(ev.data(), ev.size())) {
        hungUp.open();
        return false;
      }
      ++*sent;
      if (*sent > 1000) return false;
      return true;
    });
  });
  s.start();
  auto t = newTransport(*parseUrl(s.url()));
  {
    auto events = t->subscribeToTask(Context::background(), {}, SubscribeToTaskRequest{.id = "t1"});
    auto item = events.next();
    ASSERT_TRUE(item && *item) << (item ? item->error().message() : "no item");
    first.open();
  }  // the consumer stops here
  EXPECT_TRUE(hungUp.wait()) << "the request went on after the consumer stopped";
}

// ---- the factory --------------------------------------------------------------------------------

TEST(RestFactory, RegisteredUnderHttpJsonWithTheInterfaceTenant) {
  Agent agent;
  agent.answer = jsonIs(kTask);
  AgentInterface iface{.url = agent.server.url("/api/"),
                       .protocolBinding = "HTTP+JSON",
                       .tenant = "from-card",
                       .protocolVersion = "1.0"};
  auto c = client::newFromEndpoints(Context::background(), {iface},
                                    {client::withoutDefaultTransports(), withRestTransport()});
  ASSERT_TRUE(c) << c.error().message();
  auto task = c->getTask(Context::background(), GetTaskRequest{.id = "t1"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(agent.last().target, "/api/from-card/tasks/t1");
  EXPECT_EQ(agent.last().header("A2a-Version"), "1.0");

  // Linking the binding makes it a default transport.
  auto viaDefault = client::newFromEndpoints(Context::background(), {iface});
  ASSERT_TRUE(viaDefault) << viaDefault.error().message();

  iface.url = "http://[::1";
  auto bad = client::newFromEndpoints(Context::background(), {iface},
                                      {client::withoutDefaultTransports(), withRestTransport()});
  ASSERT_FALSE(bad);
  EXPECT_NE(
      bad.error().message().find("failed to parse endpoint URL: parse \"http://[::1\": missing ']' in host"),
      std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace kivo::protocol::rest
