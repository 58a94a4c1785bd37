// kivo-testagent's gRPC interface (lf.a2a.v1.A2AService), called through the generated stub.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "lf/a2a/v1/a2a.grpc.pb.h"
#include "testagent/agent_process.hpp"

namespace {

namespace v1 = lf::a2a::v1;
using json = nlohmann::json;
using kivo::testing::AgentProcess;

// The gRPC interface the agent's card lists.
std::string grpcTarget(const AgentProcess& agent) {
  // The agent's HTTP port is the only one known from its ready line, so the gRPC address is looked
  // up in the card served there. This works with "--bindings grpc" too.
  httplib::Client c("127.0.0.1", agent.port());
  auto res = c.Get("/.well-known/agent-card.json");
  if (!res) throw std::runtime_error("no card");
  const json card = json::parse(res->body);
  for (const auto& i : card["supportedInterfaces"])
    if (i["protocolBinding"] == "GRPC")
      return i["url"].get<std::string>().substr(std::string("http://").size());
  throw std::runtime_error("no gRPC interface in the card");
}

// Holds a plaintext channel to the agent's gRPC interface. The agent has to outlive the calls made
// through it.
struct Stub {
  explicit Stub(const AgentProcess& agent)
      : stub(v1::A2AService::NewStub(
            grpc::CreateChannel(grpcTarget(agent), grpc::InsecureChannelCredentials()))) {}
  std::unique_ptr<v1::A2AService::Stub> stub;
};

// Sets up the context of one call; gRPC allows a ClientContext to be used for a single call only,
// hence the fresh one in each block. The 30 second deadline turns a hanging agent into a failed
// call. An empty token or version=false leaves that metadata out, which the refusal cases rely on.
void prepare(grpc::ClientContext& ctx, const std::string& token = "", bool version = true) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (version) ctx.AddMetadata("a2a-version", "1.0");
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
}

v1::SendMessageRequest says(const std::string& text) {
  v1::SendMessageRequest req;
  auto* m = req.mutable_message();
  m->set_message_id("m-1");
  m->set_role(v1::ROLE_USER);
  m->add_parts()->set_text(text);
  return req;
}

// Unpacks the error details that travel with a status as a serialized google.rpc.Status, and joins
// the first ErrorInfo as reason@domain, for example "TASK_NOT_FOUND@a2a-protocol.org". Bytes that
// do not parse, or details without an ErrorInfo, give an empty string; so does a successful call,
// which the table of cases below uses.
std::string reasonOf(const grpc::Status& st) {
  google::rpc::Status details;
  if (!details.ParseFromString(st.error_details())) return "";
  for (const auto& any : details.details()) {
    google::rpc::ErrorInfo info;
    if (any.UnpackTo(&info)) return info.reason() + "@" + info.domain();
  }
  return "";
}

const std::vector<std::string> kGrpc{"--bindings", "jsonrpc,rest,grpc", "--step-delay", "5"};

TEST(TestAgentGrpc, AnswersAndStreamsLikeTheHttpBindings) {
  AgentProcess agent(kGrpc);
  Stub s(agent);
  {
    grpc::ClientContext ctx;
    prepare(ctx);
    v1::SendMessageResponse resp;
    grpc::Status st = s.stub->SendMessage(&ctx, says("echo over grpc"), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_TRUE(resp.has_message());
    EXPECT_EQ(resp.message().parts(0).text(), "over grpc");
    EXPECT_EQ(resp.message().role(), v1::ROLE_AGENT);
  }
  std::string taskId;
  {
    grpc::ClientContext ctx;
    prepare(ctx);
    auto reader = s.stub->SendStreamingMessage(&ctx, says("task streamed"));
    v1::StreamResponse ev;
    std::vector<v1::StreamResponse::PayloadCase> kinds;
    // Read returns false once the stream is over, whether it ended well or not; only Finish,
    // called afterwards, tells which.
    while (reader->Read(&ev)) {
      kinds.push_back(ev.payload_case());
      // The id is known only from the task event of the stream, and the next block uses it to
      // fetch the same task.
      if (ev.has_task()) taskId = ev.task().id();
    }
    ASSERT_TRUE(reader->Finish().ok());
    using P = v1::StreamResponse;
    EXPECT_EQ(kinds, (std::vector<P::PayloadCase>{P::kTask, P::kStatusUpdate, P::kArtifactUpdate,
                                                  P::kArtifactUpdate, P::kArtifactUpdate, P::kStatusUpdate}));
  }
  {
    grpc::ClientContext ctx;
    prepare(ctx);
    v1::GetTaskRequest req;
    req.set_id(taskId);
    v1::Task task;
    ASSERT_TRUE(s.stub->GetTask(&ctx, req, &task).ok());
    EXPECT_EQ(task.status().state(), v1::TASK_STATE_COMPLETED);
    // The three artifact updates of the stream were appended to one artifact, so the stored task
    // shows three parts.
    EXPECT_EQ(task.artifacts(0).parts_size(), 3);
  }
  {
    grpc::ClientContext ctx;
    prepare(ctx);
    v1::GetTaskRequest req;
    req.set_id("no-such-task");
    v1::Task task;
    grpc::Status st = s.stub->GetTask(&ctx, req, &task);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(reasonOf(st), "TASK_NOT_FOUND@a2a-protocol.org");
  }
}

TEST(TestAgentGrpc, RefusesCallsWithoutTokenOrVersion) {
  AgentProcess agent({"--bindings", "grpc", "--token", "tkn"});
  Stub s(agent);
  struct Case {
    std::string name, token;
    bool version;
    grpc::StatusCode code;
    std::string reason;
  };
  // Each refused case is wrong in one respect only. "no version" carries the right token, so its
  // failure can come only from the missing version.
  const std::vector<Case> cases{
      {"no token", "", true, grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED@a2a-protocol.org"},
      {"wrong token", "nope", true, grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED@a2a-protocol.org"},
      {"no version", "tkn", false, grpc::StatusCode::FAILED_PRECONDITION,
       "VERSION_NOT_SUPPORTED@a2a-protocol.org"},
      {"all there", "tkn", true, grpc::StatusCode::OK, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    grpc::ClientContext ctx;
    prepare(ctx, tc.token, tc.version);
    v1::SendMessageResponse resp;
    grpc::Status st = s.stub->SendMessage(&ctx, says("echo x"), &resp);
    EXPECT_EQ(st.error_code(), tc.code) << st.error_message();
    EXPECT_EQ(reasonOf(st), tc.reason);
    if (tc.code == grpc::StatusCode::UNAUTHENTICATED) {
      // The challenge comes as trailing metadata. Its value is not guaranteed to end in a null
      // character, so the string is built from pointer and length.
      auto challenge = ctx.GetServerTrailingMetadata().find("www-authenticate");
      ASSERT_NE(challenge, ctx.GetServerTrailingMetadata().end());
      EXPECT_EQ(std::string(challenge->second.data(), challenge->second.size()).rfind("Bearer realm=", 0),
                0u);
    }
  }
}

// With --fault-close the stream breaks after its first event, and the client must see UNAVAILABLE
// instead of a normal end. The second half needs an agent of its own because faults are fixed by
// the options at start.
TEST(TestAgentGrpc, InjectedFaultsApply) {
  AgentProcess agent({"--bindings", "grpc", "--fault-close", "--step-delay", "5"});
  Stub s(agent);
  grpc::ClientContext ctx;
  prepare(ctx);
  auto reader = s.stub->SendStreamingMessage(&ctx, says("task cut"));
  v1::StreamResponse ev;
  int events = 0;
  while (reader->Read(&ev)) ++events;
  EXPECT_EQ(events, 1);
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  AgentProcess failing({"--bindings", "grpc", "--fault-error", "UNSUPPORTED_OPERATION"});
  Stub f(failing);
  grpc::ClientContext ctx2;
  prepare(ctx2);
  v1::ListTasksResponse resp;
  grpc::Status st = f.stub->ListTasks(&ctx2, v1::ListTasksRequest(), &resp);
  // UNSUPPORTED_OPERATION shares its gRPC code with the version refusal above, so the reason is
  // what tells the two apart.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reasonOf(st), "UNSUPPORTED_OPERATION@a2a-protocol.org");
}

}  // namespace
