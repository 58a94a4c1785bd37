// An in-test A2A agent speaking the 1.0 gRPC service on 127.0.0.1 (ephemeral port) or a Unix socket,
// built from the same generated code as the client. Each RPC runs the handler a test sets, or answers
// UNIMPLEMENTED; every call's request metadata and authority are recorded.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lf/a2a/v1/a2a.grpc.pb.h"

namespace kivo::testing {

namespace pb = ::lf::a2a::v1;
using ::grpc::ServerContext;
using ::grpc::Status;

template <class Req, class Resp>
using Unary = std::function<Status(ServerContext*, const Req&, Resp*)>;
template <class Req>
using Streaming =
    std::function<Status(ServerContext*, const Req&, ::grpc::ServerWriter<pb::StreamResponse>*)>;

struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::string authority;
};

class FakeAgent final : public pb::A2AService::Service {
 public:
  Unary<pb::SendMessageRequest, pb::SendMessageResponse> sendMessage;
  Streaming<pb::SendMessageRequest> sendStreamingMessage;
  Unary<pb::GetTaskRequest, pb::Task> getTask;
  Unary<pb::ListTasksRequest, pb::ListTasksResponse> listTasks;
  Unary<pb::CancelTaskRequest, pb::Task> cancelTask;
  Streaming<pb::SubscribeToTaskRequest> subscribeToTask;
  Unary<pb::TaskPushNotificationConfig, pb::TaskPushNotificationConfig> createPushConfig;
  Unary<pb::GetTaskPushNotificationConfigRequest, pb::TaskPushNotificationConfig> getPushConfig;
  Unary<pb::ListTaskPushNotificationConfigsRequest, pb::ListTaskPushNotificationConfigsResponse>
      listPushConfigs;
  Unary<pb::DeleteTaskPushNotificationConfigRequest, ::google::protobuf::Empty> deletePushConfig;
  Unary<pb::GetExtendedAgentCardRequest, pb::AgentCard> getExtendedCard;

  std::vector<SeenCall> calls() const;
  SeenCall lastCall() const;

  Status SendMessage(ServerContext* c, const pb::SendMessageRequest* r, pb::SendMessageResponse* o) override;
  Status SendStreamingMessage(ServerContext* c, const pb::SendMessageRequest* r,
                              ::grpc::ServerWriter<pb::StreamResponse>* w) override;
  Status GetTask(ServerContext* c, const pb::GetTaskRequest* r, pb::Task* o) override;
  Status ListTasks(ServerContext* c, const pb::ListTasksRequest* r, pb::ListTasksResponse* o) override;
  Status CancelTask(ServerContext* c, const pb::CancelTaskRequest* r, pb::Task* o) override;
  Status SubscribeToTask(ServerContext* c, const pb::SubscribeToTaskRequest* r,
                         ::grpc::ServerWriter<pb::StreamResponse>* w) override;
  Status CreateTaskPushNotificationConfig(ServerContext* c, const pb::TaskPushNotificationConfig* r,
                                          pb::TaskPushNotificationConfig* o) override;
  Status GetTaskPushNotificationConfig(ServerContext* c, const pb::GetTaskPushNotificationConfigRequest* r,
                                       pb::TaskPushNotificationConfig* o) override;
  Status ListTaskPushNotificationConfigs(ServerContext* c,
                                         const pb::ListTaskPushNotificationConfigsRequest* r,
                                         pb::ListTaskPushNotificationConfigsResponse* o) override;
  Status DeleteTaskPushNotificationConfig(ServerContext* c,
                                          const pb::DeleteTaskPushNotificationConfigRequest* r,
                                          ::google::protobuf::Empty* o) override;
  Status GetExtendedAgentCard(ServerContext* c, const pb::GetExtendedAgentCardRequest* r,
                              pb::AgentCard* o) override;

 private:
  void record(const char* method, ServerContext* c);
  template <class Req, class Resp>
  Status unary(const char* method, const Unary<Req, Resp>& fn, ServerContext* c, const Req* r, Resp* o);
  template <class Req>
  Status streaming(const char* method, const Streaming<Req>& fn, ServerContext* c, const Req* r,
                   ::grpc::ServerWriter<pb::StreamResponse>* w);

  mutable std::mutex mu_;
  std::vector<SeenCall> calls_;
};

struct ServerTls {
  std::string certPem;
  std::string keyPem;
};

// A running server. Listens on 127.0.0.1 with an ephemeral port, or on a Unix socket when given;
// plaintext unless TLS material is given.
class FakeServer {
 public:
  explicit FakeServer(FakeAgent& agent, std::string unixSocket = {}, const ServerTls* tls = nullptr);
  ~FakeServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made fresh for the test run.
ServerTls selfSignedLocalhost();

// A google.rpc.ErrorInfo detail and a Struct detail packed into a status.
Status statusWithDetails(::grpc::StatusCode code, const std::string& message, const std::string& reason,
                         const std::map<std::string, std::string>& infoMeta = {},
                         const std::string& structJson = {});

}  // namespace kivo::testing
