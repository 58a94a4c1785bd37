// The call pipeline: plugins outermost, then the interceptor stage around the transport call.
#include "protocol/client/client.hpp"

#include "protocol/client/internal.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::client {

using namespace model;

// ---- service parameters on the context -------------------------------------------------------------

namespace {
const ContextKey<ServiceParams> kServiceParamsKey{};
}

Context attachServiceParams(const Context& ctx, const ServiceParams& params) {
  ServiceParams merged = serviceParamsFrom(ctx);
  for (const auto& [name, values] : params) merged.append(name, values);
  return withValue(ctx, kServiceParamsKey, std::move(merged));
}

ServiceParams serviceParamsFrom(const Context& ctx) {
  const ServiceParams* p = ctx.value(kServiceParamsKey);
  return p ? *p : ServiceParams();
}

// ---- payloads -------------------------------------------------------------------------------------

std::string_view payloadTypeName(const Payload& p) {
  static constexpr std::string_view kNames[] = {
      "nil",  // monostate
      "SendMessageRequest",
      "GetTaskRequest",
      "ListTasksRequest",
      "CancelTaskRequest",
      "SubscribeToTaskRequest",
      "PushConfig",
      "GetTaskPushConfigRequest",
      "ListTaskPushConfigRequest",
      "DeleteTaskPushConfigRequest",
      "GetExtendedAgentCardRequest",
      "Message",
      "Task",
      "TaskStatusUpdateEvent",
      "TaskArtifactUpdateEvent",
      "ListTasksResponse",
      "[]PushConfig",
      "AgentCard",
  };
  static_assert(std::size(kNames) == std::variant_size_v<Payload>);
  return kNames[p.index()];
}

namespace {

template <class T>
std::string_view typeNameOf() {
  return payloadTypeName(Payload(std::in_place_type<T>));
}

Error typeChanged(std::string_view expected, const Payload& actual) {
  return Error::msg("type changed from " + std::string(expected) + " to " +
                    std::string(payloadTypeName(actual)));
}

// Reads the result record of a call out of its payload.
template <class T>
Result<T> extract(Payload p, std::string_view expected) {
  if (auto* v = std::get_if<T>(&p)) return std::move(*v);
  return typeChanged(expected, p);
}
template <>
Result<SendMessageResult> extract<SendMessageResult>(Payload p, std::string_view expected) {
  if (auto* t = std::get_if<Task>(&p)) return SendMessageResult(std::move(*t));
  if (auto* m = std::get_if<Message>(&p)) return SendMessageResult(std::move(*m));
  return typeChanged(expected, p);
}
template <>
Result<Event> extract<Event>(Payload p, std::string_view expected) {
  if (auto* m = std::get_if<Message>(&p)) return Event(std::move(*m));
  if (auto* t = std::get_if<Task>(&p)) return Event(std::move(*t));
  if (auto* s = std::get_if<TaskStatusUpdateEvent>(&p)) return Event(std::move(*s));
  if (auto* a = std::get_if<TaskArtifactUpdateEvent>(&p)) return Event(std::move(*a));
  return typeChanged(expected, p);
}

Payload toPayload(SendMessageResult r) {
  return std::visit([](auto&& v) -> Payload { return std::move(v); }, std::move(r));
}
Payload toPayload(Event e) {
  return std::visit([](auto&& v) -> Payload { return std::move(v); }, std::move(e));
}
template <class T>
Payload toPayload(T v) {
  return Payload(std::move(v));
}

// Calls the transport for a request payload: one item for unary operations, the events of a stream.
using Invoker = std::function<Stream<Payload>(Context ctx, ServiceParams params, Payload payload)>;

Stream<Payload> eventsAsPayloads(Stream<Event> events) {
  while (auto item = events.next()) {
    if (!*item) {
      co_yield item->error();
      co_return;
    }
    co_yield toPayload(item->take());
  }
}

// An invoker for a unary transport operation taking Req: fn(Transport&, ctx, params, req) -> Result<X>.
template <class Req, class Fn>
Invoker unary(TransportPtr transport, Fn fn) {
  return [transport, fn](Context ctx, ServiceParams params, Payload payload) -> Stream<Payload> {
    if (!std::holds_alternative<Req>(payload))
      return Stream<Payload>::ofError(typeChanged(typeNameOf<Req>(), payload));
    auto done = std::make_shared<bool>(false);
    auto req = std::make_shared<Req>(std::get<Req>(std::move(payload)));
    return Stream<Payload>::fromFunction(
        [transport, fn, ctx, params = std::move(params), req, done]() -> std::optional<Result<Payload>> {
          if (*done) return std::nullopt;
          *done = true;
          auto r = fn(*transport, ctx, params, *req);
          if (!r) return Result<Payload>(r.error());
          return Result<Payload>(toPayload(r.take()));
        });
  };
}

// An invoker for a streaming transport operation taking Req.
template <class Req, class Fn>
Invoker streaming(TransportPtr transport, Fn fn) {
  return [transport, fn](Context ctx, ServiceParams params, Payload payload) -> Stream<Payload> {
    if (!std::holds_alternative<Req>(payload))
      return Stream<Payload>::ofError(typeChanged(typeNameOf<Req>(), payload));
    return eventsAsPayloads(
        fn(*transport, std::move(ctx), std::move(params), std::get<Req>(std::move(payload))));
  };
}

// Runs the After of the first `count` interceptors, last to first; the first error stops the others.
Error runAfter(const Client::State& st, size_t count, const Context& ctx, Response& resp) {
  for (size_t i = count; i-- > 0;) {
    if (Error e = st.interceptors[i]->after(ctx, resp)) return e;
  }
  return {};
}

Response responseFor(const Request& req, Error err, Payload payload) {
  Response r;
  r.method = req.method;
  r.baseUrl = req.baseUrl;
  r.err = std::move(err);
  r.serviceParams = req.serviceParams;
  r.card = req.card;
  r.payload = std::move(payload);
  return r;
}

Stream<Payload> interceptorStage(std::shared_ptr<Client::State> st, Invoker invoke, Context ctx,
                                 Request req) {
  for (size_t i = 0; i < st->interceptors.size(); ++i) {
    BeforeOutcome out = st->interceptors[i]->before(ctx, req);
    ctx = out.ctx;
    if (out.err || out.result) {
      Response resp = responseFor(req, out.err, out.result ? std::move(*out.result) : Payload());
      if (Error e = runAfter(*st, i + 1, ctx, resp)) {
        co_yield e;
      } else if (resp.err) {
        co_yield resp.err;
      } else {
        co_yield std::move(resp.payload);
      }
      co_return;
    }
  }
  Stream<Payload> results = invoke(ctx, req.serviceParams, req.payload);
  while (auto item = results.next()) {
    bool ok = item->ok();
    Response resp = responseFor(req, ok ? Error() : item->error(), ok ? item->take() : Payload());
    if (Error e = runAfter(*st, st->interceptors.size(), ctx, resp)) {
      co_yield e;
      co_return;
    }
    if (resp.err) {
      co_yield resp.err;
      co_return;
    }
    co_yield std::move(resp.payload);
  }
}

Request buildRequest(const Client::State& st, const Context& ctx, std::string_view method, Payload payload) {
  Request r;
  r.method = std::string(method);
  r.baseUrl = st.iface.url;
  r.protocolBinding = st.iface.protocolBinding;
  r.serviceParams = serviceParamsFrom(ctx);
  r.serviceParams.set("a2a-version", {st.version});
  r.card = st.currentCard();
  r.payload = std::move(payload);
  return r;
}

Stream<Payload> runChain(const std::shared_ptr<Client::State>& st, const Context& ctx, Request req,
                         Invoker invoke) {
  CallHandler handler = [st, invoke](Context c, Request r) {
    return interceptorStage(st, invoke, std::move(c), std::move(r));
  };
  for (auto it = st->plugins.rbegin(); it != st->plugins.rend(); ++it)
    handler = (*it)->wrapCall(std::move(handler));
  return handler(ctx, std::move(req));
}

template <class Res>
Result<Res> unaryCall(const std::shared_ptr<Client::State>& st, const Context& ctx, std::string_view method,
                      Payload payload, Invoker invoke, std::string_view resultName) {
  Stream<Payload> outcomes =
      runChain(st, ctx, buildRequest(*st, ctx, method, std::move(payload)), std::move(invoke));
  auto first = outcomes.next();
  if (!first) return Error::msg(std::string(method) + " produced no result");
  if (!*first) return first->error();
  return extract<Res>(first->take(), resultName);
}

Stream<Event> streamCall(std::shared_ptr<Client::State> st, Context ctx, std::string method, Payload payload,
                         Invoker invoke) {
  Stream<Payload> outcomes =
      runChain(st, ctx, buildRequest(*st, ctx, method, std::move(payload)), std::move(invoke));
  while (auto item = outcomes.next()) {
    if (!*item) {
      co_yield item->error();
      co_return;
    }
    auto event = extract<Event>(item->take(), "Event");
    if (!event) {
      co_yield event.error();
      co_return;
    }
    co_yield event.take();
  }
}

// The send defaults of the client's configuration (always a configuration object for a 0.x endpoint).
SendMessageRequest applySendDefaults(const Client::State& st, const SendMessageRequest& req) {
  const Config& c = st.config;
  bool noDefaults = !c.pushConfig && c.acceptedOutputModes.empty();
  if (noDefaults && (req.configuration || !st.iface.protocolVersion.starts_with("0"))) return req;
  SendMessageRequest out = req;
  if (!out.configuration) out.configuration = SendMessageConfig{};
  SendMessageConfig& cfg = *out.configuration;
  if (!cfg.taskPushNotificationConfig && c.pushConfig) cfg.taskPushNotificationConfig = c.pushConfig;
  if (cfg.acceptedOutputModes.empty() && !c.acceptedOutputModes.empty())
    cfg.acceptedOutputModes = c.acceptedOutputModes;
  return out;
}

std::string interfaceText(const AgentInterface& i) {
  return "{URL:" + i.url + " ProtocolBinding:" + i.protocolBinding + " Tenant:" + i.tenant +
         " ProtocolVersion:" + i.protocolVersion + "}";
}

}  // namespace

// ---- operations -----------------------------------------------------------------------------------

Result<SendMessageResult> Client::sendMessage(const Context& ctx, const SendMessageRequest& req) const {
  auto invoke = unary<SendMessageRequest>(
      s_->transport, [](Transport& t, const Context& c, const ServiceParams& p, const SendMessageRequest& r) {
        return t.sendMessage(c, p, r);
      });
  return unaryCall<SendMessageResult>(s_, ctx, kSendMessage, applySendDefaults(*s_, req), invoke,
                                      "SendMessageResult");
}

Stream<Event> Client::sendStreamingMessage(const Context& ctx, const SendMessageRequest& req) const {
  Invoker invoke;
  auto card = s_->currentCard();
  if (card && !card->capabilities.streaming) {
    // The agent does not stream: one unary call whose result is the stream's only event.
    invoke = unary<SendMessageRequest>(s_->transport,
                                       [](Transport& t, const Context& c, const ServiceParams& p,
                                          const SendMessageRequest& r) { return t.sendMessage(c, p, r); });
  } else {
    invoke = streaming<SendMessageRequest>(
        s_->transport, [](Transport& t, Context c, ServiceParams p, SendMessageRequest r) {
          return t.sendStreamingMessage(std::move(c), std::move(p), std::move(r));
        });
  }
  return streamCall(s_, ctx, std::string(kSendStreamingMessage), applySendDefaults(*s_, req),
                    std::move(invoke));
}

Result<Task> Client::getTask(const Context& ctx, const GetTaskRequest& req) const {
  auto invoke =
      unary<GetTaskRequest>(s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                                              const GetTaskRequest& r) { return t.getTask(c, p, r); });
  return unaryCall<Task>(s_, ctx, kGetTask, req, invoke, "Task");
}

Result<ListTasksResponse> Client::listTasks(const Context& ctx, const ListTasksRequest& req) const {
  auto invoke =
      unary<ListTasksRequest>(s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                                                const ListTasksRequest& r) { return t.listTasks(c, p, r); });
  return unaryCall<ListTasksResponse>(s_, ctx, kListTasks, req, invoke, "ListTasksResponse");
}

Result<Task> Client::cancelTask(const Context& ctx, const CancelTaskRequest& req) const {
  auto invoke = unary<CancelTaskRequest>(
      s_->transport, [](Transport& t, const Context& c, const ServiceParams& p, const CancelTaskRequest& r) {
        return t.cancelTask(c, p, r);
      });
  return unaryCall<Task>(s_, ctx, kCancelTask, req, invoke, "Task");
}

Stream<Event> Client::subscribeToTask(const Context& ctx, const SubscribeToTaskRequest& req) const {
  auto invoke = streaming<SubscribeToTaskRequest>(
      s_->transport, [](Transport& t, Context c, ServiceParams p, SubscribeToTaskRequest r) {
        return t.subscribeToTask(std::move(c), std::move(p), std::move(r));
      });
  return streamCall(s_, ctx, std::string(kSubscribeToTask), req, std::move(invoke));
}

Result<PushConfig> Client::createTaskPushConfig(const Context& ctx, const PushConfig& req) const {
  auto invoke =
      unary<PushConfig>(s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                                          const PushConfig& r) { return t.createTaskPushConfig(c, p, r); });
  return unaryCall<PushConfig>(s_, ctx, kCreateTaskPushConfig, req, invoke, "PushConfig");
}

Result<PushConfig> Client::getTaskPushConfig(const Context& ctx, const GetTaskPushConfigRequest& req) const {
  auto invoke = unary<GetTaskPushConfigRequest>(
      s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                        const GetTaskPushConfigRequest& r) { return t.getTaskPushConfig(c, p, r); });
  return unaryCall<PushConfig>(s_, ctx, kGetTaskPushConfig, req, invoke, "PushConfig");
}

Result<std::vector<PushConfig>> Client::listTaskPushConfigs(const Context& ctx,
                                                            const ListTaskPushConfigRequest& req) const {
  auto invoke = unary<ListTaskPushConfigRequest>(
      s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                        const ListTaskPushConfigRequest& r) { return t.listTaskPushConfigs(c, p, r); });
  return unaryCall<std::vector<PushConfig>>(s_, ctx, kListTaskPushConfigs, req, invoke, "[]PushConfig");
}

Error Client::deleteTaskPushConfig(const Context& ctx, const DeleteTaskPushConfigRequest& req) const {
  auto invoke =
      unary<DeleteTaskPushConfigRequest>(s_->transport,
                                         [](Transport& t, const Context& c, const ServiceParams& p,
                                            const DeleteTaskPushConfigRequest& r) -> Result<std::monostate> {
                                           if (Error e = t.deleteTaskPushConfig(c, p, r)) return e;
                                           return std::monostate{};
                                         });
  auto r = unaryCall<std::monostate>(s_, ctx, kDeleteTaskPushConfig, req, invoke, "nil");
  return r ? Error() : r.error();
}

Result<AgentCard> Client::getExtendedAgentCard(const Context& ctx,
                                               const GetExtendedAgentCardRequest& req) const {
  auto card = s_->currentCard();
  if (card && !card->capabilities.extendedAgentCard) return newProtocolError(kExtendedCardNotConfigured);
  auto invoke = unary<GetExtendedAgentCardRequest>(
      s_->transport, [](Transport& t, const Context& c, const ServiceParams& p,
                        const GetExtendedAgentCardRequest& r) { return t.getExtendedAgentCard(c, p, r); });
  return unaryCall<AgentCard>(s_, ctx, kGetExtendedAgentCard, req, invoke, "AgentCard");
}

// ---- card and lifetime ----------------------------------------------------------------------------

std::shared_ptr<const AgentCard> Client::card() const {
  return s_->currentCard();
}

Error Client::updateCard(const AgentCard& card) const {
  for (const AgentInterface& i : card.supportedInterfaces) {
    if (i == s_->iface) {
      auto next = std::make_shared<const AgentCard>(card);
      std::lock_guard lk(s_->cardMu);
      s_->card = std::move(next);
      return {};
    }
  }
  return Error::msg("client needs to be recreated, " + interfaceText(s_->iface) +
                    " not longer listed as supported");
}

Error Client::destroy() const {
  return s_->transport->destroy();
}

const AgentInterface& Client::interface() const {
  return s_->iface;
}
const std::string& Client::protocolVersion() const {
  return s_->version;
}
const Config& Client::config() const {
  return s_->config;
}

}  // namespace kivo::protocol::client
