// The 1.0 gRPC transport against an in-test agent built from the same schema.
#include "protocol/grpc/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "protocol/grpc/fake_agent.hpp"
#include "protocol/model/errors.hpp"
#include "support/support.hpp"

namespace kivo::protocol::grpc {
namespace {

using ::grpc::ServerContext;
using ::grpc::Status;
using ::grpc::StatusCode;
using kivo::testing::FakeAgent;
using kivo::testing::FakeServer;
using kivo::testing::statusWithDetails;
using model::ServiceParams;
namespace pb = ::lf::a2a::v1;

// Sets insecure so the client speaks plaintext, which is what a FakeServer built without TLS
// material expects. The socket path is optional: tests that dial a TCP address leave it out.
DialOptions plaintext(std::string socket = {}) {
  DialOptions o;
  o.insecure = true;
  o.unixSocket = std::move(socket);
  return o;
}

// Leaves insecure at its default, so the call runs over TLS and the given PEM takes the place of
// the system roots. The socket test adds unixSocket to the result afterwards.
DialOptions trusting(std::string pem) {
  DialOptions o;
  o.rootCertsPem = std::move(pem);
  return o;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. The default options suit the plaintext servers; TLS tests pass their
// own.
client::TransportPtr connect(const std::string& target, DialOptions opts = plaintext()) {
  auto conn = dial(target, opts);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return newTransport(conn.take());
}

// Gives null when the error holds no ProtocolError, so tests check for null before reading fields.
// They use the pointer while the result that holds the error is still in scope.
const model::ProtocolError* protocolError(const Error& err) {
  return as<model::ProtocolError>(err);
}

// Blocks a handler until the client gives up on the call (bounded, so a broken test cannot hang).
bool waitForClientCancel(ServerContext* c) {
  // 2000 rounds of 5 ms make a limit of about 10 seconds. Tests that time their own waits depend
  // on this figure: their limits must stay clear of it on the right side.
  for (int i = 0; i < 2000 && !c->IsCancelled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asks again after the loop, so the result tells a real cancellation from a wait that ran out.
  return c->IsCancelled();
}

// An empty id is allowed here on purpose: tests use it to build a message that the client must
// refuse to convert.
pb::Message agentMessage(const std::string& id, const std::string& text) {
  pb::Message m;
  m.set_message_id(id);
  m.set_role(pb::ROLE_AGENT);
  m.add_parts()->set_text(text);
  return m;
}

// A minimal valid request: user role and one text part. newMessage supplies the message id, which
// the first send test compares with the id that reached the agent.
model::SendMessageRequest hello() {
  model::SendMessageRequest req;
  req.message = model::newMessage(model::kRoleUser, model::List<model::Part>({model::textPart("hello")}));
  return req;
}

// Member order matters. The server takes a reference to the agent and the transport needs the
// server's port, so they are built in that order and destroyed in reverse. gtest makes a new
// fixture for each test, so handlers and recorded calls do not leak between tests. A test sets a
// handler before it makes the call that runs it.
class GrpcTransportTest : public ::testing::Test {
 protected:
  FakeAgent agent;
  FakeServer server{agent};
  client::TransportPtr transport = connect(server.address());
  Context ctx = Context::background();
};

TEST(GrpcDialTarget, HostOfHttpUrlsElseTheTextUnchanged) {
  // The socket flag stands for dialling through a Unix socket, where the target names the
  // authority and not the place to connect to.
  struct Case {
    const char* url;
    bool socket;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://agent.example:443/a2a/grpc", false, "agent.example:443"},
           {"https://agent.example:443/a2a/grpc", true, "passthrough:///agent.example:443"},
           {"http://127.0.0.1:50051", false, "127.0.0.1:50051"},
           {"https://agent.example/x", false, "agent.example"},
           {"agent.example:50051", false, "agent.example:50051"},
           {"dns:///agent.example:50051", false, "dns:///agent.example:50051"},
           {"grpc://agent.example:1", true, "passthrough:///grpc://agent.example:1"},
       }) {
    EXPECT_EQ(dialTarget(c.url, c.socket), c.want) << c.url;
  }
}

TEST_F(GrpcTransportTest, SendMessageCarriesTheRequestAndReturnsTheResult) {
  // Declared before the handler that captures it by reference. The handler fills it on a server
  // thread, and the test reads it after the unary call has returned.
  pb::SendMessageRequest seen;
  agent.sendMessage = [&](ServerContext*, const pb::SendMessageRequest& r, pb::SendMessageResponse* o) {
    seen = r;
    o->mutable_task()->set_id("t1");
    o->mutable_task()->set_context_id("c1");
    o->mutable_task()->mutable_status()->set_state(pb::TASK_STATE_COMPLETED);
    return Status::OK;
  };
  auto req = hello();
  req.tenant = "ten";
  req.metadata = {{"k", 1}};
  auto res = transport->sendMessage(ctx, {}, req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // std::get throws if the result holds a message instead of a task, which fails the test.
  auto& task = std::get<model::Task>(*res);
  EXPECT_EQ(task.id, "t1");
  EXPECT_EQ(task.status.state, model::kTaskStateCompleted);
  EXPECT_EQ(seen.tenant(), "ten");
  EXPECT_EQ(seen.message().message_id(), req.message.messageId);
  EXPECT_EQ(seen.message().role(), pb::ROLE_USER);
  EXPECT_EQ(seen.message().parts(0).text(), "hello");
  // The integer 1 comes back through number_value because a protobuf Struct has a single number
  // kind, a double.
  EXPECT_EQ(seen.metadata().fields().at("k").number_value(), 1);
}

TEST_F(GrpcTransportTest, AResponseMessageWithoutIdFailsTheCall) {
  // The agent answers OK, so the failure can come only from the client's own conversion of the
  // response.
  agent.sendMessage = [](ServerContext*, const pb::SendMessageRequest&, pb::SendMessageResponse* o) {
    *o->mutable_message() = agentMessage("", "hi");
    return Status::OK;
  };
  auto res = transport->sendMessage(ctx, {}, hello());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "failed to convert message: message id cannot be empty");
}

TEST_F(GrpcTransportTest, TaskOperationsSendTheirFields) {
  // Copies of the three requests as the agent received them, so that the sent fields can be
  // checked apart from the converted answers.
  pb::GetTaskRequest get;
  pb::ListTasksRequest list;
  pb::CancelTaskRequest cancel;
  // Shared by the three handlers. It sets a state as well as an id, and the cancel handler then
  // overwrites WORKING with CANCELED.
  auto task = [](pb::Task* o, const std::string& id) {
    o->set_id(id);
    o->mutable_status()->set_state(pb::TASK_STATE_WORKING);
  };
  agent.getTask = [&](ServerContext*, const pb::GetTaskRequest& r, pb::Task* o) {
    get = r;
    task(o, r.id());
    return Status::OK;
  };
  agent.listTasks = [&](ServerContext*, const pb::ListTasksRequest& r, pb::ListTasksResponse* o) {
    list = r;
    task(o->add_tasks(), "a");
    o->set_next_page_token("next");
    o->set_page_size(1);
    o->set_total_size(7);
    return Status::OK;
  };
  agent.cancelTask = [&](ServerContext*, const pb::CancelTaskRequest& r, pb::Task* o) {
    cancel = r;
    task(o, r.id());
    o->mutable_status()->set_state(pb::TASK_STATE_CANCELED);
    return Status::OK;
  };

  // The braces fill tenant, task id and history length in that order.
  auto got = transport->getTask(ctx, {}, {"ten", "t1", 2});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->id, "t1");
  EXPECT_EQ(get.tenant(), "ten");
  // Checks presence as well as value, because an optional field that was left out would also read
  // as a plain number.
  EXPECT_TRUE(get.has_history_length());
  EXPECT_EQ(get.history_length(), 2);

  model::ListTasksRequest lreq;
  lreq.contextId = "c1";
  lreq.status = model::kTaskStateWorking;
  lreq.pageToken = "p";
  auto listed = transport->listTasks(ctx, {}, lreq);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->tasks.size(), 1u);
  EXPECT_EQ(listed->nextPageToken, "next");
  EXPECT_EQ(listed->totalSize, 7);
  EXPECT_EQ(list.context_id(), "c1");
  EXPECT_EQ(list.status(), pb::TASK_STATE_WORKING);
  // The request left the page size unset, so the field must be absent on the wire and not sent as
  // zero. The include-artifacts flag was not set here either, yet it must be present.
  EXPECT_FALSE(list.has_page_size());
  EXPECT_TRUE(list.has_include_artifacts());

  auto canceled = transport->cancelTask(ctx, {}, {"", "t2", {{"why", "done"}}});
  ASSERT_TRUE(canceled.ok()) << canceled.error().message();
  EXPECT_EQ(canceled->status.state, model::kTaskStateCanceled);
  EXPECT_EQ(cancel.id(), "t2");
  EXPECT_EQ(cancel.metadata().fields().at("why").string_value(), "done");
}

TEST_F(GrpcTransportTest, PushConfigOperationsAndExtendedCard) {
  // One log for all five handlers. The calls run one after another, so the comparison at the end
  // checks the order as well as the fields.
  std::vector<std::string> seen;
  auto stored = [](pb::TaskPushNotificationConfig* o, const std::string& task, const std::string& id) {
    o->set_task_id(task);
    o->set_id(id);
    o->set_url("https://hook.example/cb");
  };
  agent.createPushConfig = [&](ServerContext*, const pb::TaskPushNotificationConfig& r,
                               pb::TaskPushNotificationConfig* o) {
    seen.push_back("create " + r.tenant() + "/" + r.task_id() + "/" + r.url() + "/" +
                   r.authentication().scheme());
    *o = r;
    // The request is echoed first and the id set after it, so the echo cannot overwrite it. The
    // client sent an empty id, which means the c1 it reads back came from the agent.
    o->set_id("c1");
    return Status::OK;
  };
  agent.getPushConfig = [&](ServerContext*, const pb::GetTaskPushNotificationConfigRequest& r,
                            pb::TaskPushNotificationConfig* o) {
    seen.push_back("get " + r.tenant() + "/" + r.task_id() + "/" + r.id());
    stored(o, r.task_id(), r.id());
    return Status::OK;
  };
  agent.listPushConfigs = [&](ServerContext*, const pb::ListTaskPushNotificationConfigsRequest& r,
                              pb::ListTaskPushNotificationConfigsResponse* o) {
    seen.push_back("list " + r.task_id() + "/" + std::to_string(r.page_size()) + "/" + r.page_token());
    stored(o->add_configs(), r.task_id(), "c1");
    stored(o->add_configs(), r.task_id(), "c2");
    return Status::OK;
  };
  agent.deletePushConfig = [&](ServerContext*, const pb::DeleteTaskPushNotificationConfigRequest& r,
                               ::google::protobuf::Empty*) {
    seen.push_back("delete " + r.task_id() + "/" + r.id());
    return Status::OK;
  };
  agent.getExtendedCard = [&](ServerContext*, const pb::GetExtendedAgentCardRequest& r, pb::AgentCard*) {
    seen.push_back("card " + r.tenant());
    return Status::OK;  // an empty card: fails the card checks
  };

  model::PushConfig pc{"ten", "t1", "", model::PushAuthInfo{"", "Bearer"}, "", "https://hook.example/cb"};
  auto created = transport->createTaskPushConfig(ctx, {}, pc);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->id, "c1");
  auto got = transport->getTaskPushConfig(ctx, {}, {"ten", "t1", "c1"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto listed = transport->listTaskPushConfigs(ctx, {}, {"", "t1", 10, "pg"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 2u);
  // The delete call returns an Error directly, and an Error that tests false means success.
  EXPECT_FALSE(transport->deleteTaskPushConfig(ctx, {}, {"", "t1", "c2"}));
  auto card = transport->getExtendedAgentCard(ctx, {}, {"ten"});
  // The RPC itself succeeds, as the "card ten" entry in the log shows. The failure comes from the
  // client checking the card it received.
  ASSERT_FALSE(card.ok());
  EXPECT_EQ(card.error().message(), "agent card name cannot be empty");

  EXPECT_EQ(seen, (std::vector<std::string>{"create ten/t1/https://hook.example/cb/Bearer", "get ten/t1/c1",
                                            "list t1/10/pg", "delete t1/c2", "card ten"}));
}

TEST_F(GrpcTransportTest, ServiceParamsBecomeLowerCasedMetadata) {
  agent.getTask = [](ServerContext*, const pb::GetTaskRequest& r, pb::Task* o) {
    o->set_id(r.id());
    // Creates an empty status without a state. Leaving the status out altogether is a different
    // case, which the stream failure test shows being refused for a streamed task.
    o->mutable_status();
    return Status::OK;
  };
  ServiceParams params;
  params.set("A2A-Version", {"1.0"});
  params.set("X-Multi", {"a", "b"});
  ASSERT_TRUE(transport->getTask(ctx, params, {"", "t", std::nullopt}).ok());
  // Entries are looked up by key and the map is not compared as a whole, since gRPC adds metadata
  // of its own to a call.
  auto md = agent.lastCall().metadata;
  auto version = md.equal_range("a2a-version");
  // Must be an ASSERT, because the next line dereferences the iterator, which is valid only if an
  // entry was found.
  ASSERT_EQ(std::distance(version.first, version.second), 1);
  EXPECT_EQ(version.first->second, "1.0");
  std::vector<std::string> multi;
  // A multimap keeps equal keys in insertion order, so this also checks that a came before b.
  for (auto [it, end] = md.equal_range("x-multi"); it != end; ++it) multi.push_back(it->second);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

// Names and values that gRPC would refuse (by aborting the process) are refused before any call.
TEST_F(GrpcTransportTest, UnsendableMetadataFailsBeforeTheCall) {
  // The first set has a space in the name, the second a line break in the value. No handler is
  // set, but a call that got through would still be recorded by the agent.
  for (const auto& params : {ServiceParams{{"bad name", {"v"}}}, ServiceParams{{"x-line", {"a\r\nb"}}}}) {
    auto res = transport->getTask(ctx, params, {"", "t", std::nullopt});
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("invalid gRPC metadata"), std::string::npos)
        << res.error().message();
  }
  // A streaming call has no result of its own to carry an early failure, so the refusal arrives as
  // the first item.
  auto stream = transport->subscribeToTask(ctx, ServiceParams{{"bad name", {"v"}}}, {"", "t"});
  auto first = stream.next();
  ASSERT_TRUE(first && !first->ok());
  EXPECT_TRUE(agent.calls().empty());
  // The length is given because the bytes include a NUL, which would end a plain C string. gRPC
  // allows arbitrary bytes when the name ends in -bin.
  ServiceParams binary{{"x-blob-bin", {std::string("\x00\xff", 2)}}};
  // With no getTask handler the agent answers UNIMPLEMENTED, which becomes kMethodNotFound.
  // Getting that error proves the binary value passed the checks and the call went out.
  EXPECT_TRUE(is(transport->getTask(ctx, binary, {"", "t", std::nullopt}).error(), model::kMethodNotFound));
}

TEST_F(GrpcTransportTest, StatusCodesAndReasonsGiveErrorKinds) {
  struct Case {
    StatusCode code;
    std::string reason;
    const Error* want;
  };
  // The status code picks a default kind and the reason refines it. FAILED_PRECONDITION alone
  // gives kTaskNotCancelable, while the same code with UNSUPPORTED_OPERATION gives
  // kUnsupportedOperation. UNAVAILABLE and RESOURCE_EXHAUSTED have no kind of their own here and
  // fall to kInternalError.
  const std::vector<Case> cases = {
      {StatusCode::NOT_FOUND, "", &model::kTaskNotFound},
      {StatusCode::FAILED_PRECONDITION, "", &model::kTaskNotCancelable},
      {StatusCode::FAILED_PRECONDITION, "UNSUPPORTED_OPERATION", &model::kUnsupportedOperation},
      {StatusCode::FAILED_PRECONDITION, "TASK_NOT_FOUND",
       &model::kInternalError},  // reason and code disagree
      {StatusCode::FAILED_PRECONDITION, "PUSH_NOTIFICATION_NOT_SUPPORTED",
       &model::kPushNotificationNotSupported},
      {StatusCode::FAILED_PRECONDITION, "EXTENDED_AGENT_CARD_NOT_CONFIGURED",
       &model::kExtendedCardNotConfigured},
      {StatusCode::FAILED_PRECONDITION, "VERSION_NOT_SUPPORTED", &model::kVersionNotSupported},
      {StatusCode::INVALID_ARGUMENT, "", &model::kInvalidParams},
      {StatusCode::INVALID_ARGUMENT, "PARSE_ERROR", &model::kParseError},
      {StatusCode::INVALID_ARGUMENT, "CONTENT_TYPE_NOT_SUPPORTED", &model::kContentTypeNotSupported},
      {StatusCode::INTERNAL, "", &model::kInternalError},
      {StatusCode::INTERNAL, "INVALID_AGENT_RESPONSE", &model::kInvalidAgentResponse},
      {StatusCode::INTERNAL, "SERVER_ERROR", &model::kServerError},
      {StatusCode::UNAUTHENTICATED, "", &model::kUnauthenticated},
      {StatusCode::PERMISSION_DENIED, "", &model::kUnauthorized},
      {StatusCode::UNIMPLEMENTED, "", &model::kMethodNotFound},
      {StatusCode::UNAVAILABLE, "", &model::kInternalError},
      {StatusCode::RESOURCE_EXHAUSTED, "", &model::kInternalError},
  };
  for (const auto& c : cases) {
    // Replaced on each pass, after the previous unary call has returned, so no call is reading the
    // handler while it changes.
    agent.getTask = [&](ServerContext*, const pb::GetTaskRequest&, pb::Task*) {
      return statusWithDetails(c.code, "agent says no", c.reason);
    };
    auto res = transport->getTask(ctx, {}, {"", "t", std::nullopt});
    ASSERT_FALSE(res.ok());
    // The code prints as its number, so a NOT_FOUND failure is labelled with 5.
    const std::string label = std::to_string(c.code) + " " + c.reason;
    EXPECT_TRUE(is(res.error(), *c.want)) << label << ": " << res.error().message();
    ASSERT_NE(protocolError(res.error()), nullptr) << label;
    // The agent's text must arrive unchanged, with no prefix and no code name added.
    EXPECT_EQ(res.error().message(), "agent says no") << label;
  }
}

TEST_F(GrpcTransportTest, StatusDetailsAndMetadataReachTheError) {
  agent.getTask = [](ServerContext* c, const pb::GetTaskRequest&, pb::Task*) {
    // The same key goes into the initial and the trailing metadata, to show below that the two
    // sets are merged and that r1, from the initial set, comes first.
    c->AddInitialMetadata("x-request-id", "r1");
    c->AddTrailingMetadata("x-request-id", "r2");
    c->AddTrailingMetadata("retry-after", "5");
    return statusWithDetails(StatusCode::NOT_FOUND, "no task t", "TASK_NOT_FOUND", {{"taskId", "t"}},
                             R"({"hint": "check the id", "n": 2})");
  };
  auto res = transport->getTask(ctx, {}, {"", "t", std::nullopt});
  const auto* pe = protocolError(res.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(is(res.error(), model::kTaskNotFound));
  // Fields of the Struct detail are merged into details, while the ErrorInfo stays reachable
  // through errorInfo().
  EXPECT_EQ(pe->details.at("hint"), "check the id");
  EXPECT_EQ(pe->details.at("n"), 2);
  ASSERT_EQ(pe->typedDetails.size(), 2u);  // the Struct and the error's own ErrorInfo
  EXPECT_EQ(pe->typedDetails[0].typeUrl, model::kStructTypeUrl);
  auto info = pe->errorInfo();
  EXPECT_EQ(info.value.at("reason"), "TASK_NOT_FOUND");
  EXPECT_EQ(info.value.at("metadata"), (model::Json{{"taskId", "t"}}));
  EXPECT_EQ(pe->serviceParams.get("x-request-id"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(pe->serviceParams.get("retry-after"), (std::vector<std::string>{"5"}));
}

TEST(GrpcTransportUnavailable, AnAgentThatIsNotThereIsAnInternalErrorWithTheStatusMessage) {
  // A server is started just to obtain a port and is destroyed at the end of the inner scope, so
  // nothing from this test listens there when the client dials.
  int port = 0;
  {
    FakeAgent agent;
    FakeServer server(agent);
    port = server.port();
  }
  // Dialling succeeds with no server present, because a gRPC channel connects lazily. The failure
  // shows up on the first call.
  auto transport = connect("127.0.0.1:" + std::to_string(port));
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  auto res = transport->getTask(ctx, {}, {"", "t", std::nullopt});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(is(res.error(), model::kInternalError)) << res.error().message();
  EXPECT_FALSE(res.error().message().empty());
  // The 20 second timeout is a guard against hanging. This check makes sure the error came from
  // the failed connection and not from that guard.
  EXPECT_FALSE(is(res.error(), errDeadlineExceeded()));
}

TEST_F(GrpcTransportTest, CancellingTheContextCancelsTheCall) {
  std::promise<void> entered;
  agent.getTask = [&](ServerContext* c, const pb::GetTaskRequest&, pb::Task*) {
    entered.set_value();
    waitForClientCancel(c);
    return Status::CANCELLED;
  };
  auto [cctx, cancel] = withCancel(ctx);
  // The call below blocks this thread, so the cancel has to come from another one. It waits for
  // the handler to start, so that a call already in progress is cancelled. The init-capture is
  // there because C++17 does not allow a lambda to capture a structured binding by name.
  std::thread canceller([&, cancel = cancel] {
    entered.get_future().wait();
    cancel();
  });
  auto res = transport->getTask(cctx, {}, {"", "t", std::nullopt});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(is(res.error(), errCanceled())) << res.error().message();
  // The error has to match on both sides: as the context's cancellation and as a ProtocolError.
  EXPECT_NE(protocolError(res.error()), nullptr);
}

TEST_F(GrpcTransportTest, TheContextDeadlineBoundsTheCall) {
  agent.getTask = [&](ServerContext* c, const pb::GetTaskRequest&, pb::Task*) {
    waitForClientCancel(c);
    return Status::CANCELLED;
  };
  auto [dctx, cancel] = withTimeout(ctx, std::chrono::milliseconds(200));
  auto started = Clock::now();
  auto res = transport->getTask(dctx, {}, {"", "t", std::nullopt});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(is(res.error(), errDeadlineExceeded())) << res.error().message();
  EXPECT_NE(protocolError(res.error()), nullptr);
  // Five seconds is far above the 200 ms deadline but below the roughly 10 seconds the handler
  // would wait, so passing shows that the deadline ended the call.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(GrpcTransportTest, StreamsYieldEventsSkipUnknownPayloadsAndEndWithTheStatus) {
  agent.sendStreamingMessage = [](ServerContext*, const pb::SendMessageRequest&,
                                  ::grpc::ServerWriter<pb::StreamResponse>* w) {
    pb::StreamResponse r;
    r.mutable_task()->set_id("t1");
    r.mutable_task()->mutable_status()->set_state(pb::TASK_STATE_SUBMITTED);
    w->Write(r);
    // The message is reused for every write. Clearing it here leaves the next one with nothing but
    // the unknown field.
    r.Clear();
    r.GetReflection()->MutableUnknownFields(&r)->AddVarint(99, 1);  // a payload from a newer schema
    w->Write(r);
    r.Clear();
    auto* su = r.mutable_status_update();
    su->set_task_id("t1");
    su->mutable_status()->set_state(pb::TASK_STATE_WORKING);
    w->Write(r);
    r.Clear();
    auto* au = r.mutable_artifact_update();
    au->set_task_id("t1");
    au->set_append(true);
    au->mutable_artifact()->set_artifact_id("a1");
    au->mutable_artifact()->add_parts()->set_text("chunk");
    w->Write(r);
    r.Clear();
    *r.mutable_message() = agentMessage("m1", "done");
    w->Write(r);
    // Ending with an error after good events shows that the events are delivered first and the
    // status comes as the last item.
    return statusWithDetails(StatusCode::INTERNAL, "stream broke", "");
  };
  // Logging is captured at Debug level so that the line about the skipped payload is not filtered
  // out.
  std::ostringstream logged;
  auto lctx = log::withLogger(ctx, log::Logger(log::textHandler(logged, log::Level::Debug)));
  std::vector<std::string> kinds;
  Error last;
  for (auto& item : transport->sendStreamingMessage(lctx, {}, hello())) {
    if (!item.ok()) {
      last = item.error();
      break;
    }
    kinds.emplace_back(model::typeName(*item));
  }
  // Five messages were written and four kinds arrive: the one carrying field 99 is skipped without
  // ending the stream.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Task", "TaskStatusUpdateEvent", "TaskArtifactUpdateEvent",
                                             "Message"}));
  EXPECT_TRUE(is(last, model::kInternalError));
  EXPECT_EQ(last.message(), "stream broke");
  EXPECT_NE(logged.str().find("skipping unsupported gRPC stream response"), std::string::npos)
      << logged.str();
  EXPECT_NE(logged.str().find("unknown_fields=[99]"), std::string::npos) << logged.str();
}

TEST_F(GrpcTransportTest, StreamFailuresEndTheStream) {
  struct Case {
    std::function<void(pb::StreamResponse&)> fill;
    std::string want;
  };
  // The first case has neither a payload nor unknown fields, so it is an error, unlike the skipped
  // message in the test above. The other two have a payload that fails conversion: a message
  // without an id and a task without a status.
  const std::vector<Case> cases = {
      {[](pb::StreamResponse&) {}, "stream response has no payload"},
      {[](pb::StreamResponse& r) { *r.mutable_message() = agentMessage("", "x"); },
       "failed to convert message: message id cannot be empty"},
      {[](pb::StreamResponse& r) { r.mutable_task()->set_id("t"); },
       "failed to convert task: invalid status"},
  };
  for (const auto& c : cases) {
    agent.subscribeToTask = [&](ServerContext*, const pb::SubscribeToTaskRequest&,
                                ::grpc::ServerWriter<pb::StreamResponse>* w) {
      pb::StreamResponse r;
      c.fill(r);
      w->Write(r);
      *r.mutable_message() = agentMessage("after", "not reached");
      // A second, valid message follows the bad one. If the client carried on after the error, it
      // would be yielded and the last check of this pass would fail.
      w->Write(r);
      return Status::OK;
    };
    auto stream = transport->subscribeToTask(ctx, {}, {"", "t1"});
    auto first = stream.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->ok()) << c.want;
    EXPECT_EQ(first->error().message(), c.want);
    EXPECT_FALSE(stream.next().has_value());
  }
}

TEST_F(GrpcTransportTest, StoppingAStreamEndsTheCall) {
  // Atomic because the handler writes it on a server thread. It is stored before the promise is
  // set, so the test reads the final value once the future is ready.
  std::atomic<bool> serverSawCancel{false};
  std::promise<void> done;
  agent.subscribeToTask = [&](ServerContext* c, const pb::SubscribeToTaskRequest&,
                              ::grpc::ServerWriter<pb::StreamResponse>* w) {
    pb::StreamResponse r;
    *r.mutable_message() = agentMessage("m1", "first");
    w->Write(r);
    serverSawCancel = waitForClientCancel(c);
    done.set_value();
    return Status::OK;
  };
  {
    // The inner scope is the point of the test: destroying the stream after one item, without
    // reading to the end, has to cancel the call.
    auto stream = transport->subscribeToTask(ctx, {}, {"", "t1"});
    auto first = stream.next();
    ASSERT_TRUE(first && first->ok());
  }  // the consumer stops here
  // 15 seconds is longer than the handler's own limit of about 10, so the promise is set even when
  // no cancellation arrives, and the next check then reports that.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(serverSawCancel);
}

TEST_F(GrpcTransportTest, CancellingTheContextEndsAStreamWithTheCancellation) {
  std::promise<void> sent;
  agent.subscribeToTask = [&](ServerContext* c, const pb::SubscribeToTaskRequest&,
                              ::grpc::ServerWriter<pb::StreamResponse>* w) {
    pb::StreamResponse r;
    *r.mutable_message() = agentMessage("m1", "first");
    w->Write(r);
    sent.set_value();
    waitForClientCancel(c);
    return Status::OK;
  };
  auto [cctx, cancel] = withCancel(ctx);
  auto stream = transport->subscribeToTask(cctx, {}, {"", "t1"});
  ASSERT_TRUE(stream.next()->ok());
  // The handler is known to be inside the call, past its first write, before the context is
  // cancelled.
  sent.get_future().wait();
  cancel();
  auto last = stream.next();
  // The stream must give one more item holding the cancellation. Ending quietly would look like a
  // normal finish to the consumer.
  ASSERT_TRUE(last && !last->ok());
  EXPECT_TRUE(is(last->error(), errCanceled())) << last->error().message();
  EXPECT_NE(protocolError(last->error()), nullptr);
}

TEST_F(GrpcTransportTest, ADestroyedTransportRefusesCalls) {
  // Destroy returns an Error, and false means it succeeded. Later calls then fail in the client
  // with a fixed message, and a stream reports the refusal as its first item.
  EXPECT_FALSE(transport->destroy());
  EXPECT_EQ(transport->getTask(ctx, {}, {"", "t", std::nullopt}).error().message(),
            "gRPC transport is closed");
  auto stream = transport->subscribeToTask(ctx, {}, {"", "t"});
  EXPECT_FALSE(stream.next()->ok());
}

// ---- connections: TLS, plaintext, Unix socket ----

pb::Task okTask(const std::string& id) {
  // Sets a state along with the id, so that the client can convert the task and the connection
  // tests fail only for connection reasons.
  pb::Task t;
  t.set_id(id);
  t.mutable_status()->set_state(pb::TASK_STATE_COMPLETED);
  return t;
}

TEST(GrpcConnection, TlsWithTheGivenRootsAndRefusedWithout) {
  auto tls = kivo::testing::selfSignedLocalhost();
  FakeAgent agent;
  agent.getTask = [](ServerContext*, const pb::GetTaskRequest& r, pb::Task* o) {
    *o = okTask(r.id());
    return Status::OK;
  };
  FakeServer server(agent, {}, &tls);
  auto target = "localhost:" + std::to_string(server.port());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));

  // The certificate is self-signed, so it also serves as its own root.
  auto trusted = connect(target, trusting(tls.certPem));
  auto ok = trusted->getTask(ctx, {}, {"", "t", std::nullopt});
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  auto untrusted = connect(target, DialOptions{});  // the system roots do not know the test certificate
  auto refused = untrusted->getTask(ctx, {}, {"", "t", std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), model::kInternalError));
}

TEST(GrpcConnection, ATlsClientMeetingAPlaintextAgentSaysSo) {
  FakeAgent agent;
  FakeServer server(agent);
  // Default options mean TLS, while the server was started without TLS material and answers in
  // plaintext.
  auto transport = connect("localhost:" + std::to_string(server.port()), DialOptions{});
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  auto res = transport->getTask(ctx, {}, {"", "t", std::nullopt});
  ASSERT_FALSE(res.ok());
  // The message has to name the cause, so that a user can tell a plaintext port from other
  // connection failures.
  EXPECT_NE(res.error().message().find("first record does not look like a TLS handshake"), std::string::npos)
      << res.error().message();
}

// Over the socket the URL's host and port stay the authority, and with TLS the certificate is checked
// against that host.
TEST(GrpcConnection, AUnixSocketCarriesTheCallWithTheUrlAsAuthority) {
  auto tls = kivo::testing::selfSignedLocalhost();
  struct Case {
    const char* url;
    bool useTls;
    const char* authority;  // empty: the certificate does not match, the call fails
  };
  // Without TLS the host is free to be anything. With TLS, localhost matches the certificate and
  // agent.example does not, so the third call must fail. Port 8443 is not listened on: it appears
  // only in the authority.
  for (const auto& c : std::vector<Case>{{"https://agent.example:443/a2a", false, "agent.example:443"},
                                         {"https://localhost:8443/a2a", true, "localhost:8443"},
                                         {"https://agent.example:443/a2a", true, ""}}) {
    // A new directory on each pass gives a new socket path. It is declared before the server, so
    // it is removed after the server has shut down.
    kivo::testing::TempDir dir;
    std::string socket = dir.file("agent.sock");
    FakeAgent agent;
    agent.getTask = [](ServerContext*, const pb::GetTaskRequest& r, pb::Task* o) {
      *o = okTask(r.id());
      return Status::OK;
    };
    FakeServer server(agent, socket, c.useTls ? &tls : nullptr);
    DialOptions opts = c.useTls ? trusting(tls.certPem) : plaintext();
    opts.unixSocket = socket;
    auto transport = connect(dialTarget(c.url, true), opts);
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
    auto res = transport->getTask(ctx, {}, {"", "t", std::nullopt});
    if (!*c.authority) {
      EXPECT_FALSE(res.ok()) << c.url;
      // The certificate is rejected during the handshake, before any RPC starts, so the agent has
      // nothing recorded. The loop moves on here because there is no last call to look at.
      EXPECT_TRUE(agent.calls().empty());
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.url << ": " << res.error().message();
    EXPECT_EQ(agent.lastCall().authority, c.authority);
  }
}

TEST(GrpcConnection, TheFactoryDialsTheInterfaceUrl) {
  FakeAgent agent;
  agent.getTask = [](ServerContext*, const pb::GetTaskRequest& r, pb::Task* o) {
    *o = okTask(r.id());
    return Status::OK;
  };
  FakeServer server(agent);
  auto factory = newTransportFactory(plaintext());
  // The path is there to show that the factory reduces the URL to host and port before dialling,
  // as dialTarget does.
  model::AgentInterface iface{"http://127.0.0.1:" + std::to_string(server.port()) + "/ignored", "GRPC", "",
                              "1.0"};
  auto ctx = Context::background();
  auto transport = factory->create(ctx, nullptr, iface);
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  auto res = (*transport)->getTask(ctx, {}, {"", "t9", std::nullopt});
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The agent echoes the requested id, so t9 coming back shows that the call reached this server
  // through the factory's transport.
  EXPECT_EQ(res->id, "t9");
}

}  // namespace
}  // namespace kivo::protocol::grpc
