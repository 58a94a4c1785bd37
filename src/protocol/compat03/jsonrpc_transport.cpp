// JSON-RPC 0.3: the envelope, headers, server-sent events and error mapping of the 1.0 binding
// (jsonrpc::Caller), with the 0.3 method names and the kind-tagged records.
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::compat03 {

using namespace model;

namespace {

constexpr std::string_view kMethodSend = "message/send";
constexpr std::string_view kMethodStream = "message/stream";
constexpr std::string_view kMethodGetTask = "tasks/get";
constexpr std::string_view kMethodCancel = "tasks/cancel";
constexpr std::string_view kMethodResubscribe = "tasks/resubscribe";
constexpr std::string_view kMethodPushGet = "tasks/pushNotificationConfig/get";
constexpr std::string_view kMethodPushList = "tasks/pushNotificationConfig/list";
constexpr std::string_view kMethodPushSet = "tasks/pushNotificationConfig/set";
constexpr std::string_view kMethodPushDelete = "tasks/pushNotificationConfig/delete";
constexpr std::string_view kMethodExtendedCard = "agent/getAuthenticatedExtendedCard";

// Each result of a 0.3 stream as a 1.0 event; the first that does not convert ends the stream.
Stream<Event> eventsFrom03(Context ctx, Stream<Json> results) {
  // An empty optional marks the normal end of the stream. Otherwise item holds a Result, so *item
  // is the Result and **item the JSON inside it. A failed Result is passed on as the last element.
  while (auto item = results.next()) {
    if (!*item) {
      co_yield item->error();
      co_return;
    }
    auto event = eventFrom03(ctx, **item);
    if (!event) {
      co_yield event.error();
      co_return;
    }
    co_yield event.take();
  }
}

// Copies the id into the JSON, so the returned object does not depend on the storage behind the
// view.
OrderedJson taskIdParams(std::string_view id) {
  OrderedJson p = OrderedJson::object();
  p["id"] = id;
  return p;
}

// Here "id" names the task and the config has a key of its own: task "t1" with config "c1" gives
// {"id":"t1","pushNotificationConfigId":"c1"}.
OrderedJson pushConfigIdParams(std::string_view taskId, std::string_view configId) {
  OrderedJson p = taskIdParams(taskId);
  p["pushNotificationConfigId"] = configId;
  return p;
}

// Takes the Result of a call as it is, so callers need no check of their own. A call error passes
// through unwrapped; only a conversion failure gets the "failed to unmarshal config" context,
// which keeps the two apart.
Result<PushConfig> pushConfigResult(Result<Json> raw) {
  if (!raw) return raw.error();
  auto config = taskPushConfigFrom03(*raw);
  if (!config) return wrap(config.error(), "failed to unmarshal config");
  return config;
}

Result<Task> taskResult(const Context& ctx, Result<Json> raw) {
  if (!raw) return raw.error();
  // Rejects anything but an object before conversion. A null result, for example, ends as "json:
  // cannot unmarshal null into a task" under the "failed to unmarshal task" context.
  if (!raw->is_object())
    return wrap(Error::msg("json: cannot unmarshal " + std::string(raw->type_name()) + " into a task"),
                "failed to unmarshal task");
  auto task = taskFrom03(ctx, *raw);
  if (!task) return wrap(task.error(), "failed to convert task");
  return task;
}

// Unary methods build 0.3 params, go through call() and convert the result back to the model
// types; the two streaming methods go through stream() instead. The only member is the caller, and
// no method here changes it.
class JsonRpcTransport final : public client::Transport {
 public:
  JsonRpcTransport(std::string url, std::optional<http::Client> client)
      : caller_(std::move(url), std::move(client)) {}

  Result<SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                        const SendMessageRequest& req) override {
    auto raw = call(ctx, params, kMethodSend, sendParamsTo03(req));
    if (!raw) return raw.error();
    // The result is read with the same converter as a stream element, since the kind tag tells
    // which record it is. That converter also accepts kinds that are not valid answers to a send,
    // so the type is narrowed below.
    auto event = eventFrom03(ctx, *raw);
    if (!event) return wrap(event.error(), "failed to convert event");
    if (auto* task = std::get_if<Task>(&*event)) return SendMessageResult(std::move(*task));
    if (auto* message = std::get_if<Message>(&*event)) return SendMessageResult(std::move(*message));
    // Reached only when neither branch above has moved out of the event, so its type name can
    // still be read. The raw JSON is added to show what the agent sent.
    return Error::msg("result violates A2A spec - expected Task or Message, got " +
                      std::string(typeName(*event)) + ": " + dumpJson(*raw));
  }

  Stream<Event> sendStreamingMessage(Context ctx, ServiceParams params, SendMessageRequest req) override {
    return stream(std::move(ctx), params, kMethodStream, sendParamsTo03(req));
  }

  Result<Task> getTask(const Context& ctx, const ServiceParams& params, const GetTaskRequest& req) override {
    OrderedJson p = taskIdParams(req.id);
    // Tests whether a length was given, not its value: a requested 0 is sent, while an unset
    // length leaves the key out.
    if (req.historyLength) p["historyLength"] = *req.historyLength;
    return taskResult(ctx, call(ctx, params, kMethodGetTask, p));
  }

  Result<ListTasksResponse> listTasks(const Context&, const ServiceParams&, const ListTasksRequest&) override {
    // Answers locally with a protocol error; no request is sent.
    return newProtocolError(kUnsupportedOperation, "listing tasks is not available in protocol 0.3");
  }

  Result<Task> cancelTask(const Context& ctx, const ServiceParams& params,
                          const CancelTaskRequest& req) override {
    OrderedJson p = taskIdParams(req.id);
    // The key is left out for empty metadata instead of being sent as an empty object.
    if (!req.metadata.empty()) p["metadata"] = OrderedJson(Json(req.metadata));
    return taskResult(ctx, call(ctx, params, kMethodCancel, p));
  }

  Stream<Event> subscribeToTask(Context ctx, ServiceParams params, SubscribeToTaskRequest req) override {
    // The params are built from req.id before this returns, so the stream does not need the
    // request to stay alive.
    return stream(std::move(ctx), params, kMethodResubscribe, taskIdParams(req.id));
  }

  Result<PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                          const PushConfig& req) override {
    return pushConfigResult(call(ctx, params, kMethodPushSet, taskPushConfigTo03(req)));
  }

  Result<PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                       const GetTaskPushConfigRequest& req) override {
    return pushConfigResult(call(ctx, params, kMethodPushGet, pushConfigIdParams(req.taskId, req.id)));
  }

  Result<std::vector<PushConfig>> listTaskPushConfigs(const Context& ctx, const ServiceParams& params,
                                                      const ListTaskPushConfigRequest& req) override {
    auto raw = call(ctx, params, kMethodPushList, taskIdParams(req.taskId));
    if (!raw) return raw.error();
    std::vector<PushConfig> out;
    // A null result counts as an empty list, not as a failure; other values that are not arrays
    // are rejected below.
    if (raw->is_null()) return out;
    if (!raw->is_array())
      return wrap(Error::msg("json: cannot unmarshal " + std::string(raw->type_name()) + " into a list"),
                  "failed to unmarshal configs");
    for (const Json& item : *raw) {
      // The item is turned into a successful Result so that the single-config helper can be
      // reused. One item that does not convert fails the whole list, and the configs gathered so
      // far are dropped.
      auto config = pushConfigResult(item);
      if (!config) return config.error();
      out.push_back(config.take());
    }
    return out;
  }

  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                             const DeleteTaskPushConfigRequest& req) override {
    auto raw = call(ctx, params, kMethodPushDelete, pushConfigIdParams(req.taskId, req.id));
    // Only success or failure matters here; whatever the agent returns as the result is ignored. A
    // default Error means success.
    return raw ? Error() : raw.error();
  }

  Result<AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                         const GetExtendedAgentCardRequest& req) override {
    auto raw = call(ctx, params, kMethodExtendedCard, toJson(req));
    if (!raw) return raw.error();
    // The card parser works on text, so the decoded result is dumped back to JSON first.
    auto card = cardfetch::anyGenerationParser()(dumpJson(*raw));
    if (!card) return wrap(card.error(), "failed to unmarshal agent card");
    return card;
  }

  Error destroy() override { return {}; }

 private:
  // Every unary method passes through here, which is where the service params get their 0.3 form.
  // A new method that used caller_ directly would have to convert them itself.
  Result<Json> call(const Context& ctx, const ServiceParams& params, std::string_view method,
                    const OrderedJson& requestParams) const {
    return caller_.call(ctx, serviceParams03(params), method, requestParams);
  }

  Stream<Event> stream(Context ctx, const ServiceParams& params, std::string_view method,
                       OrderedJson requestParams) const {
    // The context is needed twice, by the request and by the conversion. The copy is made
    // beforehand because the order in which function arguments are evaluated is not fixed, so
    // copying and moving ctx in one call could read a moved-from value.
    Context c = ctx;
    return eventsFrom03(std::move(c), caller_.stream(std::move(ctx), serviceParams03(params),
                                                     std::string(method), std::move(requestParams)));
  }

  jsonrpc::Caller caller_;
};

}  // namespace

client::TransportPtr newJsonRpcTransport(std::string url, std::optional<http::Client> client) {
  return std::make_shared<JsonRpcTransport>(std::move(url), std::move(client));
}

client::TransportFactoryPtr newJsonRpcTransportFactory(std::optional<http::Client> client) {
  // The lambda keeps its own copy of the optional client and hands a copy to each transport it
  // builds. The card is not consulted; the interface URL is passed on unparsed.
  return client::transportFactoryFn([client](const Context&, const AgentCard*,
                                             const AgentInterface& iface) -> Result<client::TransportPtr> {
    return newJsonRpcTransport(iface.url, client);
  });
}

client::FactoryOption withJsonRpcTransport(std::optional<http::Client> client) {
  // The factory is registered under the pair of 0.3 version and JSON-RPC binding name, the same
  // binding name the 1.0 code uses; the version is what tells them apart.
  return client::withCompatTransport(std::string(kProtocolVersion), std::string(jsonrpc::kBinding),
                                     newJsonRpcTransportFactory(std::move(client)));
}

}  // namespace kivo::protocol::compat03
