// gRPC 0.3 (service "a2a.v1.A2AService"): resource names instead of identifiers, no tenant. Records
// cross through the schema's JSON mapping, which is the protobuf-JSON form of convert.hpp, so the
// field rules of the other 0.3 bindings apply here unchanged (a raw part's file_with_bytes holds the
// base64 text of its bytes, data parts that are not objects travel wrapped). The schema carries no
// task listing, no file name, no part metadata and no referenced task ids; those are not sent.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>

#include "a2a/v1/a2a.grpc.pb.h"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "protocol/cardfetch/cardconv.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/grpc/internal.hpp"
#include "protocol/grpc/transport.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::compat03 {

namespace pb03 = ::a2a::v1;

using namespace model;
using Stub03 = pb03::A2AService::Stub;

namespace {

// ---- records through the JSON mapping ----------------------------------------------------------------

template <class M>
Result<M> protoFromJson(const OrderedJson& j) {
  M out;
  google::protobuf::util::JsonParseOptions opts;
  // Members that the schema has no field for are dropped instead of failing the conversion. The
  // JSON form is shared with the other 0.3 bindings and may hold more than this schema does, so a
  // strict parse would refuse such requests.
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(dumpJson(j), &out, opts);
  if (!st.ok()) return Error::msg("failed to convert request: " + std::string(st.message()));
  return out;
}

// The default print options write lowerCamelCase names and enum values by name, and leave out
// fields at their default value. The readers of convert.hpp therefore see an empty string field as
// a missing member.
Result<Json> jsonFromProto(const google::protobuf::Message& m) {
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(m, &text, {});
  if (!st.ok()) return Error::msg("failed to read response: " + std::string(st.message()));
  return parseJson(text);
}

Result<Task> taskFromProto(const Context& ctx, const pb03::Task& t) {
  auto j = jsonFromProto(t);
  if (!j) return j.error();
  auto task = taskFromProtoJson(ctx, *j);
  if (!task) return wrap(task.error(), "failed to convert task");
  return task;
}

Result<Event> eventFromProto(const Context& ctx, const pb03::StreamResponse& msg) {
  // Tested on the message itself, because an unset payload would print as an object without a
  // payload member and the cause would be harder to tell from the JSON reader's error.
  if (msg.payload_case() == pb03::StreamResponse::PAYLOAD_NOT_SET)
    return Error::msg("stream response has no payload");
  auto j = jsonFromProto(msg);
  if (!j) return j.error();
  return streamResponseFromProtoJson(ctx, *j);
}

// The text after `prefix` in `name` up to the next "/"; nullopt when the prefix is absent, or when the
// text is empty and `allowEmpty` is false.
std::optional<std::string> segmentAfter(const std::string& name, std::string_view prefix, bool allowEmpty) {
  // The first occurrence counts, wherever it stands in the name; the rest of the name is not
  // checked.
  size_t at = name.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + prefix.size();
  // Without a further "/", find gives npos and the oversized count makes substr run to the end.
  // For "tasks/t1/pushNotificationConfigs/c1", the prefix "tasks/" gives begin 6 and the next
  // slash at 8, so "t1"; "pushNotificationConfigs/" is found at 9, so begin is 33 and the rest is
  // "c1".
  std::string seg = name.substr(begin, name.find('/', begin) - begin);
  if (seg.empty() && !allowEmpty) return std::nullopt;
  return seg;
}

// Reads the fields directly instead of through JSON. The task id exists only in the resource name,
// while the config id stands both there and in the inner configuration, and the two must agree.
Result<PushConfig> pushConfigFromProto(const pb03::TaskPushNotificationConfig& c) {
  auto taskId = segmentAfter(c.name(), "tasks/", false);
  if (!taskId) return wrap(Error::msg("invalid or missing task ID in name: " + quote(c.name())), "failed to extract task id");
  // An empty config id is let through here, unlike an empty task id. It then passes the comparison
  // below only if the inner id is empty too.
  auto configId = segmentAfter(c.name(), "pushNotificationConfigs/", true);
  if (!configId)
    return wrap(Error::msg("invalid or missing config ID in name: " + quote(c.name())), "failed to extract config id");
  if (!c.has_push_notification_config())
    return wrap(Error::msg("push notification config is nil"), "failed to convert push config");
  const auto& inner = c.push_notification_config();
  if (inner.id() != *configId)
    return wrap(Error::msg("config id mismatch: " + quote(inner.id()) + " != " + quote(*configId)),
                "failed to convert push config");
  PushConfig out;
  out.taskId = *taskId;
  out.id = inner.id();
  out.url = inner.url();
  out.token = inner.token();
  // Only the first scheme is kept. With an empty scheme list the authentication stays unset, and
  // any credentials sent with it are dropped. The initializer order is credentials, then scheme.
  if (inner.has_authentication() && inner.authentication().schemes_size() > 0)
    out.authentication = PushAuthInfo{inner.authentication().credentials(), inner.authentication().schemes(0)};
  return out;
}

// Goes from proto to JSON, from there to the 1.0 card layout, and then into the record. The
// interfaces are the exception: whatever the JSON route produced for them is replaced from the
// proto fields.
Result<AgentCard> cardFromProto(const pb03::AgentCard& card) {
  auto j = jsonFromProto(card);
  if (!j) return j.error();
  auto v1 = cardfetch::detail::toV1Card(*j);
  if (!v1) return v1.error();
  auto out = fromJson<AgentCard>(*v1);
  if (!out) return out.error();
  // The card's main URL with its preferred transport and version, then each additional interface.
  out->supportedInterfaces = List<AgentInterface>::emptySet();
  out->supportedInterfaces.push_back(AgentInterface{.url = card.url(),
                                                    .protocolBinding = card.preferred_transport(),
                                                    .tenant = {},
                                                    .protocolVersion = card.protocol_version()});
  // These entries are all given version "0.3", whereas the main one takes the version the card
  // states. Duplicates are not removed: an agent that repeats its main URL here gets two entries
  // for it.
  for (const auto& i : card.additional_interfaces()) {
    out->supportedInterfaces.push_back(AgentInterface{
        .url = i.url(), .protocolBinding = i.transport(), .tenant = {}, .protocolVersion = "0.3"});
  }
  return out;
}

std::string taskName(std::string_view id) {
  return "tasks/" + std::string(id);
}

// ---- calls -----------------------------------------------------------------------------------------

grpc::detail::Metadata metadataOf(const ServiceParams& params) {
  // Parameter names are translated to their 0.3 spelling first, so the validation that the callers
  // run afterwards sees the names that are really sent.
  grpc::detail::Metadata md;
  for (const auto& [name, values] : serviceParams03(params)) md[name] = values;
  return md;
}

// Ends a call the consumer stopped reading: cancel it, then collect its status so the call is released.
struct ReaderCloser {
  ::grpc::ClientContext& cc;
  // A reference to the caller's pointer, as is cc, so a ReaderCloser must be declared after both
  // and be destroyed before them.
  std::unique_ptr<::grpc::ClientReader<pb03::StreamResponse>>& reader;
  // Set once the owner has called Finish itself, since Finish may be called only once per call.
  bool finished = false;
  ~ReaderCloser() {
    if (finished || !reader) return;
    // Finish blocks until the call has ended. Without the cancel first, dropping a stream early
    // would wait for as long as the agent keeps it open. The status is ignored because nobody is
    // left to read it.
    cc.TryCancel();
    reader->Finish();
  }
};

using StartReader =
    std::function<std::unique_ptr<::grpc::ClientReader<pb03::StreamResponse>>(::grpc::ClientContext*)>;

// The arguments are taken by value because this is a coroutine: its body can resume after the
// caller's own variables are gone. `start` lives in the coroutine frame as well, and keeps the
// stub and the request it captured alive for as long as the stream exists. Errors are yielded as
// the last item.
Stream<Event> drainEvents(Context ctx, ServiceParams params, StartReader start) {
  grpc::detail::Metadata md = metadataOf(params);
  if (Error err = grpc::detail::validateMetadata(md)) {
    co_yield err;
    co_return;
  }
  ::grpc::ClientContext cc;
  grpc::detail::prepareCall(cc, ctx, md);
  grpc::detail::CallCancel cancel(ctx, cc);
  std::unique_ptr<::grpc::ClientReader<pb03::StreamResponse>> reader = start(&cc);
  // Declared after cc, cancel and reader, so it is destroyed before them and can still use the
  // context and the reader when the consumer abandons the stream at a co_yield.
  ReaderCloser closer{cc, reader};
  pb03::StreamResponse msg;
  // Read returns false both at the regular end and on a failure; only the status from Finish tells
  // the two apart.
  while (reader->Read(&msg)) {
    auto event = eventFromProto(ctx, msg);
    if (!event) {
      co_yield event.error();
      // Leaves without Finish, so the closer cancels the call: one unreadable event ends the whole
      // stream.
      co_return;
    }
    co_yield event.take();
    msg.Clear();
  }
  ::grpc::Status status = reader->Finish();
  closer.finished = true;
  if (Error err = grpc::detail::statusError(status, cc, ctx)) co_yield err;
}

// Unary methods build a 0.3 request, run it through call() and convert the reply; the two
// streaming methods hand a starter to drainEvents. A null stub_ marks the transport as closed.
class GrpcTransport final : public client::Transport {
 public:
  explicit GrpcTransport(grpc::ConnectionPtr conn)
      : conn_(std::move(conn)), stub_(std::make_shared<Stub03>(conn_->channel())) {}

  Result<SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                        const SendMessageRequest& req) override {
    auto preq = protoFromJson<pb03::SendMessageRequest>(sendRequestToProtoJson(req));
    if (!preq) return preq.error();
    pb03::SendMessageResponse resp;
    if (Error err = call(ctx, params, *preq, &resp, &Stub03::SendMessage)) return err;
    // The reply holds either a task or a message, and each has its own converter. A reply with
    // neither set falls through to the error at the end.
    if (resp.payload_case() == pb03::SendMessageResponse::kTask) {
      auto task = taskFromProto(ctx, resp.task());
      if (!task) return task.error();
      return SendMessageResult(task.take());
    }
    if (resp.payload_case() == pb03::SendMessageResponse::kMsg) {
      auto j = jsonFromProto(resp.msg());
      if (!j) return j.error();
      auto message = messageFromProtoJson(ctx, *j);
      if (!message) return wrap(message.error(), "failed to convert message");
      return SendMessageResult(message.take());
    }
    return Error::msg("unsupported SendMessageResponse payload type: <nil>");
  }

  // Not a coroutine itself: the request is converted and the stub checked right at the call, and a
  // failure comes back as a stream holding just that error.
  Stream<Event> sendStreamingMessage(Context ctx, ServiceParams params, SendMessageRequest req) override {
    auto preq = protoFromJson<pb03::SendMessageRequest>(sendRequestToProtoJson(req));
    if (!preq) return Stream<Event>::ofError(preq.error());
    if (!stub_) return Stream<Event>::ofError(closedError());
    return drainEvents(std::move(ctx), std::move(params),
                       [stub = stub_, r = preq.take()](::grpc::ClientContext* cc) {
                         return stub->SendStreamingMessage(cc, r);
                       });
  }

  Result<Task> getTask(const Context& ctx, const ServiceParams& params, const GetTaskRequest& req) override {
    pb03::GetTaskRequest preq;
    preq.set_name(taskName(req.id));
    if (req.historyLength) preq.set_history_length(static_cast<int32_t>(*req.historyLength));
    pb03::Task resp;
    if (Error err = call(ctx, params, preq, &resp, &Stub03::GetTask)) return err;
    return taskFromProto(ctx, resp);
  }

  Result<ListTasksResponse> listTasks(const Context&, const ServiceParams&, const ListTasksRequest&) override {
    // Answered locally without a call, so a closed transport gives this same error.
    return newProtocolError(kUnsupportedOperation, "listing tasks is not available over gRPC in protocol 0.3");
  }

  Result<Task> cancelTask(const Context& ctx, const ServiceParams& params,
                          const CancelTaskRequest& req) override {
    pb03::CancelTaskRequest preq;
    preq.set_name(taskName(req.id));
    pb03::Task resp;
    if (Error err = call(ctx, params, preq, &resp, &Stub03::CancelTask)) return err;
    return taskFromProto(ctx, resp);
  }

  Stream<Event> subscribeToTask(Context ctx, ServiceParams params, SubscribeToTaskRequest req) override {
    // Checked before the lambda is built, because the lambda uses its copy of the stub without a
    // test.
    if (!stub_) return Stream<Event>::ofError(closedError());
    pb03::TaskSubscriptionRequest preq;
    preq.set_name(taskName(req.id));
    return drainEvents(std::move(ctx), std::move(params), [stub = stub_, preq](::grpc::ClientContext* cc) {
      return stub->TaskSubscription(cc, preq);
    });
  }

  Result<PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                          const PushConfig& req) override {
    pb03::CreateTaskPushNotificationConfigRequest preq;
    // For task "t1" and config "c1" this sends parent "tasks/t1" with "c1" both as config_id and
    // as the inner id. The reply is held to the same agreement by pushConfigFromProto.
    preq.set_parent(taskName(req.taskId));
    preq.set_config_id(req.id);
    auto* inner = preq.mutable_config()->mutable_push_notification_config();
    inner->set_id(req.id);
    inner->set_url(req.url);
    inner->set_token(req.token);
    if (req.authentication) {
      // Added even when the scheme is empty, so the list has one entry. pushConfigFromProto goes
      // by the list's size and would thus keep the authentication of a configuration that is
      // echoed back.
      inner->mutable_authentication()->add_schemes(req.authentication->scheme);
      inner->mutable_authentication()->set_credentials(req.authentication->credentials);
    }
    pb03::TaskPushNotificationConfig resp;
    if (Error err = call(ctx, params, preq, &resp, &Stub03::CreateTaskPushNotificationConfig)) return err;
    return pushConfigFromProto(resp);
  }

  Result<PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                       const GetTaskPushConfigRequest& req) override {
    pb03::GetTaskPushNotificationConfigRequest preq;
    preq.set_name(pushConfigName(req.taskId, req.id));
    pb03::TaskPushNotificationConfig resp;
    if (Error err = call(ctx, params, preq, &resp, &Stub03::GetTaskPushNotificationConfig)) return err;
    return pushConfigFromProto(resp);
  }

  Result<std::vector<PushConfig>> listTaskPushConfigs(const Context& ctx, const ServiceParams& params,
                                                      const ListTaskPushConfigRequest& req) override {
    pb03::ListTaskPushNotificationConfigRequest preq;
    preq.set_parent(taskName(req.taskId));
    // The field has 32 bits, so the size is clamped before the cast: -5 becomes 0 and 3000000000
    // becomes 2147483647 instead of wrapping.
    preq.set_page_size(static_cast<int32_t>(std::clamp<int64_t>(req.pageSize, 0, INT32_MAX)));
    preq.set_page_token(req.pageToken);
    pb03::ListTaskPushNotificationConfigResponse resp;
    if (Error err = call(ctx, params, preq, &resp, &Stub03::ListTaskPushNotificationConfig)) return err;
    std::vector<PushConfig> out;
    for (const auto& c : resp.configs()) {
      auto config = pushConfigFromProto(c);
      // One configuration that cannot be read fails the whole list; no partial result is returned.
      if (!config) return config.error();
      out.push_back(config.take());
    }
    return out;
  }

  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                             const DeleteTaskPushConfigRequest& req) override {
    pb03::DeleteTaskPushNotificationConfigRequest preq;
    preq.set_name(pushConfigName(req.taskId, req.id));
    google::protobuf::Empty resp;
    return call(ctx, params, preq, &resp, &Stub03::DeleteTaskPushNotificationConfig);
  }

  Result<AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                         const GetExtendedAgentCardRequest&) override {
    pb03::AgentCard resp;
    if (Error err = call(ctx, params, pb03::GetAgentCardRequest(), &resp, &Stub03::GetAgentCard)) return err;
    return cardFromProto(resp);
  }

  // Dropping the channel closes it once no stream still holds the stub; gRPC reports no close error.
  Error destroy() override {
    // From here on call() and the streaming methods report closedError. A second destroy() does
    // nothing, as both pointers are already null.
    stub_.reset();
    conn_.reset();
    return {};
  }

 private:
  static Error closedError() { return Error::msg("gRPC transport is closed"); }

  // Shared path of the unary calls. Req and Resp are deduced from the stub's member function, so a
  // request or reply of the wrong type does not compile. It blocks until the call ends; the caller
  // may read *resp only when no error is returned.
  template <class Req, class Resp>
  Error call(const Context& ctx, const ServiceParams& params, const Req& req, Resp* resp,
             ::grpc::Status (Stub03::*rpc)(::grpc::ClientContext*, const Req&, Resp*)) {
    if (!stub_) return closedError();
    grpc::detail::Metadata md = metadataOf(params);
    // Invalid metadata is reported before a context exists, so nothing is sent.
    if (Error err = grpc::detail::validateMetadata(md)) return err;
    ::grpc::ClientContext cc;
    grpc::detail::prepareCall(cc, ctx, md);
    ::grpc::Status status;
    {
      // The inner block limits the cancel object, which is bound to ctx and cc, to the blocking
      // call. It is gone before statusError reads cc, and cc outlives it.
      grpc::detail::CallCancel cancel(ctx, cc);
      status = ((*stub_).*rpc)(&cc, req, resp);
    }
    return grpc::detail::statusError(status, cc, ctx);
  }

  // Must stay declared before stub_: members are initialized in declaration order, and the
  // constructor builds the stub from conn_, the parameter having been moved from by then.
  grpc::ConnectionPtr conn_;
  std::shared_ptr<Stub03> stub_;
};

}  // namespace

// The connection must not be null, since the constructor asks it for its channel at once.
client::TransportPtr newGrpcTransport(grpc::ConnectionPtr connection) {
  return std::make_shared<GrpcTransport>(std::move(connection));
}

// The options are kept in the factory and used again for each transport it makes. Only the
// interface's URL is read; the context and the card are ignored.
client::TransportFactoryPtr newGrpcTransportFactory(grpc::DialOptions options) {
  return client::transportFactoryFn(
      [options = std::move(options)](const Context&, const AgentCard*,
                                     const AgentInterface& iface) -> Result<client::TransportPtr> {
        // The second argument tells dialTarget whether a unix socket is configured. A dial error
        // is returned to whoever asked for the transport.
        auto conn = grpc::dial(grpc::dialTarget(iface.url, !options.unixSocket.empty()), options);
        if (!conn) return conn.error();
        return newGrpcTransport(conn.take());
      });
}

client::FactoryOption withGrpcTransport(grpc::DialOptions options) {
  // Registers the factory under both the protocol version and the gRPC binding name, so it is tied
  // to this version of the binding alone.
  return client::withCompatTransport(std::string(kProtocolVersion), std::string(grpc::kBinding),
                                     newGrpcTransportFactory(std::move(options)));
}

}  // namespace kivo::protocol::compat03
