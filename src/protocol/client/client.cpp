// The call pipeline: plugins outermost, then the interceptor stage around the transport call.
#include "protocol/client/client.hpp"

#include "protocol/client/internal.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::client {

using namespace model;

// ---- service parameters on the context -------------------------------------------------------------

namespace {
// Both functions below go through this one key, so what one attaches the other finds.
const ContextKey<ServiceParams> kServiceParamsKey{};
}

// Starts from the parameters ctx already carries and stores the whole merged set as one value,
// because serviceParamsFrom reads a single value and does not combine those of outer contexts.
Context contextWithServiceParams(const Context& ctx, const ServiceParams& params) {
  ServiceParams merged = serviceParamsFrom(ctx);
  for (const auto& [name, values] : params) merged.append(name, values);
  return withValue(ctx, kServiceParamsKey, std::move(merged));
}

ServiceParams serviceParamsFrom(const Context& ctx) {
  // Null when nothing was attached, which reads as an empty set. The caller gets its own copy
  // either way, so changing it leaves the context as it was.
  const ServiceParams* p = ctx.value(kServiceParamsKey);
  return p ? *p : ServiceParams();
}

// ---- payloads -------------------------------------------------------------------------------------

std::string_view payloadTypeName(const Payload& p) {
  // Indexed by the variant's index, so the order must follow the alternatives of Payload: a Task
  // has index 12 and reads the thirteenth name. The assertion below compares counts alone; two
  // swapped names would still compile and give wrong error texts.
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

// Builds a default T inside a Payload just to reach its index, so T must be default-constructible
// and one of Payload's alternatives.
template <class T>
std::string_view typeNameOf() {
  return payloadTypeName(Payload(std::in_place_type<T>));
}

// Names the wanted record first and the one found second, as in "type changed from Task to nil"
// for an empty payload.
Error typeChanged(std::string_view expected, const Payload& actual) {
  return Error::msg("type changed from " + std::string(expected) + " to " +
                    std::string(payloadTypeName(actual)));
}

// Reads the result record of a call out of its payload (taken by reference to an rvalue: an event's
// record is moved out once, not first into a parameter).
template <class T>
Result<T> extract(Payload&& p, std::string_view expected) {
  // On a mismatch nothing has been moved yet, so the payload can still name its type in the error.
  if (auto* v = std::get_if<T>(&p)) return std::move(*v);
  return typeChanged(expected, p);
}
// SendMessageResult is not itself an alternative of Payload, so the general form cannot look it
// up. The payload holds the bare Task or Message, and either is accepted.
template <>
Result<SendMessageResult> extract<SendMessageResult>(Payload&& p, std::string_view expected) {
  if (auto* t = std::get_if<Task>(&p)) return SendMessageResult(std::move(*t));
  if (auto* m = std::get_if<Message>(&p)) return SendMessageResult(std::move(*m));
  return typeChanged(expected, p);
}
// As with SendMessageResult, an Event travels as its bare record. Any of the four kinds is wrapped
// again here; an empty payload gives "type changed from Event to nil".
template <>
Result<Event> extract<Event>(Payload&& p, std::string_view expected) {
  if (auto* m = std::get_if<Message>(&p)) return Event(std::move(*m));
  if (auto* t = std::get_if<Task>(&p)) return Event(std::move(*t));
  if (auto* s = std::get_if<TaskStatusUpdateEvent>(&p)) return Event(std::move(*s));
  if (auto* a = std::get_if<TaskArtifactUpdateEvent>(&p)) return Event(std::move(*a));
  return typeChanged(expected, p);
}

// Unwraps the result so that the payload holds the Task or Message directly, the form extract and
// interceptors look for.
Payload toPayload(SendMessageResult r) {
  return std::visit([](auto&& v) -> Payload { return std::move(v); }, std::move(r));
}
Payload toPayload(Event&& e) {
  return std::visit([](auto&& v) -> Payload { return std::move(v); }, std::move(e));
}
// Takes the records that are payload alternatives as they stand. The two overloads above are not
// templates and so win for SendMessageResult and Event.
template <class T>
Payload toPayload(T v) {
  return Payload(std::move(v));
}

// Calls the transport for a request payload: one item for unary operations, the events of a stream.
using Invoker = std::function<Stream<Payload>(Context ctx, ServiceParams params, Payload payload)>;

// The stream is taken by value so that the coroutine frame owns it for as long as the consumer
// keeps pulling.
Stream<Payload> eventsAsPayloads(Stream<Event> events) {
  while (Event* event = events.pull()) {
    Payload payload = toPayload(std::move(*event));
    co_yield std::move(payload);
  }
  // A null pull means either a normal end or a failure. Without this check a broken stream would
  // look like a finished one.
  if (events.failure()) co_yield events.failure();
}

// Wraps the outcome of a unary transport operation: a result record, or nothing for an Error-only one.
template <class T>
Result<Payload> outcomePayload(Result<T> r) {
  if (!r) return r.error();
  return toPayload(r.take());
}
// Success becomes monostate, which deleteTaskPushConfig later extracts as its result type.
Result<Payload> outcomePayload(const Error& e) {
  if (e) return e;
  return Payload(std::monostate{});
}

// Req and Out are deduced from the member pointer, so naming the operation, as in
// &Transport::getTask, also settles which request record the invoker expects.
template <class Req, class Out>
using UnaryOp = Out (Transport::*)(const Context&, const ServiceParams&, const Req&);
// Arguments go by value here, unlike in UnaryOp, so the operation can keep them while its events
// are being read.
template <class Req>
using StreamingOp = Stream<Event> (Transport::*)(Context, ServiceParams, Req);

// An invoker for the unary transport operation `op` taking Req: one outcome.
template <class Req, class Out>
Invoker unary(TransportPtr transport, UnaryOp<Req, Out> op) {
  return [transport, op](Context ctx, ServiceParams params, Payload payload) -> Stream<Payload> {
    // Checked at call time because plugins and interceptors may have put another record in the
    // payload; std::get below would throw on a mismatch.
    if (!std::holds_alternative<Req>(payload))
      return Stream<Payload>::ofError(typeChanged(typeNameOf<Req>(), payload));
    // Held by pointer so that copies of the function below share one flag, and a copy cannot send
    // the request again.
    auto done = std::make_shared<bool>(false);
    auto req = std::make_shared<Req>(std::get<Req>(std::move(payload)));
    return Stream<Payload>::fromFunction(
        [transport, op, ctx, params = std::move(params), req, done]() -> std::optional<Result<Payload>> {
          if (*done) return std::nullopt;
          *done = true;
          // The flag is already set when the operation runs, so the call after this one ends the
          // stream, whether the outcome was a result or an error.
          return outcomePayload(((*transport).*op)(ctx, params, *req));
        });
  };
}

// An invoker for the streaming transport operation `op` taking Req: its events.
template <class Req>
Invoker streaming(TransportPtr transport, StreamingOp<Req> op) {
  return [transport, op](Context ctx, ServiceParams params, Payload payload) -> Stream<Payload> {
    if (!std::holds_alternative<Req>(payload))
      return Stream<Payload>::ofError(typeChanged(typeNameOf<Req>(), payload));
    return eventsAsPayloads(
        ((*transport).*op)(std::move(ctx), std::move(params), std::get<Req>(std::move(payload))));
  };
}

// Runs the After of the first `count` interceptors, last to first; the first error stops the others.
Error runAfter(const Client::State& st, size_t count, const Context& ctx, Response& resp) {
  // Tests before decrementing, since size_t cannot go below zero: a count of 3 visits 2, 1, 0 and
  // a count of 0 visits none.
  for (size_t i = count; i-- > 0;) {
    if (Error e = st.interceptors[i]->after(ctx, resp)) return e;
  }
  return {};
}

// Sets every member of `r` for one outcome of `req`. Assigning over a response already used keeps the
// room its texts and maps had, so a stream's events reuse one response without allocating its copies.
void fillResponse(Response& r, const Request& req, Error err, Payload&& payload) {
  r.method = req.method;
  r.baseUrl = req.baseUrl;
  r.err = std::move(err);
  r.serviceParams = req.serviceParams;
  r.card = req.card;
  r.payload = std::move(payload);
}

// Runs each before in order, then the transport, then every after in reverse for each outcome. The
// state is held by shared pointer so that it outlives the Client handle while the stream is read.
// Changes a before makes to the request add up, and its context goes to the next one.
Stream<Payload> interceptorStage(std::shared_ptr<Client::State> st, Invoker invoke, Context ctx,
                                 Request req) {
  for (size_t i = 0; i < st->interceptors.size(); ++i) {
    BeforeOutcome out = st->interceptors[i]->before(ctx, req);
    ctx = out.ctx;
    if (out.err || out.result) {
      Response early;
      fillResponse(early, req, out.err, out.result ? std::move(*out.result) : Payload());
      // Runs after for the interceptors whose before ran, including the one that stopped the call.
      // If the second of three stops it, i is 1, the count is 2, and after runs on the second,
      // then the first.
      if (Error e = runAfter(*st, i + 1, ctx, early)) {
        co_yield e;
      } else if (early.err) {
        // Read from the response, not from out, because an after may have cleared or replaced the
        // error.
        co_yield early.err;
      } else {
        co_yield std::move(early.payload);
      }
      co_return;
    }
  }
  // The request is copied, not moved: fillResponse reads its service parameters again for every
  // outcome.
  Stream<Payload> results = invoke(ctx, req.serviceParams, req.payload);
  Response resp;
  for (bool more = true; more;) {
    if (Payload* payload = results.pull()) {
      // Refilled for each event, so what an after changed in the response for one event does not
      // show in the next.
      fillResponse(resp, req, Error(), std::move(*payload));
    } else if (results.failure()) {
      // A failure also passes through the interceptors. If an after clears the error, the
      // response's payload is yielded as the last item, since more is now false.
      fillResponse(resp, req, results.failure(), Payload());
      more = false;
    } else {
      // A normal end is not an outcome, so no after runs for it.
      break;
    }
    if (Error e = runAfter(*st, st->interceptors.size(), ctx, resp)) {
      co_yield e;
      co_return;
    }
    // Covers a transport failure and an error that an after set on a good event; both end the
    // stream.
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
  // Must follow the assignment above, which would otherwise overwrite it.
  r.serviceParams.set("a2a-version", {st.version});
  // The request keeps this card even if updateCard swaps in another during the call.
  r.card = st.currentCard();
  r.payload = std::move(payload);
  return r;
}

Stream<Payload> runChain(const std::shared_ptr<Client::State>& st, const Context& ctx, Request req,
                         Invoker invoke) {
  // Without interceptors the stage would only hand each outcome on: the transport's outcomes are the
  // call's.
  CallHandler handler = [st, invoke](Context c, Request r) {
    if (st->interceptors.empty())
      return invoke(std::move(c), std::move(r.serviceParams), std::move(r.payload));
    return interceptorStage(st, invoke, std::move(c), std::move(r));
  };
  // Wraps from the last plugin to the first, so the first ends up outermost: plugins A and B give
  // A(B(stage)), and A sees the request first and the outcomes last.
  for (auto it = st->plugins.rbegin(); it != st->plugins.rend(); ++it)
    handler = (*it)->wrapCall(std::move(handler));
  return handler(ctx, std::move(req));
}

// The name of a result record in "type changed" errors.
template <class T>
std::string_view resultName() {
  return typeNameOf<T>();
}
// Spelled out because typeNameOf works on payload alternatives, and SendMessageResult is not one.
template <>
std::string_view resultName<SendMessageResult>() {
  return "SendMessageResult";
}

// Every unary operation: the request record through the pipeline to the transport's `op`, and the result
// record read from the first outcome.
template <class Res, class Req, class Out>
Result<Res> unaryCall(const std::shared_ptr<Client::State>& st, const Context& ctx, std::string_view method,
                      UnaryOp<Req, Out> op, Req req) {
  Payload payload(std::in_place_type<Req>, std::move(req));
  Stream<Payload> outcomes =
      runChain(st, ctx, buildRequest(*st, ctx, method, std::move(payload)), unary(st->transport, op));
  // Reads one outcome and ignores later ones. An empty stream, which a plugin can return, becomes
  // an error such as "GetTask produced no result".
  auto first = outcomes.next();
  if (!first) return Error::msg(std::string(method) + " produced no result");
  if (!*first) return first->error();
  return extract<Res>(std::move(**first), resultName<Res>());
}

// A coroutine, so its parameters are values: references to the caller's temporaries could dangle
// once it suspends. A payload that is not an event ends the stream with an error.
Stream<Event> streamCall(std::shared_ptr<Client::State> st, Context ctx, std::string method, Payload payload,
                         Invoker invoke) {
  Stream<Payload> outcomes =
      runChain(st, ctx, buildRequest(*st, ctx, method, std::move(payload)), std::move(invoke));
  while (Payload* payload = outcomes.pull()) {
    auto event = extract<Event>(std::move(*payload), "Event");
    if (!event) {
      co_yield event.error();
      co_return;
    }
    co_yield std::move(*event);
  }
  if (outcomes.failure()) co_yield outcomes.failure();
}

// The send defaults of the client's configuration (always a configuration object for a 0.x endpoint).
SendMessageRequest applySendDefaults(const Client::State& st, const SendMessageRequest& req) {
  const Config& c = st.config;
  bool noDefaults = !c.pushConfig && c.acceptedOutputModes.empty();
  // With no defaults to add, a request for version "1.0" is returned unchanged, while one for
  // "0.3" without a configuration goes on and gets an empty one.
  if (noDefaults && (req.configuration || !st.iface.protocolVersion.starts_with("0"))) return req;
  SendMessageRequest out = req;
  if (!out.configuration) out.configuration = SendMessageConfig{};
  SendMessageConfig& cfg = *out.configuration;
  // The caller's own settings win. The output modes are filled in as a whole list when empty, not
  // merged.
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
  return unaryCall<SendMessageResult>(s_, ctx, kSendMessage, &Transport::sendMessage,
                                      applySendDefaults(*s_, req));
}

// Without a card the agent is assumed to stream. The method name stays SendStreamingMessage on the
// unary path too, so interceptors see the same name in both cases. The Task or Message that comes
// back is a valid Event, so streamCall needs no special case.
Stream<Event> Client::sendStreamingMessage(const Context& ctx, const SendMessageRequest& req) const {
  auto card = s_->currentCard();
  // An agent that does not stream gets one unary call whose result is the stream's only event.
  Invoker invoke = card && !card->capabilities.streaming
                       ? unary(s_->transport, &Transport::sendMessage)
                       : streaming(s_->transport, &Transport::sendStreamingMessage);
  Payload payload(std::in_place_type<SendMessageRequest>, applySendDefaults(*s_, req));
  return streamCall(s_, ctx, std::string(kSendStreamingMessage), std::move(payload), std::move(invoke));
}

Result<Task> Client::getTask(const Context& ctx, const GetTaskRequest& req) const {
  return unaryCall<Task>(s_, ctx, kGetTask, &Transport::getTask, req);
}

Result<ListTasksResponse> Client::listTasks(const Context& ctx, const ListTasksRequest& req) const {
  return unaryCall<ListTasksResponse>(s_, ctx, kListTasks, &Transport::listTasks, req);
}

Result<Task> Client::cancelTask(const Context& ctx, const CancelTaskRequest& req) const {
  return unaryCall<Task>(s_, ctx, kCancelTask, &Transport::cancelTask, req);
}

Stream<Event> Client::subscribeToTask(const Context& ctx, const SubscribeToTaskRequest& req) const {
  Payload payload(std::in_place_type<SubscribeToTaskRequest>, req);
  return streamCall(s_, ctx, std::string(kSubscribeToTask), std::move(payload),
                    streaming(s_->transport, &Transport::subscribeToTask));
}

// PushConfig is both the request and the result record here, so the payload type is the same on
// the way in and out.
Result<PushConfig> Client::createTaskPushConfig(const Context& ctx, const PushConfig& req) const {
  return unaryCall<PushConfig>(s_, ctx, kCreateTaskPushConfig, &Transport::createTaskPushConfig, req);
}

Result<PushConfig> Client::getTaskPushConfig(const Context& ctx, const GetTaskPushConfigRequest& req) const {
  return unaryCall<PushConfig>(s_, ctx, kGetTaskPushConfig, &Transport::getTaskPushConfig, req);
}

Result<std::vector<PushConfig>> Client::listTaskPushConfigs(const Context& ctx,
                                                            const ListTaskPushConfigRequest& req) const {
  return unaryCall<std::vector<PushConfig>>(s_, ctx, kListTaskPushConfigs, &Transport::listTaskPushConfigs,
                                            req);
}

Error Client::deleteTaskPushConfig(const Context& ctx, const DeleteTaskPushConfigRequest& req) const {
  auto done =
      unaryCall<std::monostate>(s_, ctx, kDeleteTaskPushConfig, &Transport::deleteTaskPushConfig, req);
  // The monostate result carries nothing, so only its error is passed on.
  return done ? Error() : done.error();
}

Result<AgentCard> Client::getExtendedAgentCard(const Context& ctx,
                                               const GetExtendedAgentCardRequest& req) const {
  auto card = s_->currentCard();
  // Returned before the pipeline starts, so no plugin or interceptor sees this call. Without a
  // card the request goes out and the agent decides.
  if (card && !card->capabilities.extendedAgentCard) return newProtocolError(kExtendedCardNotConfigured);
  return unaryCall<AgentCard>(s_, ctx, kGetExtendedAgentCard, &Transport::getExtendedAgentCard, req);
}

// ---- card and lifetime ----------------------------------------------------------------------------

std::shared_ptr<const AgentCard> Client::card() const {
  return s_->currentCard();
}

// The whole interface must match, not just its URL, because the transport and version in use were
// set up for it. A card listing no interfaces is refused.
Error Client::updateCard(const AgentCard& card) const {
  for (const AgentInterface& i : card.supportedInterfaces) {
    if (i == s_->iface) {
      // Copied before taking the lock, which then covers just the pointer swap. Holders of the old
      // card keep it unchanged, and all copies of this client share the new one.
      auto next = std::make_shared<const AgentCard>(card);
      std::lock_guard lk(s_->cardMu);
      s_->card = std::move(next);
      return {};
    }
  }
  return Error::msg("client needs to be recreated, " + interfaceText(s_->iface) +
                    " not longer listed as supported");
}

// Copies of the client share this transport, so it is destroyed for all of them.
Error Client::destroy() const {
  return s_->transport->destroy();
}

// The reference points into the shared state and is valid while some copy of the client exists.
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
