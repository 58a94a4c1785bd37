/*
 * Serves two gRPC services through one set of hooks by turning protobuf messages into JSON and
 * back. A handler first passes begin, which converts the request, records it and asks for
 * admission, and any status other than OK ends the call there. The call then goes through unary,
 * which makes one answer, or stream, which polls an event source and writes messages until it
 * ends, fails or loses its client. The 1.0 service passes its JSON on as it is, while the 0.3
 * service reshapes it through compat03 on the way in and out. GrpcFace owns the hooks, both
 * services and the server.
 */
#include "grpc_face.hpp"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "a2a/v1/a2a.grpc.pb.h"
#include "lf/a2a/v1/a2a.grpc.pb.h"

namespace kivo::testagent {

namespace {

namespace v1 = lf::a2a::v1;
using namespace std::chrono_literals;

// A name outside this list falls through to INTERNAL, so an error kind that gains a new gRPC
// status name needs a line here to reach clients with the right code.
grpc::StatusCode codeNamed(std::string_view name) {
  if (name == "INVALID_ARGUMENT") return grpc::StatusCode::INVALID_ARGUMENT;
  if (name == "NOT_FOUND") return grpc::StatusCode::NOT_FOUND;
  if (name == "FAILED_PRECONDITION") return grpc::StatusCode::FAILED_PRECONDITION;
  if (name == "UNIMPLEMENTED") return grpc::StatusCode::UNIMPLEMENTED;
  if (name == "UNAUTHENTICATED") return grpc::StatusCode::UNAUTHENTICATED;
  if (name == "PERMISSION_DENIED") return grpc::StatusCode::PERMISSION_DENIED;
  return grpc::StatusCode::INTERNAL;
}

// A protocol error as a gRPC status carrying the google.rpc.Status details with its ErrorInfo.
grpc::Status statusOf(const Fault& f) {
  const ErrorKind& k = errorKind(f.reason);
  // One code and one message feed both the plain status and the details record, so a client sees
  // the same error whichever of the two it reads.
  const grpc::StatusCode code = codeNamed(k.grpcStatus);
  const std::string message = faultMessage(f);
  google::rpc::ErrorInfo info;
  info.set_reason(std::string(k.reason));
  info.set_domain(std::string(kErrorDomain));
  google::rpc::Status details;
  details.set_code(static_cast<int>(code));
  details.set_message(message);
  // PackFrom wraps the ErrorInfo in an Any with its type URL, which is how a client finds it among
  // the details.
  details.add_details()->PackFrom(info);
  // The third argument is the binary details field of a gRPC status; by convention it holds a
  // serialized google.rpc.Status, hence the second message built above.
  return grpc::Status(code, message, details.SerializeAsString());
}

// An injected HTTP status in gRPC terms.
grpc::Status statusOfHttp(int status) {
  // UNKNOWN stays for a status that no line below names: 500 gives UNKNOWN, while 503 gives
  // UNAVAILABLE, which clients commonly treat as worth retrying.
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  if (status == 401) code = grpc::StatusCode::UNAUTHENTICATED;
  if (status == 403) code = grpc::StatusCode::PERMISSION_DENIED;
  if (status == 404) code = grpc::StatusCode::UNIMPLEMENTED;
  if (status == 429 || status == 502 || status == 503 || status == 504) code = grpc::StatusCode::UNAVAILABLE;
  return grpc::Status(code, "injected failure (HTTP status " + std::to_string(status) + ")");
}

// Goes through text because protobuf prints JSON only as a string. With the default options, names
// come out in lowerCamelCase and plain fields holding their default value are left out, so code
// reading the result must treat a missing member as that default. On false, error is filled and
// out keeps its old value.
bool toJson(const google::protobuf::Message& m, json& out, std::string& error) {
  std::string text;
  google::protobuf::util::JsonPrintOptions opts;
  auto st = google::protobuf::util::MessageToJsonString(m, &text, opts);
  if (!st.ok()) {
    error = st.ToString();
    return false;
  }
  try {
    out = json::parse(text);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// `lenient` skips members the schema does not define (the 0.3 schema lacks some the records carry).
bool fromJson(const json& value, google::protobuf::Message* m, std::string& error, bool lenient = false) {
  // Strict by default: a member unknown to the schema fails the parse, which lets the 1.0 service
  // notice an answer that does not fit. On failure the message may be partly filled and must not
  // be sent.
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = lenient;
  auto st = google::protobuf::util::JsonStringToMessage(value.dump(), m, opts);
  if (!st.ok()) error = st.ToString();
  return st.ok();
}

// Copies keys and values with explicit lengths, because gRPC hands out string_ref views that need
// not end in a null byte. The multimap keeps a key that was sent more than once.
Metadata metadataOf(const grpc::ServerContext* ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx->client_metadata())
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

// The overrides differ only in message types and in the operation name they pass on, and that name
// is what the hooks use to tell calls apart. The synchronous gRPC server runs handlers on several
// threads, so the hooks may be entered concurrently; the class itself holds no state per call.
class Service final : public v1::A2AService::Service {
 public:
  explicit Service(GrpcHooks& hooks) : hooks_(hooks) {}

  grpc::Status SendMessage(grpc::ServerContext* c, const v1::SendMessageRequest* q,
                           v1::SendMessageResponse* r) override {
    return unary(c, "SendMessage", *q, r);
  }
  grpc::Status SendStreamingMessage(grpc::ServerContext* c, const v1::SendMessageRequest* q,
                                    grpc::ServerWriter<v1::StreamResponse>* w) override {
    return stream(c, "SendStreamingMessage", *q, w);
  }
  grpc::Status GetTask(grpc::ServerContext* c, const v1::GetTaskRequest* q, v1::Task* r) override {
    return unary(c, "GetTask", *q, r);
  }
  grpc::Status ListTasks(grpc::ServerContext* c, const v1::ListTasksRequest* q,
                         v1::ListTasksResponse* r) override {
    return unary(c, "ListTasks", *q, r);
  }
  grpc::Status CancelTask(grpc::ServerContext* c, const v1::CancelTaskRequest* q, v1::Task* r) override {
    return unary(c, "CancelTask", *q, r);
  }
  grpc::Status SubscribeToTask(grpc::ServerContext* c, const v1::SubscribeToTaskRequest* q,
                               grpc::ServerWriter<v1::StreamResponse>* w) override {
    return stream(c, "SubscribeToTask", *q, w);
  }
  grpc::Status CreateTaskPushNotificationConfig(grpc::ServerContext* c,
                                                const v1::TaskPushNotificationConfig* q,
                                                v1::TaskPushNotificationConfig* r) override {
    return unary(c, "CreateTaskPushNotificationConfig", *q, r);
  }
  grpc::Status GetTaskPushNotificationConfig(grpc::ServerContext* c,
                                             const v1::GetTaskPushNotificationConfigRequest* q,
                                             v1::TaskPushNotificationConfig* r) override {
    return unary(c, "GetTaskPushNotificationConfig", *q, r);
  }
  grpc::Status ListTaskPushNotificationConfigs(grpc::ServerContext* c,
                                               const v1::ListTaskPushNotificationConfigsRequest* q,
                                               v1::ListTaskPushNotificationConfigsResponse* r) override {
    return unary(c, "ListTaskPushNotificationConfigs", *q, r);
  }
  grpc::Status GetExtendedAgentCard(grpc::ServerContext* c, const v1::GetExtendedAgentCardRequest* q,
                                    v1::AgentCard* r) override {
    return unary(c, "GetExtendedAgentCard", *q, r);
  }
  grpc::Status DeleteTaskPushNotificationConfig(grpc::ServerContext* c,
                                                const v1::DeleteTaskPushNotificationConfigRequest* q,
                                                google::protobuf::Empty* r) override {
    return unary(c, "DeleteTaskPushNotificationConfig", *q, r);
  }

 private:
  // Admission, faults and the request record as JSON; a non-OK status ends the call.
  grpc::Status begin(grpc::ServerContext* ctx, std::string_view op, const google::protobuf::Message& request,
                     json& params) {
    const Metadata md = metadataOf(ctx);
    std::string error;
    if (!toJson(request, params, error)) return grpc::Status(grpc::StatusCode::INTERNAL, error);
    // Recording comes before admission, so refused calls and calls that get an injected failure
    // also show up in the record. Only a request that could not be turned into JSON is missing.
    hooks_.record(op, md, params);
    std::string challenge;
    if (Fault f = hooks_.admit(md, challenge)) {
      // The challenge travels as trailing metadata because a refused call ends without a response
      // message. It has to be added before the status is returned.
      if (!challenge.empty()) ctx->AddTrailingMetadata("www-authenticate", challenge);
      return statusOf(f);
    }
    // Injected failures come after admission, so a call without valid credentials still gets its
    // authentication error. If both an HTTP status and a protocol error are set up, the status
    // wins.
    if (int status = hooks_.injectedStatus(op)) return statusOfHttp(status);
    if (Fault f = hooks_.injectedError(op)) return statusOf(f);
    // The result of findOperation is used without a null check, so op must be a name in the
    // operation table; a new override has to pass one that is listed there. Validation runs on the
    // JSON form of the request.
    if (Fault f = validateRecord(params, findOperation(op)->record)) return statusOf(f);
    return grpc::Status::OK;
  }

  // Runs begin, then the hook, then the strict conversion into the response. An answer that does
  // not match the schema becomes INTERNAL with the parser's message, which points at the agent and
  // not at the caller.
  grpc::Status unary(grpc::ServerContext* ctx, std::string_view op, const google::protobuf::Message& request,
                     google::protobuf::Message* response) {
    json params;
    if (grpc::Status s = begin(ctx, op, request, params); !s.ok()) return s;
    Outcome out = hooks_.unary(op, params);
    if (out.fault) return statusOf(out.fault);
    std::string error;
    if (!fromJson(out.value, response, error))
      return grpc::Status(grpc::StatusCode::INTERNAL, "the agent's answer does not fit the schema: " + error);
    return grpc::Status::OK;
  }

  // Holds the handler thread for the life of the stream. The event source belongs to this call and
  // is released on whichever return ends it.
  grpc::Status stream(grpc::ServerContext* ctx, std::string_view op, const google::protobuf::Message& request,
                      grpc::ServerWriter<v1::StreamResponse>* writer) {
    json params;
    if (grpc::Status s = begin(ctx, op, request, params); !s.ok()) return s;
    Fault fault;
    std::unique_ptr<EventStream> events = hooks_.stream(op, params, fault);
    if (fault) return statusOf(fault);
    // Asked once before the loop, so a stream keeps the same behaviour from start to end.
    const bool cut = hooks_.closeStreams(op);
    json event;
    while (true) {
      // The 250 ms limit keeps a quiet stream from blocking for good: on Idle the loop looks for a
      // cancelled call and then waits again, so a departed client is noticed after about a quarter
      // of a second.
      switch (events->next(event, 250ms)) {
        case EventStream::Next::End:
          return grpc::Status::OK;
        case EventStream::Next::Idle:
          if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
          continue;
        case EventStream::Next::Event:
          // Leaves only the switch and goes on to the write below, whereas the continue above
          // restarts the while loop.
          break;
      }
      v1::StreamResponse response;
      std::string error;
      if (!fromJson(event, &response, error))
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            "the agent's event does not fit the schema: " + error);
      // Write returns false once the stream is broken, and no later message could get through, so
      // the loop stops here.
      if (!writer->Write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
      // Checked after the write, so the client receives exactly one event and then UNAVAILABLE. A
      // stream that ends before its first event still finishes with OK.
      if (cut) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream cut short as asked");
    }
  }

  GrpcHooks& hooks_;
};

namespace v03 = ::a2a::v1;

// The identifier after "tasks/" in a resource name, and the config id after "pushNotificationConfigs/".
std::string taskIdOf(const std::string& name) {
  // A name without the prefix gives an empty id, which the handlers pass on as it is.
  if (name.rfind("tasks/", 0) != 0) return {};
  // The length is the distance from position 6 to the next slash: in
  // "tasks/t1/pushNotificationConfigs/c1" the slash is at 8, so 2 characters give "t1". For
  // "tasks/t1" find returns npos, and npos - 6 is still large enough for substr to take the rest.
  return name.substr(6, name.find('/', 6) - 6);
}

std::string configIdOf(const std::string& name) {
  const std::string marker = "/pushNotificationConfigs/";
  size_t at = name.find(marker);
  // Takes all that follows the marker, so "tasks/t1/pushNotificationConfigs/c1" gives "c1";
  // without the marker the id is empty.
  return at == std::string::npos ? std::string() : name.substr(at + marker.size());
}

// Handlers name the 0.3 JSON-RPC method and build its params themselves, because this schema
// addresses things by resource name where the methods expect separate ids. The converter handed to
// unary does the reverse for the result.
class Service03 final : public v03::A2AService::Service {
 public:
  explicit Service03(GrpcHooks& hooks) : hooks_(hooks) {}

  grpc::Status SendMessage(grpc::ServerContext* c, const v03::SendMessageRequest* q,
                           v03::SendMessageResponse* r) override {
    // Two objects, since request keeps the protobuf-JSON form that begin records, while params
    // receives the kind-tagged form that call03 expects.
    json request, params;
    if (grpc::Status s = begin(c, "message/send", *q, request); !s.ok()) return s;
    Fault fault;
    if (!compat03::sendParamsFromProto(request, params, fault)) return statusOf(fault);
    return unary("message/send", params, r, compat03::protoEvent);
  }
  grpc::Status SendStreamingMessage(grpc::ServerContext* c, const v03::SendMessageRequest* q,
                                    grpc::ServerWriter<v03::StreamResponse>* w) override {
    json request, params;
    if (grpc::Status s = begin(c, "message/stream", *q, request); !s.ok()) return s;
    Fault fault;
    if (!compat03::sendParamsFromProto(request, params, fault)) return statusOf(fault);
    return stream(c, "message/stream", params, w);
  }
  grpc::Status GetTask(grpc::ServerContext* c, const v03::GetTaskRequest* q, v03::Task* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/get", *q, request); !s.ok()) return s;
    json params{{"id", taskIdOf(q->name())}};
    // A length of 0 is taken as not set and left out, so the method sees historyLength only when
    // it is positive.
    if (q->history_length() > 0) params["historyLength"] = q->history_length();
    return unary("tasks/get", params, r, compat03::protoTask);
  }
  grpc::Status CancelTask(grpc::ServerContext* c, const v03::CancelTaskRequest* q, v03::Task* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/cancel", *q, request); !s.ok()) return s;
    return unary("tasks/cancel", json{{"id", taskIdOf(q->name())}}, r, compat03::protoTask);
  }
  grpc::Status TaskSubscription(grpc::ServerContext* c, const v03::TaskSubscriptionRequest* q,
                                grpc::ServerWriter<v03::StreamResponse>* w) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/resubscribe", *q, request); !s.ok()) return s;
    return stream(c, "tasks/resubscribe", json{{"id", taskIdOf(q->name())}}, w);
  }
  grpc::Status CreateTaskPushNotificationConfig(grpc::ServerContext* c,
                                                const v03::CreateTaskPushNotificationConfigRequest* q,
                                                v03::TaskPushNotificationConfig* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/pushNotificationConfig/set", *q, request); !s.ok()) return s;
    // Here the task comes from the parent name, such as "tasks/t1", and the rest of the config
    // from the recorded JSON request.
    return unary("tasks/pushNotificationConfig/set",
                 compat03::pushConfigParamsFromProto(taskIdOf(q->parent()), request), r, compat03::protoPushConfig);
  }
  grpc::Status GetTaskPushNotificationConfig(grpc::ServerContext* c,
                                             const v03::GetTaskPushNotificationConfigRequest* q,
                                             v03::TaskPushNotificationConfig* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/pushNotificationConfig/get", *q, request); !s.ok()) return s;
    json params{{"id", taskIdOf(q->name())}, {"pushNotificationConfigId", configIdOf(q->name())}};
    return unary("tasks/pushNotificationConfig/get", params, r, compat03::protoPushConfig);
  }
  grpc::Status ListTaskPushNotificationConfig(grpc::ServerContext* c,
                                              const v03::ListTaskPushNotificationConfigRequest* q,
                                              v03::ListTaskPushNotificationConfigResponse* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/pushNotificationConfig/list", *q, request); !s.ok()) return s;
    return unary("tasks/pushNotificationConfig/list", json{{"id", taskIdOf(q->parent())}}, r, [](const json& list) {
      // The method returns a bare array, but a protobuf message maps to a JSON object, so the
      // converted configs are wrapped in the "configs" member. An empty list gives an empty array.
      json out{{"configs", json::array()}};
      for (const auto& cfg : list) out["configs"].push_back(compat03::protoPushConfig(cfg));
      return out;
    });
  }
  grpc::Status DeleteTaskPushNotificationConfig(grpc::ServerContext* c,
                                                const v03::DeleteTaskPushNotificationConfigRequest* q,
                                                google::protobuf::Empty* r) override {
    json request;
    if (grpc::Status s = begin(c, "tasks/pushNotificationConfig/delete", *q, request); !s.ok()) return s;
    json params{{"id", taskIdOf(q->name())}, {"pushNotificationConfigId", configIdOf(q->name())}};
    // Empty has no fields, so the method's result is dropped and an empty object is parsed in its
    // place.
    return unary("tasks/pushNotificationConfig/delete", params, r, [](const json&) { return json::object(); });
  }

 private:
  grpc::Status begin(grpc::ServerContext* ctx, std::string_view method, const google::protobuf::Message& request,
                     json& params) {
    const Metadata md = metadataOf(ctx);
    std::string error;
    if (!toJson(request, params, error)) return grpc::Status(grpc::StatusCode::INTERNAL, error);
    hooks_.record(method, md, params);
    std::string challenge;
    // Uses the 0.3 admission hook, so the rules for the two protocol versions can differ although
    // both services share a port.
    if (Fault f = hooks_.admit03(md, challenge)) {
      if (!challenge.empty()) ctx->AddTrailingMetadata("www-authenticate", challenge);
      return statusOf(f);
    }
    return grpc::Status::OK;
  }

  // Convert is a template parameter so that both the compat03 functions and the lambdas above fit.
  // It runs only when there is no fault, since the result has no meaning otherwise.
  template <class Convert>
  grpc::Status unary(const std::string& method, const json& params, google::protobuf::Message* response,
                     Convert convert) {
    compat03::Reply reply = hooks_.call03(method, params);
    if (reply.fault) return statusOf(reply.fault);
    std::string error;
    if (!fromJson(convert(reply.result), response, error, true))
      return grpc::Status(grpc::StatusCode::INTERNAL, "the agent's answer does not fit the 0.3 schema: " + error);
    return grpc::Status::OK;
  }

  grpc::Status stream(grpc::ServerContext* ctx, const std::string& method, const json& params,
                      grpc::ServerWriter<v03::StreamResponse>* writer) {
    compat03::Reply reply = hooks_.call03(method, params);
    if (reply.fault) return statusOf(reply.fault);
    json event;
    while (true) {
      // The stream pointer is used without a check: a method run through here must set
      // reply.stream whenever it reports no fault.
      switch (reply.stream->next(event, 250ms)) {
        case EventStream::Next::End:
          return grpc::Status::OK;
        case EventStream::Next::Idle:
          if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
          continue;
        case EventStream::Next::Event:
          break;
      }
      v03::StreamResponse response;
      std::string error;
      // Events arrive in 1.0 form and take two steps, first to the kind-tagged 0.3 record and then
      // to its protobuf-JSON form. The lenient flag drops members this schema lacks instead of
      // ending the stream.
      if (!fromJson(compat03::protoEvent(compat03::event(event)), &response, error, true))
        return grpc::Status(grpc::StatusCode::INTERNAL, "the agent's event does not fit the 0.3 schema: " + error);
      if (!writer->Write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
    }
  }

  GrpcHooks& hooks_;
};

}  // namespace

// Member order matters: the services keep references to hooks, so hooks comes first, and server
// comes last so that it is destroyed before the services it calls.
struct GrpcFace::Impl {
  GrpcHooks hooks;
  Service service{hooks};
  Service03 service03{hooks};
  std::unique_ptr<grpc::Server> server;
};

GrpcFace::GrpcFace(GrpcHooks hooks) : impl_(std::make_unique<Impl>()) {
  // Assigns into the existing object, so the references the services already hold stay valid and
  // see the new hooks.
  impl_->hooks = std::move(hooks);
}

GrpcFace::~GrpcFace() {
  stop();
}

int GrpcFace::start() {
  // Port 0 in the address lets the system choose, and BuildAndStart writes the chosen number here.
  // It stays 0 if binding fails, which the return below turns into -1.
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&impl_->service);
  // The 0.3 service is registered only when its hook is set; without it, gRPC itself answers those
  // calls with UNIMPLEMENTED.
  if (impl_->hooks.call03) builder.RegisterService(&impl_->service03);
  impl_->server = builder.BuildAndStart();
  return impl_->server && port > 0 ? port : -1;
}

// May be called repeatedly or without a successful start, as the destructor relies on: the reset
// at the end makes a second call do nothing.
void GrpcFace::stop() {
  if (impl_->server) {
    // Calls in progress get two seconds to finish and are then cancelled, which idle streams
    // notice at their next poll. Wait then blocks until the shutdown is complete, so the hooks are
    // no longer in use when this returns.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace kivo::testagent
