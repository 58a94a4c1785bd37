// HTTP+JSON 0.3: resource paths under "/v1" of the interface URL, protobuf-JSON bodies, server-sent
// events for the two streams, and the error mapping of the 1.0 binding (rest::errorFromStatus).
//
// Every 2xx status is success. 0.3 agents differ here: an agent built on the JavaScript SDK answers
// "POST /v1/message:send" with 201 Created, others answer deletes with 204 No Content; refusing them
// would report a failure for a call the agent has carried out.
#include "base/time.hpp"
#include "protocol/cardfetch/cardfetch.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/compat03/convert.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/rest/rest.hpp"
#include "protocol/sse/sse.hpp"

namespace kivo::protocol::compat03 {

using namespace model;

namespace {

// sendCall picks one of these by its streaming flag, so a new streaming call must pass true to ask
// for server-sent events.
constexpr std::string_view kAcceptJson = "application/json";
constexpr std::string_view kAcceptEvents = "text/event-stream";

bool success(int status) {
  // The upper bound is exclusive: 204 and 299 pass, 300 does not, so a redirect status that
  // reaches this point is handled as an error.
  return status >= 200 && status < 300;
}

// Without a body argument the call has none, and sendCall then sends no Content-Type either. The
// query starts out empty; callers that need one fill it in on the returned value.
rest::Call restCall(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
  rest::Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.body = std::move(body);
  return c;
}

std::string tasksPath(std::string_view id) {
  // Only the id is escaped. Callers append suffixes such as ":cancel" or
  // "/pushNotificationConfigs" afterwards, so those keep their literal form.
  return "/v1/tasks/" + pathEscape(id);
}

std::string pushConfigsPath(std::string_view taskId) {
  return tasksPath(taskId) + "/pushNotificationConfigs";
}

// "TASK_STATE_CANCELLED" for canceled (the 0.3 schema's spelling), other states by their wire name.
std::string stateQueryValue(const TaskState& state) {
  return state == kTaskStateCanceled ? "TASK_STATE_CANCELLED" : state.value;
}

// The error object of a stream payload, when it is one: an object with a non-null "error".
Error streamedError(const Json& payload, const ServiceParams& headers) {
  // An empty Error means "no error here". A payload that is not an object is let through, as is
  // {"error":null}, and the event conversion that follows decides about it.
  if (!payload.is_object()) return {};
  auto it = payload.find("error");
  if (it == payload.end() || it->is_null()) return {};
  // An error object that cannot be decoded still counts as an error: it is reported as an internal
  // error with the decoder's message, so the stream ends either way. Both paths carry the response
  // headers.
  auto obj = rest::decodeErrorObject(*it);
  if (!obj)
    return httpbinding::errorWithServiceParams(newProtocolError(kInternalError, obj.error().message()), headers);
  return rest::errorFromObject(*obj, headers);
}

// Sends the call; a status outside 2xx comes back as the mapped protocol error, the body closed.
Result<http::Response> sendCall(const Context& ctx, const Url& base, const http::Client& client,
                                const ServiceParams& params, const rest::Call& call, bool streaming) {
  // A URL that cannot be built returns here, before anything is sent.
  auto url = rest::requestUrl(base, call);
  if (!url) return url.error();
  http::Request req;
  req.method = call.method;
  req.url = std::move(*url);
  // The content type is set only along with a body, so a POST without one, such as ":cancel", goes
  // out without the header.
  if (call.body) {
    req.body = *call.body;
    req.headers.set("Content-Type", "application/json");
  }
  req.headers.set("Accept", std::string(streaming ? kAcceptEvents : kAcceptJson));
  auto resp = httpbinding::sendRequest(ctx, client, std::move(req), serviceParams03(params));
  if (!resp) return resp.error();
  if (!success(resp->statusCode)) {
    // The error is mapped while the body is still open, then the body is closed. Reversing the two
    // would leave the mapping with a closed body.
    Error e = rest::errorFromStatus(ctx, *resp);
    httpbinding::closeBody(ctx, *resp);
    return e;
  }
  // On success the body is still open and belongs to the caller: readBody and deleteTaskPushConfig
  // close it, and streamEvents moves it into the event reader.
  return resp;
}

// The events of a streaming call, sent when the consumer first asks. The stream keeps its own copy of
// the base and client.
Stream<Event> streamEvents(Context ctx, Url base, http::Client httpClient, ServiceParams params,
                           rest::Call call) {
  // The parameters are taken by value because this is a coroutine: they live in its frame, while
  // references could dangle once the calling function has returned.
  auto resp = sendCall(ctx, base, httpClient, params, call, true);
  if (!resp) {
    co_yield resp.error();
    co_return;
  }
  // The headers are kept for the whole stream, so that an error arriving long after the response
  // began can still carry them.
  const ServiceParams headers = httpbinding::headersAsParams(resp->headers);
  auto payloads = sse::readData(std::move(resp->body));
  while (auto item = payloads.next()) {
    // Each payload passes four checks in order: read, JSON syntax, error object, event conversion.
    // The first failure is yielded as the last element and ends the stream.
    if (!*item) {
      co_yield httpbinding::errorWithServiceParams(item->error(), headers);
      co_return;
    }
    auto payload = parseJson(**item);
    if (!payload) {
      co_yield wrap(payload.error(), "failed to unmarshal SSE event");
      co_return;
    }
    // By now the status was already 2xx, so a later failure can only arrive inside the stream. It
    // has to be looked for before the event conversion, which would otherwise be handed an error
    // object as if it were an event.
    if (Error e = streamedError(*payload, headers)) {
      co_yield e;
      co_return;
    }
    auto event = streamResponseFromProtoJson(ctx, *payload);
    if (!event) {
      co_yield event.error();
      co_return;
    }
    co_yield event.take();
  }
}

// Unary methods describe a rest::Call and pass it to unary(), which returns parsed JSON for the
// static helpers to decode. The card fetch stops one step earlier, at the text, and delete goes
// straight to sendCall because it needs no body. Streaming methods use stream().
class RestTransport final : public client::Transport {
 public:
  // The optional client is resolved once here, so the methods can use client_ without checking
  // whether one was given.
  RestTransport(Url base, std::optional<http::Client> client)
      : base_(std::move(base)),
        client_(httpbinding::clientOrDefault(std::move(client))) {}

  Result<SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                        const SendMessageRequest& req) override {
    auto body = unary(ctx, params, restCall("POST", "/v1/message:send", bodyOf(sendRequestToProtoJson(req))));
    if (!body) return body.error();
    // An empty answer arrives here as null and is refused, since a send has to yield a task or a
    // message.
    if (!body->is_object())
      return wrap(Error::msg("json: cannot unmarshal " + std::string(body->type_name()) + " into a response"),
                  "failed to decode SendMessageResponse");
    return sendResponseFromProtoJson(ctx, *body);
  }

  Stream<Event> sendStreamingMessage(Context ctx, ServiceParams params, SendMessageRequest req) override {
    return stream(std::move(ctx), params,
                  restCall("POST", "/v1/message:stream", bodyOf(sendRequestToProtoJson(req))));
  }

  Result<Task> getTask(const Context& ctx, const ServiceParams& params, const GetTaskRequest& req) override {
    rest::Call call = restCall("GET", tasksPath(req.id));
    // A length of 0 is sent; only an unset one is left out.
    if (req.historyLength) call.query.set("historyLength", std::to_string(*req.historyLength));
    return taskOf(ctx, unary(ctx, params, call));
  }

  Result<ListTasksResponse> listTasks(const Context& ctx, const ServiceParams& params,
                                      const ListTasksRequest& req) override {
    rest::Call call = restCall("GET", "/v1/tasks");
    QueryValues& q = call.query;
    // Filters at their default are left out, so the agent applies its own. A page size of 0
    // therefore means "not given", whereas a history length of 0 is sent. Asking for canceled
    // tasks, 20 to a page, gives status=TASK_STATE_CANCELLED and pageSize=20.
    if (!req.contextId.empty()) q.set("contextId", req.contextId);
    if (!req.status.empty()) q.set("status", stateQueryValue(req.status));
    if (req.pageSize != 0) q.set("pageSize", std::to_string(req.pageSize));
    if (!req.pageToken.empty()) q.set("pageToken", req.pageToken);
    if (req.historyLength) q.set("historyLength", std::to_string(*req.historyLength));
    // The query name differs from the field: statusTimestampAfter travels as lastUpdatedAfter, in
    // RFC 3339 form.
    if (req.statusTimestampAfter) q.set("lastUpdatedAfter", formatRFC3339(*req.statusTimestampAfter));
    if (req.includeArtifacts) q.set("includeArtifacts", "true");
    auto body = unary(ctx, params, call);
    if (!body) return body.error();
    return taskListOf(ctx, *body);
  }

  Result<Task> cancelTask(const Context& ctx, const ServiceParams& params,
                          const CancelTaskRequest& req) override {
    return taskOf(ctx, unary(ctx, params, restCall("POST", tasksPath(req.id) + ":cancel")));
  }

  Stream<Event> subscribeToTask(Context ctx, ServiceParams params, SubscribeToTaskRequest req) override {
    return stream(std::move(ctx), params, restCall("GET", tasksPath(req.id) + ":subscribe"));
  }

  Result<PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                          const PushConfig& req) override {
    auto body = unary(ctx, params,
                      restCall("POST", pushConfigsPath(req.taskId), bodyOf(createPushConfigToProtoJson(req))));
    auto config = configOf(std::move(body));
    // An answer whose name does not say which task it belongs to belongs to the one asked about.
    if (config && config->taskId.empty()) config->taskId = req.taskId;
    return config;
  }

  Result<PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                       const GetTaskPushConfigRequest& req) override {
    auto body = unary(ctx, params, restCall("GET", pushConfigsPath(req.taskId) + "/" + pathEscape(req.id)));
    // The check on config comes first because a failed Result has no task id to look at. The
    // fallback is the same as in createTaskPushConfig.
    auto config = configOf(std::move(body));
    if (config && config->taskId.empty()) config->taskId = req.taskId;
    return config;
  }

  Result<std::vector<PushConfig>> listTaskPushConfigs(const Context& ctx, const ServiceParams& params,
                                                      const ListTaskPushConfigRequest& req) override {
    rest::Call call = restCall("GET", pushConfigsPath(req.taskId));
    if (req.pageSize != 0) call.query.set("pageSize", std::to_string(req.pageSize));
    if (!req.pageToken.empty()) call.query.set("pageToken", req.pageToken);
    auto body = unary(ctx, params, call);
    if (!body) return body.error();
    // Two answer shapes are accepted: a bare array, or an object with the array under "configs".
    // The shape also picks the error text used below.
    const bool bare = body->is_array();
    const Json* list = bare ? &*body : nullptr;
    // list points into body, so body must outlive the loop. The contains() test comes first
    // because operator[] on a mutable JSON object would insert a missing key.
    if (!bare && body->is_object() && body->contains("configs")) list = &(*body)["configs"];
    const char* failure = bare ? "failed to decode list push configs array" : "failed to decode list push configs response";
    std::vector<PushConfig> out;
    // Strings, numbers and booleans are refused. Null, which is also what an empty body becomes,
    // passes and gives an empty list below, as does an object whose "configs" is missing or null.
    if (!bare && !body->is_object() && !body->is_null())
      return wrap(Error::msg("json: cannot unmarshal " + std::string(body->type_name()) + " into a list"), failure);
    if (!list || list->is_null()) return out;
    if (!list->is_array())
      return wrap(Error::msg("json: cannot unmarshal " + std::string(list->type_name()) + " into configs"), failure);
    for (const Json& item : *list) {
      auto config = taskPushConfigFromProtoJson(item);
      if (!config) return wrap(config.error(), failure);
      // Applied to each item, so every returned config names a task even if the agent left it out.
      if (config->taskId.empty()) config->taskId = req.taskId;
      out.push_back(config.take());
    }
    return out;
  }

  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                             const DeleteTaskPushConfigRequest& req) override {
    auto resp = sendCall(ctx, base_, client_, params, restCall("DELETE", pushConfigsPath(req.taskId) + "/" + pathEscape(req.id)),
                     false);
    if (!resp) return resp.error();
    // The body is closed without being read: the status alone decides, so an agent may answer with
    // any content or none.
    httpbinding::closeBody(ctx, *resp);
    return {};
  }

  Result<AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                         const GetExtendedAgentCardRequest&) override {
    // Uses readBody and not unary because the card parser wants the text itself.
    auto text = readBody(ctx, params, restCall("GET", "/v1/card"));
    if (!text) return text.error();
    auto card = cardfetch::anyGenerationParser()(*text);
    if (!card) return wrap(card.error(), "failed to parse agent card");
    return card;
  }

  Error destroy() override { return {}; }

 private:
  static std::string bodyOf(const OrderedJson& j) { return dumpJson(j); }

  Result<std::string> readBody(const Context& ctx, const ServiceParams& params, const rest::Call& call) const {
    auto resp = sendCall(ctx, base_, client_, params, call, false);
    if (!resp) return resp.error();
    // A response without a body gives an empty string, which unary turns into null.
    if (!resp->body) return std::string();
    auto text = http::readAll(*resp->body);
    // Closing comes before the check on text, so the body is closed after a failed read as well.
    httpbinding::closeBody(ctx, *resp);
    if (!text) return wrap(text.error(), "failed to read response");
    return text;
  }

  // The JSON body of a unary call; an empty body reads as null.
  Result<Json> unary(const Context& ctx, const ServiceParams& params, const rest::Call& call) const {
    auto text = readBody(ctx, params, call);
    if (!text) return text.error();
    // Covers 204 No Content and bodies of nothing but whitespace, which a JSON parser would
    // reject. Whether null is acceptable is left to the caller: listing push configs takes it as
    // an empty list, listing tasks refuses it.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Json();
    return httpbinding::parseSingleJson(*text);
  }

  Stream<Event> stream(Context ctx, const ServiceParams& params, rest::Call call) const {
    // This is a plain function, not a coroutine, so the params reference is copied into
    // streamEvents' by-value parameter before it returns.
    return streamEvents(std::move(ctx), base_, client_, params, std::move(call));
  }

  // A failed call passes through unchanged; only a decoding failure is wrapped. This lets getTask
  // and cancelTask hand over the result of unary() unchecked.
  static Result<Task> taskOf(const Context& ctx, Result<Json> body) {
    if (!body) return body.error();
    auto task = taskFromProtoJson(ctx, *body);
    if (!task) return wrap(task.error(), "failed to decode Task");
    return task;
  }

  static Result<PushConfig> configOf(Result<Json> body) {
    if (!body) return body.error();
    auto config = taskPushConfigFromProtoJson(*body);
    if (!config) return wrap(config.error(), "failed to decode TaskPushNotificationConfig");
    return config;
  }

  static Result<ListTasksResponse> taskListOf(const Context& ctx, const Json& body) {
    // Like the push config list, the answer may be a bare array or an object, here with the array
    // under "tasks". A bare array has no place for a page token, so nextPageToken stays as
    // constructed.
    const bool bare = body.is_array();
    const char* failure = bare ? "failed to decode ListTasks response array" : "failed to decode ListTasks response";
    ListTasksResponse out;
    out.tasks = List<Task>::emptySet();
    const Json* tasks = bare ? &body : nullptr;
    if (!bare) {
      if (!body.is_object())
        return wrap(Error::msg("json: cannot unmarshal " + std::string(body.type_name()) + " into a task list"),
                    failure);
      // A missing or null "tasks" leaves the pointer null, which means no tasks and not an error.
      if (auto it = body.find("tasks"); it != body.end() && !it->is_null()) tasks = &*it;
      // A token that is not a string is ignored instead of failing the whole page.
      if (auto it = body.find("nextPageToken"); it != body.end() && it->is_string())
        out.nextPageToken = it->get<std::string>();
    }
    if (tasks && !tasks->is_array())
      return wrap(Error::msg("json: cannot unmarshal " + std::string(tasks->type_name()) + " into tasks"), failure);
    // The conditional mixes an existing value with a temporary, so its result is a temporary copy
    // of the array; the range-for keeps that copy alive for the whole loop.
    for (const Json& t : tasks ? *tasks : Json::array()) {
      auto task = taskFromProtoJson(ctx, t);
      // One task that does not decode fails the whole page, so a caller never gets a partial list
      // without knowing it.
      if (!task) return wrap(task.error(), failure);
      out.tasks.push_back(task.take());
    }
    return out;
  }

  Url base_;
  http::Client client_;
};

}  // namespace

client::TransportPtr newRestTransport(Url base, std::optional<http::Client> client) {
  return std::make_shared<RestTransport>(std::move(base), std::move(client));
}

client::TransportFactoryPtr newRestTransportFactory(std::optional<http::Client> client) {
  return client::transportFactoryFn([client](const Context&, const AgentCard*,
                                             const AgentInterface& iface) -> Result<client::TransportPtr> {
    // The URL is parsed when the transport is created, so a malformed one fails in the factory and
    // not at the first call. RestTransport itself takes an already parsed base.
    auto base = parseUrl(iface.url);
    if (!base) return wrap(base.error(), "failed to parse URL");
    return newRestTransport(base.take(), client);
  });
}

client::FactoryOption withRestTransport(std::optional<http::Client> client) {
  // Registered under the 0.3 version together with the REST binding name; client is moved into the
  // factory, which copies it for each transport.
  return client::withCompatTransport(std::string(kProtocolVersion), std::string(rest::kBinding),
                                     newRestTransportFactory(std::move(client)));
}

}  // namespace kivo::protocol::compat03
