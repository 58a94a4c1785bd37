// kivo-testagent seen from the wire: what it serves and how it answers on each binding. The kivo
// integration tests lean on these behaviours, so a change here shows up before it breaks them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testagent/agent_process.hpp"

namespace {

using json = nlohmann::json;
using kivo::testing::AgentProcess;

// One answer as the client saw it. The body holds whatever arrived, even when the connection
// broke, so complete has to be checked before a short body is taken for the full answer.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  httplib::Headers headers;
  bool complete = true;  // false: the connection ended before the response did

  // Throws when the body is not JSON, which fails the test that asked; do not use it on an event
  // stream or an HTML error page.
  json parsed() const { return json::parse(body); }
  // The data of each server-sent event in the body.
  std::vector<json> events() const {
    // Expects each event to be one "data: " line closed by an empty line. For "data: {}\n\n" pos
    // is 0 and end is 8, so the 2 characters from position 6 are parsed. An event without its
    // closing empty line is left out, so a stream that was cut yields only whole events.
    std::vector<json> out;
    size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
      size_t end = body.find("\n\n", pos);
      if (end == std::string::npos) break;
      out.push_back(json::parse(body.substr(pos + 6, end - pos - 6)));
      pos = end;
    }
    return out;
  }
  // httplib compares header names without regard to case, so any spelling finds the header. A
  // missing header and an empty one both give "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A blocking client: a call returns when the whole response, event streams included, has ended. A
// test that must act while a stream is open therefore needs a second Client on another thread.
class Client {
 public:
  explicit Client(const AgentProcess& agent) : http_("127.0.0.1", agent.port()) {
    // The limit applies to waiting for data, so a stream may last longer than 30 seconds in total
    // as long as something arrives.
    http_.set_read_timeout(30, 0);
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             httplib::Headers headers = {}, const std::string& contentType = "application/json") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // Calls name the protocol version, as kivo does; a test that wants otherwise sets "A2A-Version"
    // itself (an empty value leaves the header out).
    if (headers.find("A2A-Version") == headers.end()) headers.emplace("A2A-Version", "1.0");
    // The line above guarantees an entry, so the result of find can be dereferenced without a
    // check.
    if (headers.find("A2A-Version")->second.empty()) headers.erase("A2A-Version");
    req.headers = std::move(headers);
    // A request without a body gets no Content-Type either, so calls such as a bare ":cancel"
    // reach the agent with neither.
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", contentType);
    }
    Reply r;
    // Collecting the pieces as they arrive keeps what came before a broken connection. Returning
    // true asks for the rest.
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      r.body.append(data, len);
      return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    // False means that no full response was received; the status and headers copied below are then
    // only what had been read so far.
    r.complete = http_.send(req, res, err);
    r.status = res.status;
    r.headers = res.headers;
    r.contentType = res.get_header_value("Content-Type");
    return r;
  }

  Reply get(const std::string& path, httplib::Headers h = {}) { return send("GET", path, "", std::move(h)); }
  Reply post(const std::string& path, const json& body, httplib::Headers h = {}) {
    return send("POST", path, body.dump(), std::move(h));
  }

  // One JSON-RPC call; the reply's body is the response envelope (or an event stream).
  Reply rpc(const std::string& method, const json& params, httplib::Headers h = {}) {
    // The id is the same for all calls made here, and the streaming test checks that the agent
    // repeats "req-1" in each event.
    return post("/jsonrpc", json{{"jsonrpc", "2.0"}, {"id", "req-1"}, {"method", method}, {"params", params}},
                std::move(h));
  }

 private:
  httplib::Client http_;
};

// The message id is "m-" plus the first word: "task write a poem" gives "m-task", and a text
// without a space is used whole. Two messages with the same first word therefore share an id. The
// task id is added only when there is one, so a new message does not carry an empty field.
json userMessage(const std::string& text, const std::string& taskId = "") {
  json m{{"messageId", "m-" + text.substr(0, text.find(' '))},
         {"role", "ROLE_USER"},
         {"parts", {{{"text", text}}}}};
  if (!taskId.empty()) m["taskId"] = taskId;
  return m;
}

// A null configuration leaves the key out altogether, so the agent's own defaults are what the
// plain calls exercise.
json sendParams(const std::string& text, json configuration = nullptr) {
  json p{{"message", userMessage(text)}};
  if (!configuration.is_null()) p["configuration"] = configuration;
  return p;
}

// Joins the text of the parts in order and passes over parts without text, so an artifact
// delivered in several chunks can be compared as one string.
std::string textOf(const json& parts) {
  std::string s;
  for (const auto& p : parts)
    if (p.contains("text")) s += p["text"].get<std::string>();
  return s;
}

// Names an event by its first key, which works because a stream event is an object with a single
// member such as "task" or "statusUpdate". For JSON-RPC the "result" must be passed, not the
// envelope, and the object must not be empty.
std::string eventKind(const json& ev) {
  return ev.begin().key();
}

// A step delay of 5 ms keeps the multi-step tasks short; the length of "slow N" is still counted
// in seconds.
const std::vector<std::string> kFast{"--step-delay", "5"};

TEST(TestAgentCard, ServesTheCardInBothGenerations) {
  AgentProcess agent(kFast);
  Client c(agent);
  json card = c.get("/.well-known/agent-card.json").parsed();
  // Without --bindings the card lists JSON-RPC first and REST second, and no gRPC interface.
  ASSERT_EQ(card["supportedInterfaces"].size(), 2u);
  // The extra parentheses around the expected value keep the preprocessor from splitting the
  // braces at their commas.
  EXPECT_EQ(card["supportedInterfaces"][0],
            (json{{"url", agent.jsonrpcUrl()}, {"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}}));
  EXPECT_EQ(card["supportedInterfaces"][1]["url"], agent.restUrl());
  EXPECT_EQ(card["supportedInterfaces"][1]["protocolBinding"], "HTTP+JSON");
  // Equality of the whole object also shows that no extended card is announced when neither a
  // token nor --extended-card is given.
  EXPECT_EQ(card["capabilities"], (json{{"pushNotifications", true}, {"streaming", true}}));
  EXPECT_FALSE(card.contains("securitySchemes"));
  EXPECT_GE(card["skills"].size(), 8u);

  json old = json::parse(c.get("/.well-known/agent-card.json?version=0.3").body);
  EXPECT_EQ(old["protocolVersion"], "0.3.0");
  EXPECT_EQ(old["url"], agent.origin() + "/v03/jsonrpc");
  EXPECT_EQ(old["preferredTransport"], "JSONRPC");
  EXPECT_FALSE(old.contains("supportedInterfaces"));
  // An unknown generation is refused instead of being answered with the default card.
  EXPECT_EQ(c.get("/.well-known/agent-card.json?version=2.0").status, 404);
}

TEST(TestAgentCard, OptionsShapeTheCard) {
  // Each option changes one part of the card. --card-version only picks the generation served when
  // the address names none, so the request with ?version=1.0 below still gets the newer form.
  AgentProcess agent(
      {"--no-streaming", "--no-push", "--bindings", "rest", "--token", "tkn", "--card-version", "0.3"});
  Client c(agent);
  json old = c.get("/.well-known/agent-card.json").parsed();
  EXPECT_EQ(old["protocolVersion"], "0.3.0");
  EXPECT_EQ(old["securitySchemes"]["bearer"]["scheme"], "bearer");
  // A token alone is enough to make the agent announce its extended card, in both generations.
  EXPECT_EQ(old["supportsAuthenticatedExtendedCard"], true);

  json card = c.get("/.well-known/agent-card.json?version=1.0").parsed();
  ASSERT_EQ(card["supportedInterfaces"].size(), 1u);
  EXPECT_EQ(card["supportedInterfaces"][0]["protocolBinding"], "HTTP+JSON");
  EXPECT_EQ(card["capabilities"],
            (json{{"pushNotifications", false}, {"streaming", false}, {"extendedAgentCard", true}}));
  EXPECT_EQ(card["securitySchemes"]["bearer"]["httpAuthSecurityScheme"]["scheme"], "Bearer");
  EXPECT_EQ(card["securityRequirements"], json::parse(R"([{"schemes": {"bearer": {}}}])"));
}

TEST(TestAgentBehaviour, FirstWordChoosesTheAnswer) {
  AgentProcess agent(kFast);
  Client c(agent);
  // An empty output means that the text is not checked; an empty state goes with the message
  // answers, which have none.
  struct Case {
    std::string text;
    std::string kind;    // "message" or "task"
    std::string state;   // for tasks
    std::string output;  // message text, or the text of the first artifact
  };
  // "Input please" shows that the case of the first word does not matter. "hello" matches no known
  // word and gets the list of them plus the text received.
  const std::vector<Case> cases{
      {"echo hello there", "message", "", "hello there"},
      {"hello", "message", "",
       "I understand: echo, task, input, auth, fail, reject, file, slow N, cancelme. You said: hello"},
      {"task write a poem", "task", "TASK_STATE_COMPLETED", "Result for: write a poem. Done.\n"},
      {"Input please", "task", "TASK_STATE_INPUT_REQUIRED", ""},
      {"auth", "task", "TASK_STATE_AUTH_REQUIRED", ""},
      {"fail", "task", "TASK_STATE_FAILED", ""},
      {"reject", "task", "TASK_STATE_REJECTED", ""},
      {"slow 1", "task", "TASK_STATE_COMPLETED", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    json r = c.rpc("SendMessage", sendParams(tc.text)).parsed();
    // These two are assertions because indexing a missing key of the const value below would not
    // be valid.
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_TRUE(r["result"].contains(tc.kind)) << r.dump();
    const json& v = r["result"][tc.kind];
    if (tc.kind == "message") {
      EXPECT_EQ(v["role"], "ROLE_AGENT");
      EXPECT_FALSE(v["contextId"].get<std::string>().empty());
      EXPECT_EQ(textOf(v["parts"]), tc.output);
      continue;
    }
    EXPECT_EQ(v["status"]["state"], tc.state);
    EXPECT_EQ(v["history"][0]["messageId"], userMessage(tc.text)["messageId"]);
    // The message was sent without a task id, so the agent must have filled in the new task's id
    // before storing it in the history.
    EXPECT_EQ(v["history"][0]["taskId"], v["id"]);
    if (!tc.output.empty()) {
      EXPECT_EQ(textOf(v["artifacts"][0]["parts"]), tc.output);
    }
  }
}

TEST(TestAgentBehaviour, FileAnswersWithRawBytes) {
  AgentProcess agent(kFast);
  Client c(agent);
  // A blocking send returns the task once it has ended, so the artifact can be read from this
  // reply without asking again.
  json task = c.rpc("SendMessage", sendParams("file")).parsed()["result"]["task"];
  const json& parts = task["artifacts"][0]["parts"];
  // Both files are parts of one artifact and their order is fixed, which the indexes below depend
  // on.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (json{{"raw", "aGVsbG8gZnJvbSB0aGUga2l2byB0ZXN0IGFnZW50Cg=="},
                            {"filename", "hello.txt"},
                            {"mediaType", "text/plain"}}));
  EXPECT_EQ(parts[1]["filename"], "bytes.bin");
  EXPECT_EQ(parts[1]["raw"].get<std::string>().substr(0, 8), "AAECAwQF");  // bytes 0, 1, 2, ...
}

TEST(TestAgentBehaviour, SlowTaskReportsEachSecondAndCanBeFollowed) {
  AgentProcess agent(kFast);
  Client c(agent);
  // returnImmediately brings the reply back while the task is still submitted, which leaves about
  // two seconds to subscribe.
  json task =
      c.rpc("SendMessage", sendParams("slow 2", {{"returnImmediately", true}})).parsed()["result"]["task"];
  EXPECT_EQ(task["status"]["state"], "TASK_STATE_SUBMITTED");
  // The call blocks until the agent closes the stream at the end of the task, so the list of
  // events is complete afterwards.
  Reply sub = c.rpc("SubscribeToTask", {{"id", task["id"]}});
  auto events = sub.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(eventKind(events[0]["result"]), "task");
  // Only status updates that carry a message are steps; the snapshot of the task and updates
  // without text are passed over. The first step may have gone by before the subscription was in
  // place, so only the second and the final text are required.
  std::vector<std::string> steps;
  for (const auto& e : events)
    if (e["result"].contains("statusUpdate") && e["result"]["statusUpdate"]["status"].contains("message"))
      steps.push_back(textOf(e["result"]["statusUpdate"]["status"]["message"]["parts"]));
  EXPECT_EQ(steps.back(), "Finished after 2 seconds.");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Step 2 of 2."), steps.end());
}

TEST(TestAgentStreaming, TaskStreamsItsArtifactInChunksOnBothBindings) {
  AgentProcess agent(kFast);
  Client c(agent);
  for (const std::string binding : {"jsonrpc", "rest"}) {
    SCOPED_TRACE(binding);
    Reply r = binding == "jsonrpc" ? c.rpc("SendStreamingMessage", sendParams("task chunks"))
                                   : c.post("/rest/message:stream", sendParams("task chunks"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/event-stream");
    std::vector<json> events;
    for (const auto& e : r.events()) {
      // JSON-RPC wraps each event in a response envelope with the id of the call, while REST sends
      // the bare event. Unwrapping here lets the same expectations serve both.
      if (binding == "jsonrpc") {
        EXPECT_EQ(e["id"], "req-1");
        events.push_back(e["result"]);
      } else {
        events.push_back(e);
      }
    }
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(eventKind(e));
    // An assertion, because the checks below index the events by position: submitted task,
    // working, three chunks, completed.
    ASSERT_EQ(kinds, (std::vector<std::string>{"task", "statusUpdate", "artifactUpdate", "artifactUpdate",
                                               "artifactUpdate", "statusUpdate"}));
    EXPECT_EQ(events[0]["task"]["status"]["state"], "TASK_STATE_SUBMITTED");
    EXPECT_EQ(events[1]["statusUpdate"]["status"]["state"], "TASK_STATE_WORKING");
    // The first chunk opens the artifact and omits "append" instead of sending false; the later
    // ones extend the same artifact id, and the last is marked with lastChunk.
    EXPECT_FALSE(events[2]["artifactUpdate"].contains("append"));
    EXPECT_EQ(events[3]["artifactUpdate"]["append"], true);
    EXPECT_EQ(events[4]["artifactUpdate"]["lastChunk"], true);
    EXPECT_EQ(events[2]["artifactUpdate"]["artifact"]["artifactId"],
              events[4]["artifactUpdate"]["artifact"]["artifactId"]);
    EXPECT_EQ(events[5]["statusUpdate"]["status"]["state"], "TASK_STATE_COMPLETED");
    EXPECT_EQ(events[5]["statusUpdate"]["taskId"], events[0]["task"]["id"]);
  }
}

TEST(TestAgentStreaming, EchoStreamsOneMessage) {
  AgentProcess agent(kFast);
  Client c(agent);
  auto events = c.rpc("SendStreamingMessage", sendParams("echo once")).events();
  // A message answer creates no task, so the stream consists of that single message without status
  // updates.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(textOf(events[0]["result"]["message"]["parts"]), "once");
}

TEST(TestAgentTasks, InputRequiredContinuesWhenAnsweredOnTheTask) {
  AgentProcess agent(kFast);
  Client c(agent);
  json task = c.rpc("SendMessage", sendParams("input")).parsed()["result"]["task"];
  ASSERT_EQ(task["status"]["state"], "TASK_STATE_INPUT_REQUIRED");
  // The id is taken as a string now, since it goes into messages and is compared after the task
  // has changed.
  const std::string id = task["id"];

  // "blue" is not one of the agent's command words. Because the message names the waiting task,
  // its text is taken as the answer instead of choosing a new behaviour.
  json reply{{"message", userMessage("blue", id)}};
  json done = c.rpc("SendMessage", reply).parsed()["result"]["task"];
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["contextId"], task["contextId"]);
  EXPECT_EQ(done["status"]["state"], "TASK_STATE_COMPLETED");
  EXPECT_EQ(textOf(done["artifacts"][0]["parts"]), "Answer received: blue");

  struct Case {
    std::string name;
    json message;
    int code;
  };
  json wrongContext = userMessage("x", id);
  wrongContext["contextId"] = "another-context";
  // These run after the task has completed. "other context" names that same finished task yet
  // expects -32602 and not -32004, so the agent must check the context before it looks at the
  // state.
  const std::vector<Case> refused{
      {"finished task", userMessage("again", id), -32004},
      {"unknown task", userMessage("hello", "no-such-task"), -32001},
      {"other context", wrongContext, -32602},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    json r = c.rpc("SendMessage", {{"message", tc.message}}).parsed();
    EXPECT_EQ(r["error"]["code"], tc.code) << r.dump();
  }
}

TEST(TestAgentTasks, CancelEndsTheTaskAndItsSubscription) {
  AgentProcess agent(kFast);
  Client c(agent);
  json task =
      c.rpc("SendMessage", sendParams("cancelme", {{"returnImmediately", true}})).parsed()["result"]["task"];
  const std::string id = task["id"];

  // Written by the follower thread and read only after join, so it needs no lock.
  Reply sub;
  std::thread follower([&] {
    // The subscription occupies its client until the stream ends, so the thread uses its own and
    // leaves c free for polling and canceling.
    Client own(agent);
    sub = own.rpc("SubscribeToTask", {{"id", id}});
  });
  // The subscription is in place once the agent has recorded it.
  for (int i = 0; i < 500; ++i) {
    // The loop gives up after 500 rounds of 10 ms, about 5 seconds, and the cancel goes ahead
    // anyway; a missing subscription then shows in the checks of its events.
    if (c.get("/_testagent/requests").body.find("SubscribeToTask") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json cancelled = c.rpc("CancelTask", {{"id", id}}).parsed();
  // join returns because canceling the task closes the stream. An agent that left subscriptions
  // open would hold it up until the client's read timeout.
  follower.join();
  EXPECT_EQ(cancelled["result"]["status"]["state"], "TASK_STATE_CANCELED");
  auto events = sub.events();
  ASSERT_FALSE(events.empty());
  // A subscription starts with a snapshot of the task and ends with the update that closed it.
  EXPECT_EQ(events.front()["result"]["task"]["id"], id);
  EXPECT_EQ(events.back()["result"]["statusUpdate"]["status"]["state"], "TASK_STATE_CANCELED");

  // A finished task can be neither canceled nor followed, and the two refusals have different
  // codes: -32002 for the cancel, -32004 for the subscription.
  EXPECT_EQ(c.rpc("CancelTask", {{"id", id}}).parsed()["error"]["code"], -32002);
  EXPECT_EQ(c.rpc("SubscribeToTask", {{"id", id}}).parsed()["error"]["code"], -32004);
  // A history length of 0 removes the key from the task instead of returning an empty list.
  EXPECT_EQ(c.rpc("GetTask", {{"id", id}, {"historyLength", 0}}).parsed()["result"].contains("history"),
            false);
}

TEST(TestAgentTasks, ListFiltersAndPages) {
  AgentProcess agent(kFast);
  Client c(agent);
  json a = c.rpc("SendMessage", sendParams("task a")).parsed()["result"]["task"];
  json b = c.rpc("SendMessage", sendParams("fail")).parsed()["result"]["task"];
  // The third task joins the context of the first, so the context filter below has two matches and
  // the failed task is the one it must leave out.
  json m = userMessage("task c");
  m["contextId"] = a["contextId"];
  json same = c.rpc("SendMessage", {{"message", m}}).parsed()["result"]["task"];

  json all = c.rpc("ListTasks", json::object()).parsed()["result"];
  EXPECT_EQ(all["totalSize"], 3);
  EXPECT_EQ(all["tasks"][0]["id"], same["id"]);  // most recently updated first
  // Artifacts are left out of a list unless includeArtifacts asks for them.
  EXPECT_FALSE(all["tasks"][0].contains("artifacts"));
  // On the last page the token is present but empty.
  EXPECT_EQ(all["nextPageToken"], "");

  json failed = c.rpc("ListTasks", {{"status", "TASK_STATE_FAILED"}}).parsed()["result"];
  ASSERT_EQ(failed["tasks"].size(), 1u);
  EXPECT_EQ(failed["tasks"][0]["id"], b["id"]);

  json ctx = c.rpc("ListTasks", {{"contextId", a["contextId"]}, {"includeArtifacts", true}, {"pageSize", 1}})
                 .parsed()["result"];
  // totalSize counts all matches of the filter, here 2, although the page holds only one.
  EXPECT_EQ(ctx["totalSize"], 2);
  EXPECT_EQ(ctx["pageSize"], 1);
  EXPECT_TRUE(ctx["tasks"][0].contains("artifacts"));
  // The next page repeats the context filter and the page size along with the token. The newer
  // task was on the first page, so this one must hold the older.
  json page2 = c.rpc("ListTasks",
                     {{"contextId", a["contextId"]}, {"pageSize", 1}, {"pageToken", ctx["nextPageToken"]}})
                   .parsed()["result"];
  EXPECT_EQ(page2["tasks"][0]["id"], a["id"]);

  json rest = c.get("/rest/tasks?status=TASK_STATE_COMPLETED&includeArtifacts=true&historyLength=1").parsed();
  // Two of the three tasks completed; the one started with "fail" is filtered out by its state.
  EXPECT_EQ(rest["totalSize"], 2);
  EXPECT_EQ(rest["tasks"][0]["history"].size(), 1u);
  // A time far in the future lies after each task's last update, so the list is empty rather than
  // an error.
  EXPECT_EQ(c.get("/rest/tasks?statusTimestampAfter=2999-01-01T00:00:00Z").parsed()["totalSize"], 0);
}

TEST(TestAgentRest, PathsCarryTenantAndEscapedIds) {
  AgentProcess agent(kFast);
  Client c(agent);
  // The segment between "/rest" and the operation is the tenant, and the task created here belongs
  // to "t1".
  Reply sent = c.post("/rest/t1/message:send", sendParams("task tenanted"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.parsed()["task"]["id"];

  Reply got = c.get("/rest/t1/tasks/" + id + "?historyLength=1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.parsed()["history"].size(), 1u);

  // Asked for without its tenant, the task is reported as not found, just like an id that does not
  // exist.
  Reply otherTenant = c.get("/rest/tasks/" + id);
  EXPECT_EQ(otherTenant.status, 404);
  json err = otherTenant.parsed()["error"];
  EXPECT_EQ(err["code"], 404);
  EXPECT_EQ(err["status"], "NOT_FOUND");
  EXPECT_EQ(err["details"][0], (json{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                     {"reason", "TASK_NOT_FOUND"},
                                     {"domain", "a2a-protocol.org"}}));

  // An id with a slash travels as one escaped segment.
  EXPECT_EQ(c.get("/rest/tasks/a%2Fb").parsed()["error"]["message"], "task a/b not found");

  struct Case {
    std::string method, path, body;
    int status;
  };
  // The cases separate a bad query or body (400), a path that matches nothing (404) and a known
  // path with the wrong method (405). An empty tenant segment counts as a path that matches
  // nothing. The last one is refused because the task has already completed.
  const std::vector<Case> refused{
      {"GET", "/rest/tasks?color=red", "", 400},
      {"GET", "/rest/tasks?pageSize=-1", "", 400},
      {"GET", "/rest/messages", "", 404},
      {"GET", "/rest//tasks", "", 404},
      {"DELETE", "/rest/message:send", "", 405},
      {"POST", "/rest/message:send", R"({"request": {}})", 400},
      {"POST", "/rest/message:send", "not json", 400},
      {"POST", "/rest/tasks/" + id + ":subscribe", "{}", 400},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Reply r = c.send(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // Refusals found before any operation runs, such as a wrong path or a body that is not JSON,
    // must have the same error form with "details" as the others.
    EXPECT_TRUE(r.parsed()["error"].contains("details"));
  }
}

TEST(TestAgentRest, CancelAndSubscribeBySuffix) {
  AgentProcess agent(kFast);
  Client c(agent);
  json task =
      c.post("/rest/message:send", sendParams("cancelme", {{"returnImmediately", true}})).parsed()["task"];
  const std::string id = task["id"];
  // The cancel is accepted with no body at all; the second one sends metadata to show that a body
  // is allowed as well.
  Reply cancelled = c.send("POST", "/rest/tasks/" + id + ":cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.parsed()["status"]["state"], "TASK_STATE_CANCELED");
  Reply again = c.send("POST", "/rest/tasks/" + id + ":cancel", R"({"metadata": {"why": "twice"}})");
  // The same refusal that JSON-RPC reports as -32002 is a 409 on this binding, with the cause
  // given in the reason.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.parsed()["error"]["details"][0]["reason"], "TASK_NOT_CANCELABLE");
}

TEST(TestAgentShape, MalformedRequestsAreRefusedWithTheMatchingError) {
  AgentProcess agent(kFast);
  Client c(agent);
  // Each variant starts from valid params and spoils one thing, so the expected code can be traced
  // to that one change. Here the part has "raw" in addition to its text.
  json twoContents = sendParams("x");
  twoContents["message"]["parts"][0]["raw"] = "AA==";
  json snake = sendParams("x");
  // The value is copied before the original key is erased; the other way round there would be
  // nothing left to copy.
  snake["message"]["message_id"] = snake["message"]["messageId"];
  snake["message"].erase("messageId");
  json agentRole = sendParams("x");
  agentRole["message"]["role"] = "ROLE_AGENT";
  json noParts = sendParams("x");
  noParts["message"]["parts"] = json::array();
  struct Case {
    std::string name;
    std::string body;
    httplib::Headers headers;
    int code;
  };
  // Yields text, not a JSON value, so that the cases with broken JSON can stand in the same table.
  auto envelope = [](const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  };
  // The codes follow the stage that refuses: -32700 for text that does not parse, -32600 for a bad
  // envelope, -32601 for an unknown method, -32602 for bad params and -32009 for the version. In
  // the last case the empty value makes Client::send drop the header.
  const std::vector<Case> cases{
      {"0.3 method name", envelope("message/send", sendParams("x")), {}, -32601},
      {"unknown method", envelope("SendMessages", sendParams("x")), {}, -32601},
      {"snake_case key", envelope("SendMessage", snake), {}, -32602},
      {"two part contents", envelope("SendMessage", twoContents), {}, -32602},
      {"agent role", envelope("SendMessage", agentRole), {}, -32602},
      {"no parts", envelope("SendMessage", noParts), {}, -32602},
      {"missing id", envelope("GetTask", json::object()), {}, -32602},
      {"bad state", envelope("ListTasks", {{"status", "working"}}), {}, -32602},
      {"bad timestamp", envelope("ListTasks", {{"statusTimestampAfter", "2025-01-31"}}), {}, -32602},
      {"version 2", R"({"jsonrpc": "2.1", "id": 1, "method": "GetTask", "params": {"id": "x"}})", {}, -32600},
      {"no id", R"({"jsonrpc": "2.0", "method": "GetTask", "params": {"id": "x"}})", {}, -32600},
      {"not JSON", "{\"jsonrpc\":", {}, -32700},
      {"protocol 0.3 header", envelope("GetTask", {{"id", "x"}}), {{"A2A-Version", "0.3"}}, -32009},
      {"no version header", envelope("GetTask", {{"id", "x"}}), {{"A2A-Version", ""}}, -32009},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = c.send("POST", "/jsonrpc", tc.body, tc.headers);
    // JSON-RPC errors travel in a normal HTTP 200 answer, so the status alone does not reveal a
    // failure.
    EXPECT_EQ(r.status, 200);
    json e = r.parsed();
    EXPECT_EQ(e["error"]["code"], tc.code) << r.body;
  }
  // The body is a valid call; only the content type is wrong, and that is enough for -32600.
  Reply plain = c.send("POST", "/jsonrpc", envelope("GetTask", {{"id", "x"}}), {}, "text/plain");
  EXPECT_EQ(plain.parsed()["error"]["code"], -32600);
  // A 1.0 version header is welcome.
  EXPECT_EQ(c.rpc("GetTask", {{"id", "x"}}, {{"A2A-Version", "1.0"}}).parsed()["error"]["code"], -32001);
}

TEST(TestAgentAuth, BearerTokenIsRequiredOnCallsButNotOnTheCard) {
  AgentProcess agent({"--token", "s3cret", "--step-delay", "5"});
  Client c(agent);
  EXPECT_EQ(c.get("/.well-known/agent-card.json").status, 200);

  // Without credentials the challenge names only the realm; error="invalid_token" appears below,
  // where a wrong token was sent.
  Reply none = c.rpc("SendMessage", sendParams("echo hi"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.header("WWW-Authenticate"), "Bearer realm=\"kivo-testagent\"");
  // Unlike the malformed calls, a call without a token gets HTTP 401 and also a JSON-RPC error
  // body, so both have to be checked.
  EXPECT_EQ(none.parsed()["error"]["code"], -31401);

  Reply wrong = c.post("/rest/message:send", sendParams("echo hi"), {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("WWW-Authenticate"), "Bearer realm=\"kivo-testagent\", error=\"invalid_token\"");
  EXPECT_EQ(wrong.parsed()["error"]["details"][0]["reason"], "UNAUTHENTICATED");

  // The scheme is written in lower case on purpose: it is matched without regard to case, while
  // the token must be the configured one.
  Reply ok = c.rpc("SendMessage", sendParams("echo hi"), {{"Authorization", "bearer s3cret"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(textOf(ok.parsed()["result"]["message"]["parts"]), "hi");

  json ext = c.get("/rest/extendedAgentCard", {{"Authorization", "Bearer s3cret"}}).parsed();
  // The extended card adds its own skill at the end of the list, which tells it apart from the
  // public card.
  EXPECT_EQ(ext["skills"].back()["id"], "extended");

  // The record of requests keeps the scheme of a credential but never the credential.
  std::string recorded = c.get("/_testagent/requests").body;
  EXPECT_EQ(recorded.find("s3cret"), std::string::npos);
  EXPECT_NE(recorded.find("Bearer <redacted>"), std::string::npos);
}

TEST(TestAgentAuth, ExtendedCardNeedsToBeConfigured) {
  AgentProcess plain(kFast);
  // The method exists, so the refusal is -32007 and not the -32601 of an unknown method.
  EXPECT_EQ(Client(plain).rpc("GetExtendedAgentCard", json::object()).parsed()["error"]["code"], -32007);
  AgentProcess extended({"--extended-card"});
  json card = Client(extended).rpc("GetExtendedAgentCard", json::object()).parsed()["result"];
  EXPECT_EQ(card["capabilities"]["extendedAgentCard"], true);
}

TEST(TestAgentFaults, InjectedFaultsReachTheClientAsConfigured) {
  {
    // Faults are set at start, so each block runs its own agent, which stops at the end of the
    // block.
    AgentProcess agent({"--fault-error", "TASK_NOT_FOUND"});
    Client c(agent);
    EXPECT_EQ(c.rpc("SendMessage", sendParams("echo x")).parsed()["error"]["code"], -32001);
    Reply rest = c.post("/rest/message:send", sendParams("echo x"));
    EXPECT_EQ(rest.status, 404);
    EXPECT_EQ(rest.parsed()["error"]["details"][0]["reason"], "TASK_NOT_FOUND");
    auto streamed = c.rpc("SendStreamingMessage", sendParams("echo x")).events();
    // A failing streaming call still answers as an event stream, with the error as its only event:
    // by code on JSON-RPC, by status name on REST.
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0]["error"]["code"], -32001);
    auto restStreamed = c.post("/rest/message:stream", sendParams("echo x")).events();
    ASSERT_EQ(restStreamed.size(), 1u);
    EXPECT_EQ(restStreamed[0]["error"]["status"], "NOT_FOUND");
    EXPECT_EQ(c.get("/.well-known/agent-card.json").status, 200);  // the card is never faulted
  }
  {
    AgentProcess agent({"--fault-status", "503"});
    Reply r = Client(agent).rpc("GetTask", {{"id", "x"}});
    EXPECT_EQ(r.status, 503);
    // The injected status comes with an HTML page, as from a proxy in front of an agent, so this
    // body must not be parsed as JSON.
    EXPECT_EQ(r.contentType, "text/html");
  }
  {
    AgentProcess agent({"--fault-close", "--fault-method", "SendStreamingMessage", "--step-delay", "5"});
    Client c(agent);
    Reply cut = c.rpc("SendStreamingMessage", sendParams("task cut"));
    // The connection ends before the response does, yet the one event sent before the cut is kept
    // and can be read.
    EXPECT_FALSE(cut.complete);
    ASSERT_EQ(cut.events().size(), 1u);
    EXPECT_EQ(cut.events()[0]["result"]["task"]["status"]["state"], "TASK_STATE_SUBMITTED");
    // Other operations are untouched.
    EXPECT_EQ(c.rpc("SendMessage", sendParams("task whole")).parsed()["result"]["task"]["status"]["state"],
              "TASK_STATE_COMPLETED");
  }
}

TEST(TestAgentPush, ConfigsCanBeCreatedListedFetchedAndDeletedOnBothBindings) {
  AgentProcess agent(kFast);
  Client c(agent);
  // A task waiting for input stays open, which gives the configurations below a task to belong to.
  const std::string id = c.rpc("SendMessage", sendParams("input")).parsed()["result"]["task"]["id"];

  json created = c.rpc("CreateTaskPushNotificationConfig",
                       {{"taskId", id},
                        {"id", "hook-1"},
                        {"url", "https://hooks.example/a"},
                        {"token", "tok"},
                        {"authentication", {{"scheme", "Bearer"}, {"credentials", "cred"}}}})
                     .parsed()["result"];
  // Comparing whole objects shows that each field is returned as it was sent and that nothing is
  // added.
  EXPECT_EQ(created, (json{{"taskId", id},
                           {"id", "hook-1"},
                           {"authentication", {{"scheme", "Bearer"}, {"credentials", "cred"}}},
                           {"token", "tok"},
                           {"url", "https://hooks.example/a"}}));
  Reply viaRest =
      c.post("/rest/tasks/" + id + "/pushNotificationConfigs", {{"url", "https://hooks.example/b"}});
  ASSERT_EQ(viaRest.status, 200) << viaRest.body;
  // No id was given in this request, so the agent has to supply one; the later fetch and delete
  // use it.
  const std::string generated = viaRest.parsed()["id"];
  EXPECT_FALSE(generated.empty());

  json listed = c.get("/rest/tasks/" + id + "/pushNotificationConfigs").parsed();
  // The first configuration came over JSON-RPC and the second over REST, so finding both here
  // shows that the bindings share one store.
  ASSERT_EQ(listed["configs"].size(), 2u);
  EXPECT_FALSE(listed.contains("nextPageToken"));
  json page = c.rpc("ListTaskPushNotificationConfigs", {{"taskId", id}, {"pageSize", 1}}).parsed()["result"];
  EXPECT_EQ(page["configs"].size(), 1u);
  // With two configurations and a page size of 1 there is a second page. The full list above has
  // none, and there the token is missing altogether.
  EXPECT_EQ(page["nextPageToken"], "1");

  EXPECT_EQ(c.get("/rest/tasks/" + id + "/pushNotificationConfigs/" + generated).parsed()["url"],
            "https://hooks.example/b");
  EXPECT_EQ(c.rpc("DeleteTaskPushNotificationConfig", {{"taskId", id}, {"id", "hook-1"}}).parsed()["result"],
            json::object());
  Reply deleted = c.send("DELETE", "/rest/tasks/" + id + "/pushNotificationConfigs/" + generated);
  EXPECT_EQ(deleted.status, 200);
  // Fetching a deleted configuration gives -32001, the same code as for an unknown task.
  EXPECT_EQ(
      c.rpc("GetTaskPushNotificationConfig", {{"taskId", id}, {"id", "hook-1"}}).parsed()["error"]["code"],
      -32001);
  // The scheme of the address is checked when the configuration is created, so "ftp" is refused as
  // a bad parameter.
  EXPECT_EQ(c.rpc("CreateTaskPushNotificationConfig", {{"taskId", id}, {"url", "ftp://x"}})
                .parsed()["error"]["code"],
            -32602);
  EXPECT_EQ(c.rpc("CreateTaskPushNotificationConfig", {{"taskId", "nope"}, {"url", "https://x"}})
                .parsed()["error"]["code"],
            -32001);

  AgentProcess noPush({"--no-push"});
  // This agent does not know the task id either, yet the answer is -32003: push support is checked
  // before the task is looked up.
  EXPECT_EQ(Client(noPush).rpc("ListTaskPushNotificationConfigs", {{"taskId", id}}).parsed()["error"]["code"],
            -32003);
}

TEST(TestAgentCompat03, SpeaksTheOlderJsonRpcForms) {
  AgentProcess agent(kFast);
  Client c(agent);
  // Sends to the path that the 0.3 card names. The client still adds its 1.0 version header, and
  // the agent accepts it on this path.
  auto call = [&](const std::string& method, const json& params) {
    return c.post("/v03/jsonrpc", {{"jsonrpc", "2.0"}, {"id", "x"}, {"method", method}, {"params", params}});
  };
  json msg{{"kind", "message"},
           {"messageId", "m1"},
           {"role", "user"},
           {"parts", {{{"kind", "text"}, {"text", "task old"}}}}};
  // In this generation the result is the task itself, marked by "kind", and not an object with a
  // "task" member; states are the short lower-case names.
  json task = call("message/send", {{"message", msg}}).parsed()["result"];
  EXPECT_EQ(task["kind"], "task");
  EXPECT_EQ(task["status"]["state"], "completed");
  EXPECT_EQ(task["artifacts"][0]["parts"][0], (json{{"kind", "text"}, {"text", "Result"}}));
  EXPECT_EQ(call("tasks/get", {{"id", task["id"]}}).parsed()["result"]["id"], task["id"]);

  auto events = call("message/stream", {{"message", msg}}).events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["result"]["kind"], "task");
  EXPECT_EQ(events[1]["result"]["kind"], "status-update");
  // The "final" flag tells the reader when the stream is over: false on the working update, true
  // on the last one.
  EXPECT_EQ(events[1]["result"]["final"], false);
  EXPECT_EQ(events.back()["result"]["final"], true);
  EXPECT_EQ(events.back()["result"]["status"]["state"], "completed");

  json file = call("message/send", {{"message",
                                     {{"kind", "message"},
                                      {"messageId", "m2"},
                                      {"role", "user"},
                                      {"parts", {{{"kind", "text"}, {"text", "file"}}}}}}})
                  .parsed()["result"];
  // File data sits in a nested "file" object with a "name", where the 1.0 form has "filename"
  // directly on the part.
  EXPECT_EQ(file["artifacts"][0]["parts"][0]["file"]["name"], "hello.txt");
  // The mirror of the 1.0 check: each path knows only the method names of its own generation.
  EXPECT_EQ(call("SendMessage", {{"message", msg}}).parsed()["error"]["code"], -32601);
}

TEST(TestAgentProcess, StopsOnSignalAndWhenItsTestGoesAway) {
  AgentProcess agent;
  EXPECT_TRUE(agent.running());
  // Exit status 0 shows that the agent ended by itself after being asked; a process killed by
  // SIGTERM would be reported as 128 + 15 = 143.
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_FALSE(agent.running());

  // Without the pipe to its test the agent exits by itself.
  kivo::testing::ServerProcess orphan({kivo::testing::testAgentBinary(), "--exit-on-stdin-eof"});
  EXPECT_EQ(orphan.readyLine().rfind("http://127.0.0.1:", 0), 0u);
  orphan.closeInput();
  bool exited = false;
  // Allows about 10 seconds, 1000 rounds of 10 ms. running() also reaps the process, so the
  // destructor has nothing left to stop.
  for (int i = 0; i < 1000 && !exited; ++i) {
    exited = !orphan.running();
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(exited);
  // With an unknown option the agent leaves without printing its ready line, and the constructor
  // turns that into an exception.
  EXPECT_THROW(kivo::testing::ServerProcess({kivo::testing::testAgentBinary(), "--no-such-option"}),
               std::runtime_error);
}

}  // namespace
