// The 1.0 gRPC transport: each operation converts its request, sends the call with the service params
// as metadata under the Context's deadline and cancellation, and converts the answer or the status.
#include "protocol/grpc/transport.hpp"

#include <functional>

#include "base/log.hpp"
#include "lf/a2a/v1/a2a.grpc.pb.h"
#include "protocol/grpc/convert.hpp"
#include "protocol/grpc/internal.hpp"

namespace kivo::protocol::grpc {

namespace {

using namespace detail;
using model::ServiceParams;
using Stub = pb::A2AService::Stub;

// Names are copied as the caller wrote them; lower-casing is left to prepareCall.
Metadata metadataOf(const ServiceParams& params) {
  Metadata md;
  for (const auto& [name, values] : params) md[name] = values;
  return md;
}

// Runs one unary call: metadata and deadline in, header and trailer captured, the status converted.
template <class Req, class Resp, class Rpc>
Error unary(const Context& ctx, const ServiceParams& params, const Req& req, Resp* resp, Rpc rpc) {
  Metadata md = metadataOf(params);
  // The check has to come before prepareCall, which relies on it. On failure no call is started
  // and resp is left untouched.
  if (Error err = validateMetadata(md)) return err;
  ::grpc::ClientContext cc;
  prepareCall(cc, ctx, md);
  ::grpc::Status status;
  {
    // The guard's scope covers just the blocking call: a cancelled Context interrupts it, and the
    // link to cc is gone before the status is converted.
    CallCancel cancel(ctx, cc);
    status = rpc(&cc, req, resp);
  }
  // An OK status gives an empty error, and only then may the caller use resp.
  return statusError(status, cc, ctx);
}

// Gives the numbers in wire order, separated by spaces: fields 7 and 9 become "[7 9]". It is used
// for the debug log only.
std::string unknownFieldNumbers(const pb::StreamResponse& msg) {
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  std::string out = "[";
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (i) out += ' ';
    out += std::to_string(unknown.field(i).number());
  }
  return out + "]";
}

// One stream item: an event, nothing (a payload this schema does not know, skipped), or an error.
Result<std::optional<model::Event>> eventOf(const Context& ctx, const pb::StreamResponse& msg) {
  // Each fromProto overload returns a different Result type, so the lambda is generic. It folds
  // them all into one optional Event and puts the name of the failed step in front of an error.
  auto convert = [](auto r, const char* what) -> Result<std::optional<model::Event>> {
    if (!r) return wrap(r.error(), what);
    return std::optional<model::Event>(model::Event(r.take()));
  };
  switch (msg.payload_case()) {
    case pb::StreamResponse::kTask:
      return convert(fromProto(msg.task()), "failed to convert task");
    case pb::StreamResponse::kMessage:
      return convert(fromProto(msg.message()), "failed to convert message");
    case pb::StreamResponse::kStatusUpdate:
      return convert(fromProto(msg.status_update()), "failed to convert status update");
    case pb::StreamResponse::kArtifactUpdate:
      return convert(fromProto(msg.artifact_update()), "failed to convert artifact update");
    case pb::StreamResponse::PAYLOAD_NOT_SET:
      break;
  }
  // A payload kind added to the schema later is not known to the generated code and shows up as an
  // unknown field with no payload set. That item is skipped so the stream goes on; a message with
  // neither a payload nor unknown fields is an error.
  if (msg.GetReflection()->GetUnknownFields(msg).field_count() > 0) {
    log::from(ctx).debug("skipping unsupported gRPC stream response",
                         {{"payload_type", "<nil>"}, {"unknown_fields", unknownFieldNumbers(msg)}});
    return std::optional<model::Event>{};
  }
  return Error::msg("stream response has no payload");
}

using StartStream =
    std::function<std::unique_ptr<::grpc::ClientReader<pb::StreamResponse>>(::grpc::ClientContext*)>;

// Ends a call the consumer stopped reading: cancel it, then collect its status so the call is released.
struct StreamCloser {
  ::grpc::ClientContext& cc;
  // A reference to the reader variable in drain, so the closer must be declared after both the
  // reader and the ClientContext in order to be destroyed before them.
  std::unique_ptr<::grpc::ClientReader<pb::StreamResponse>>& reader;
  bool finished = false;
  ~StreamCloser() {
    // After a normal end the status has already been collected, and Finish may be called only once
    // per call. A null reader means there is no call to end.
    if (finished || !reader) return;
    // Cancelling first keeps Finish from waiting for a server that is still sending. The status is
    // dropped, because nobody is left to read it.
    cc.TryCancel();
    reader->Finish();
  }
};

// A coroutine that yields the events of one server stream, followed by at most one error. The
// parameters are taken by value so that they live in the coroutine frame; references could dangle
// once the caller has returned and the stream is still being read. The locals depend on each other
// in order: cc, then the cancel guard, the reader and the closer, which are destroyed in reverse.
// Dropping the stream early therefore first ends the call, then removes the cancel callback, and
// frees the ClientContext last.
Stream<model::Event> drain(Context ctx, ServiceParams params, StartStream start) {
  Metadata md = metadataOf(params);
  if (Error err = validateMetadata(md)) {
    co_yield err;
    co_return;
  }
  ::grpc::ClientContext cc;
  prepareCall(cc, ctx, md);
  CallCancel cancel(ctx, cc);
  std::unique_ptr<::grpc::ClientReader<pb::StreamResponse>> reader = start(&cc);
  StreamCloser closer{cc, reader};
  pb::StreamResponse msg;
  // Read blocks for the next message and returns false both at the regular end and on failure;
  // only Finish below tells which it was.
  while (reader->Read(&msg)) {
    auto item = eventOf(ctx, msg);
    if (!item) {
      co_yield item.error();
      // An item that cannot be converted ends the stream. Returning here runs the closer with
      // finished still false, which cancels the rest of the call.
      co_return;
    }
    // The outer Result has been checked; an empty optional inside it is a skipped payload, so
    // nothing is yielded and reading continues.
    if (item->has_value()) co_yield std::move(**item);
    msg.Clear();
  }
  ::grpc::Status status = reader->Finish();
  // Set before the co_yield below, because the consumer may drop the stream at that point and the
  // closer would then call Finish a second time.
  closer.finished = true;
  if (Error err = statusError(status, cc, ctx)) co_yield err;
}

// Maps each client operation to one stub method. Unary operations go through call and unary,
// streaming ones through drain, and requests whose conversion can fail are converted first, so
// that a bad request never reaches the network. After destroy the stub is null, and each operation
// reports the transport as closed instead of using it.
class GrpcTransport final : public client::Transport {
 public:
  explicit GrpcTransport(ConnectionPtr conn)
      : conn_(std::move(conn)), stub_(std::make_shared<Stub>(conn_->channel())) {}

  Result<model::SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                               const model::SendMessageRequest& req) override {
    auto preq = toProto(req);
    if (!preq) return preq.error();
    pb::SendMessageResponse resp;
    if (Error err = call(ctx, params, *preq, &resp, &Stub::SendMessage)) {
      return err;
    }
    return fromProto(resp);
  }

  Stream<model::Event> sendStreamingMessage(Context ctx, ServiceParams params,
                                            model::SendMessageRequest req) override {
    auto preq = toProto(req);
    // A stream has no Result of its own around it, so failures before the call are delivered as a
    // stream that holds just the error.
    if (!preq) return Stream<model::Event>::ofError(preq.error());
    if (!stub_) return Stream<model::Event>::ofError(closedError());
    // The lambda owns a share of the stub and the converted request. A stream already handed out
    // thus keeps working after destroy, and the request lives as long as the reader created from
    // it.
    return drain(ctx, params, [stub = stub_, r = preq.take()](::grpc::ClientContext* cc) {
      return stub->SendStreamingMessage(cc, r);
    });
  }

  Result<model::Task> getTask(const Context& ctx, const ServiceParams& params,
                              const model::GetTaskRequest& req) override {
    pb::Task resp;
    if (Error err = call(ctx, params, toProto(req), &resp, &Stub::GetTask)) {
      return err;
    }
    return taskOf(resp);
  }

  Result<model::ListTasksResponse> listTasks(const Context& ctx, const ServiceParams& params,
                                             const model::ListTasksRequest& req) override {
    pb::ListTasksResponse resp;
    if (Error err = call(ctx, params, toProto(req), &resp, &Stub::ListTasks)) {
      return err;
    }
    return fromProto(resp);
  }

  Result<model::Task> cancelTask(const Context& ctx, const ServiceParams& params,
                                 const model::CancelTaskRequest& req) override {
    auto preq = toProto(req);
    if (!preq) return preq.error();
    pb::Task resp;
    if (Error err = call(ctx, params, *preq, &resp, &Stub::CancelTask)) {
      return err;
    }
    return taskOf(resp);
  }

  Stream<model::Event> subscribeToTask(Context ctx, ServiceParams params,
                                       model::SubscribeToTaskRequest req) override {
    // Streams do not pass through call, so the closed check is made here. This request's
    // conversion cannot fail, which leaves it as the only early error.
    if (!stub_) return Stream<model::Event>::ofError(closedError());
    return drain(ctx, params, [stub = stub_, r = toProto(req)](::grpc::ClientContext* cc) {
      return stub->SubscribeToTask(cc, r);
    });
  }

  Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                 const model::PushConfig& req) override {
    auto preq = toProto(req);
    if (!preq) return preq.error();
    pb::TaskPushNotificationConfig resp;
    if (Error err = call(ctx, params, *preq, &resp, &Stub::CreateTaskPushNotificationConfig)) {
      return err;
    }
    return configOf(resp);
  }

  Result<model::PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                              const model::GetTaskPushConfigRequest& req) override {
    pb::TaskPushNotificationConfig resp;
    if (Error err = call(ctx, params, toProto(req), &resp, &Stub::GetTaskPushNotificationConfig)) {
      return err;
    }
    return configOf(resp);
  }

  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const ServiceParams& params, const model::ListTaskPushConfigRequest& req) override {
    pb::ListTaskPushNotificationConfigsResponse resp;
    if (Error err = call(ctx, params, toProto(req), &resp, &Stub::ListTaskPushNotificationConfigs)) {
      return err;
    }
    return fromProto(resp);
  }

  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                             const model::DeleteTaskPushConfigRequest& req) override {
    // The answer carries no data; the RPC signature still needs a message to fill, and the status
    // alone decides the result.
    google::protobuf::Empty resp;
    return call(ctx, params, toProto(req), &resp, &Stub::DeleteTaskPushNotificationConfig);
  }

  Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                                const model::GetExtendedAgentCardRequest& req) override {
    pb::AgentCard resp;
    if (Error err = call(ctx, params, toProto(req), &resp, &Stub::GetExtendedAgentCard)) {
      return err;
    }
    return fromProto(resp);
  }

  // Dropping the channel closes it once no stream still holds the stub; gRPC reports no close error.
  Error destroy() override {
    stub_.reset();
    conn_.reset();
    return {};
  }

 private:
  static Error closedError() { return Error::msg("gRPC transport is closed"); }

  // Req and Resp are deduced from both the arguments and the stub method, so a request paired with
  // the wrong RPC does not compile. Capturing this is sound because unary runs the lambda before
  // it returns.
  template <class Req, class Resp>
  Error call(const Context& ctx, const ServiceParams& params, const Req& req, Resp* resp,
             ::grpc::Status (Stub::*rpc)(::grpc::ClientContext*, const Req&, Resp*)) {
    if (!stub_) return closedError();
    return unary(ctx, params, req, resp, [this, rpc](::grpc::ClientContext* cc, const Req& r, Resp* o) {
      return ((*stub_).*rpc)(cc, r, o);
    });
  }

  // Used by getTask and cancelTask, so that a bad answer is reported with the same prefix as a bad
  // task in a stream.
  static Result<model::Task> taskOf(const pb::Task& t) {
    auto task = fromProto(t);
    if (!task) return wrap(task.error(), "failed to convert task");
    return task;
  }
  static Result<model::PushConfig> configOf(const pb::TaskPushNotificationConfig& c) {
    auto config = fromProto(c);
    if (!config) return wrap(config.error(), "failed to convert config");
    return config;
  }

  // Must stay declared before stub_: members are initialised in declaration order, and the stub is
  // built from conn_->channel().
  ConnectionPtr conn_;
  std::shared_ptr<Stub> stub_;
};

}  // namespace

// The connection must not be null, since the constructor takes the channel from it at once.
client::TransportPtr newTransport(ConnectionPtr connection) {
  return std::make_shared<GrpcTransport>(std::move(connection));
}

client::TransportFactoryPtr newTransportFactory(DialOptions options) {
  // The options are kept in the factory and used again for each transport, so every creation dials
  // its own connection. The agent card and the Context are not used.
  return client::transportFactoryFn(
      [options = std::move(options)](const Context&, const model::AgentCard*,
                                     const model::AgentInterface& iface) -> Result<client::TransportPtr> {
        // The second argument tells dialTarget whether the options name a Unix socket, in addition
        // to the URL of the interface.
        auto conn = dial(dialTarget(iface.url, !options.unixSocket.empty()), options);
        if (!conn) return conn.error();
        return newTransport(conn.take());
      });
}

client::FactoryOption withGrpcTransport(DialOptions options) {
  return client::withTransport(std::string(kBinding), newTransportFactory(std::move(options)));
}

}  // namespace kivo::protocol::grpc
