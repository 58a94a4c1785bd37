/*
 * Posts JSON-RPC requests and turns the answers into typed records or protocol errors. A unary
 * call reads the whole body, closes it and decodes one envelope. A streaming call is a chain of
 * coroutines: the first yields the payload text of each server-sent event, the next turns it into
 * raw results or events, pulling one item at a time. The text and headers of a payload belong to
 * the first stage, so a later stage must finish with them before it pulls again. An error is the
 * last item of a stream. The transport methods add the method name and the record types.
 */
#include "protocol/jsonrpc/jsonrpc.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/model/event_text.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/sse/sse.hpp"

namespace kivo::protocol::jsonrpc {

using namespace model;
using httpbinding::closeBody;
using httpbinding::headersAsParams;

// ---- envelopes ------------------------------------------------------------------------------------

namespace {

// Missing or null members keep their defaults, so {} gives code 0 and an empty message. A member
// of the wrong type, such as a code sent as a string, fails the decoding of the whole envelope.
Result<ErrorObject> decodeErrorObject(const Json& e) {
  if (!e.is_object())
    return Error::msg("json: cannot unmarshal " + std::string(e.type_name()) + " into the error object");
  ErrorObject obj;
  if (auto it = e.find("code"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return Error::msg("json: cannot unmarshal " + std::string(it->type_name()) + " into error code");
    obj.code = it->get<int64_t>();
  }
  if (auto it = e.find("message"); it != e.end() && !it->is_null()) {
    if (!it->is_string())
      return Error::msg("json: cannot unmarshal " + std::string(it->type_name()) + " into error message");
    obj.message = it->get<std::string>();
  }
  // A null "data" is stored too; it does no harm, because errorFromObject takes details from
  // arrays and objects only.
  if (auto it = e.find("data"); it != e.end()) obj.data = *it;
  return obj;
}

}  // namespace

Result<ResponseEnvelope> decodeEnvelope(std::string_view text) {
  auto parsed = httpbinding::parseSingleJson(text);
  if (!parsed) return parsed.error();
  Json& j = *parsed;
  if (!j.is_object())
    return Error::msg("json: cannot unmarshal " + std::string(j.type_name()) + " into a response envelope");
  ResponseEnvelope env;
  // For these two members another type counts as absent, not as an error: a numeric id leaves
  // env.id empty. errorFromStatus needs the version text to tell a JSON-RPC answer from other
  // JSON.
  if (auto it = j.find("jsonrpc"); it != j.end() && it->is_string()) env.jsonrpc = it->get<std::string>();
  if (auto it = j.find("id"); it != j.end() && it->is_string()) env.id = it->get<std::string>();
  // A null result is kept as a present null, while a null error below counts as no error, so an
  // envelope may carry both members and still be a success.
  if (auto it = j.find("result"); it != j.end()) env.result = std::move(*it);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    auto err = decodeErrorObject(*it);
    if (!err) return err.error();
    env.error = err.take();
  }
  return env;
}

// ---- errors ---------------------------------------------------------------------------------------

Error errorFromObject(const Context& ctx, const ErrorObject& obj, const ServiceParams& params) {
  const ErrorKind* k = nullptr;
  // The lookup takes an int. Without this check a large code could be narrowed to a listed one:
  // 4294934696 would become -32600. Codes out of range are treated as unlisted.
  if (obj.code >= std::numeric_limits<int>::min() && obj.code <= std::numeric_limits<int>::max()) {
    k = errorKindByJsonRpcCode(static_cast<int>(obj.code));
  }
  const Error& kind = k ? *k->sentinel : kInternalError;
  ProtocolError pe(kind, obj.message.empty() ? kind.message() : obj.message);

  // An array and a single object take the same path from here on; any other "data" gives no items.
  // The pointers refer into `obj`, which stays unchanged while they are used.
  std::vector<const Json*> items;
  if (obj.data && obj.data->is_array()) {
    for (const Json& d : *obj.data) items.push_back(&d);
  } else if (obj.data && obj.data->is_object()) {
    items.push_back(&*obj.data);
  }
  std::vector<Typed> others;
  std::map<std::string, std::string> meta;
  for (const Json* item : items) {
    auto typed = fromJson<Typed>(*item);
    // An item that does not decode as a typed record is left out without a log line, so odd
    // details never hide the error itself.
    if (!typed) continue;
    if (typed->typeUrl != kErrorInfoTypeUrl) {
      others.push_back(typed.take());
      continue;
    }
    // The peer's reason and domain are not kept: the error's own ErrorInfo follows its kind.
    auto m = typed->value.find("metadata");
    // An ErrorInfo without a metadata object adds nothing, and it is not kept among the other
    // details either.
    if (m == typed->value.end() || !m->second.is_object()) continue;
    for (auto it = m->second.begin(); it != m->second.end(); ++it) {
      if (it->is_string()) {
        // Metadata of several ErrorInfo items is merged, and the later item wins: {"a":"1"}
        // followed by {"a":"2"} leaves a = "2".
        meta[it.key()] = it->get<std::string>();
      } else {
        log::from(ctx).warn("failed to convert metadata value to string",
                            {{"key", it.key()}, {"value", it->dump()}});
      }
    }
  }
  if (!others.empty()) {
    // The first remaining item also serves as the untyped details. It has to be read before the
    // next line moves the list away.
    pe.withDetails(others.front().value);
    pe.withTypedDetails(std::move(others));
  }
  if (!meta.empty()) pe.withErrorInfoMeta(meta);
  if (!params.empty()) pe.withServiceParams(params);
  return std::move(pe).toError();
}

// Reads the body but does not close it; callers do that afterwards.
Error errorFromStatus(const Context& ctx, http::Response& resp) {
  ServiceParams params = headersAsParams(resp.headers);
  if (resp.body && http::mediaType(resp.headers.get("Content-Type")) == "application/json") {
    auto body = http::readAll(*resp.body, httpbinding::kMaxErrorBody);
    if (body) {
      auto env = decodeEnvelope(*body);
      // If the body cannot be read, is not a JSON-RPC 2.0 envelope or has no error object, control
      // falls through to the error made from the status alone.
      if (env && env->jsonrpc == "2.0" && env->error) return errorFromObject(ctx, *env->error, params);
    }
  }
  const Error& kind = resp.statusCode == 401   ? kUnauthenticated
                      : resp.statusCode == 403 ? kUnauthorized
                                               : kServerError;
  ProtocolError pe(kind, "unexpected HTTP status: " + resp.status);
  if (!params.empty()) pe.withServiceParams(params);
  return std::move(pe).toError();
}

// ---- calls ----------------------------------------------------------------------------------------

namespace {

Result<http::Response> post(const Context& ctx, const std::string& url, const http::Client& client,
                            const ServiceParams& params, std::string_view method,
                            const OrderedJson& requestParams, bool streaming) {
  OrderedJson env = OrderedJson::object();
  env["jsonrpc"] = "2.0";
  env["method"] = method;
  // JSON-RPC lets "params" be left out but not be null, so null parameters drop the member.
  if (!requestParams.is_null()) env["params"] = requestParams;
  // A new string id for each request; decodeEnvelope keeps ids in string form only.
  env["id"] = uuidV4();

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = dumpJson(env);
  req.headers.set("Content-Type", "application/json");
  // JSON is accepted as well, because an agent may refuse a streaming call with an ordinary error
  // envelope, which streamPayloads decodes.
  if (streaming) req.headers.set("Accept", "text/event-stream, application/json");
  return httpbinding::sendRequest(ctx, client, std::move(req), params);
}

// The SSE data of each event with the response headers, once the response is known to be a stream; a
// failed exchange, an error status, a JSON answer or another Content-Type is the one item. Both are the
// producer's: the text is the event reader's buffer, good until the next item is asked for (the stages
// read each payload in place and keep nothing of it).
struct Payload {
  std::string_view text;
  const ServiceParams* headers = nullptr;
};

// The arguments are taken by value because the coroutine goes on running after the call that
// created it has returned; references could dangle by then.
Stream<Payload> streamPayloads(Context ctx, std::string url, http::Client client, ServiceParams params,
                               std::string method, OrderedJson requestParams) {
  auto resp = post(ctx, url, client, params, method, requestParams, true);
  if (!resp) {
    co_yield resp.error();
    co_return;
  }
  if (resp->statusCode != 200) {
    // The error may come from the body, so it must be built before the body is closed.
    Error e = errorFromStatus(ctx, *resp);
    closeBody(ctx, *resp);
    co_yield e;
    co_return;
  }
  // Lives in the coroutine frame, so the pointer in each payload stays good while the stream
  // exists.
  const ServiceParams headers = headersAsParams(resp->headers);
  std::string type = http::mediaType(resp->headers.get("Content-Type"));
  if (type == "application/json") {
    auto body = http::readAllWithin(*resp->body);
    closeBody(ctx, *resp);
    // A failed read is put into the same Result type as a failed decode, so both are reported by
    // the one branch below.
    auto env = body ? decodeEnvelope(*body) : Result<ResponseEnvelope>(body.error());
    if (!env) {
      co_yield wrap(env.error(), "failed to decode non-streaming response");
    } else if (env->error) {
      co_yield errorFromObject(ctx, *env->error, headers);
    } else {
      // Even an envelope with a usable result is refused here: a streaming call takes its results
      // from events only.
      co_yield Error::msg("expected text/event-stream, got a non-error " + type + " response");
    }
    co_return;
  }
  // A response without a Content-Type is let through and read as an event stream.
  if (!type.empty() && type != "text/event-stream") {
    closeBody(ctx, *resp);
    co_yield Error::msg("unexpected Content-Type " + quote(type));
    co_return;
  }
  // The reader takes over the body here, which is why this path has no closeBody call.
  auto data = sse::readData(std::move(resp->body));
  while (std::string* text = data.pull()) {
    // A named value: a braced temporary inside co_yield is destroyed twice by g++ 12.
    Payload payload{*text, &headers};
    co_yield std::move(payload);
  }
  // pull() returns null at the end and on a failure alike; failure() tells them apart. A protocol
  // error gets the response headers added, as the earlier error paths do.
  if (data.failure()) co_yield httpbinding::errorWithServiceParams(data.failure(), headers);
}

// The result of one streamed response (null when it has none), or the error that ends the stream.
Result<Json> resultOf(const Context& ctx, const Payload& payload) {
  auto env = decodeEnvelope(payload.text);
  if (!env) return wrap(env.error(), "failed to parse SSE data");
  // The error is looked at before the result, so an envelope with both ends the stream.
  if (env->error) return errorFromObject(ctx, *env->error, *payload.headers);
  if (env->result) return std::move(*env->result);
  return Json();
}

Stream<Json> streamResults(Stream<Payload> payloads, Context ctx) {
  while (const Payload* payload = payloads.pull()) {
    auto result = resultOf(ctx, *payload);
    if (!result) {
      co_yield result.error();
      co_return;
    }
    // The result was decoded into JSON of its own, so it stays valid when the next pull reuses the
    // payload buffer. A null result is passed on like any other.
    co_yield std::move(*result);
  }
  if (payloads.failure()) co_yield payloads.failure();
}

// What one result says: an event, an error that ends the stream, or nothing (skipped).
struct EventItem {
  std::optional<Event> event;
  Error error;
};

EventItem eventOf(const Context& ctx, const Json& result) {
  auto response = fromJson<StreamResponse>(result);
  if (response) return {std::move(response->event), {}};
  // Only an unknown event type can be skipped; any other decoding error is handed back and ends
  // the stream.
  if (!is(response.error(), kUnknownEventType)) return {std::nullopt, response.error()};
  std::vector<std::string> fields;  // object members come sorted
  // Null members do not count: {"x":null} is an error for lack of a payload, while {"x":1} is
  // skipped with "x" in the log. A result that is no object leaves the list empty.
  for (auto it = result.begin(); result.is_object() && it != result.end(); ++it) {
    if (!it->is_null()) fields.push_back(it.key());
  }
  if (fields.empty()) return {std::nullopt, Error::msg("stream response has no payload")};
  log::from(ctx).debug("skipping unknown JSON-RPC stream response", {{"fields", fields}});
  // Neither an event nor an error: the caller goes on to the next item.
  return {};
}

// The events of a 1.0 stream. The common events are read straight from their text; any other goes
// through the envelope and the record decoding, which give the same events and every error.
Stream<Event> decodePayloadEvents(Stream<Payload> payloads, Context ctx) {
  while (const Payload* payload = payloads.pull()) {
    // An empty answer is not a failure yet. The payload is still in the buffer, and the steps
    // below decode the same text in full to find the event or the exact error.
    if (auto event = decodeEventText(payload->text, EventTextForm::kJsonRpcResponse)) {
      co_yield std::move(*event);
      continue;
    }
    auto result = resultOf(ctx, *payload);
    if (!result) {
      co_yield result.error();
      co_return;
    }
    EventItem decoded = eventOf(ctx, *result);
    if (decoded.error) {
      co_yield decoded.error;
      co_return;
    }
    if (decoded.event) co_yield std::move(*decoded.event);
  }
  if (payloads.failure()) co_yield payloads.failure();
}

}  // namespace

Caller::Caller(std::string url, std::optional<http::Client> client)
    : url_(std::move(url)), client_(httpbinding::clientOrDefault(std::move(client))) {}

// A success returns the bare result, and the response headers are dropped; they are kept only in
// the protocol errors built from this response.
Result<Json> Caller::call(const Context& ctx, const ServiceParams& params, std::string_view method,
                          const OrderedJson& requestParams) const {
  auto resp = post(ctx, url_, client_, params, method, requestParams, false);
  if (!resp) return resp.error();
  if (resp->statusCode != 200) {
    Error e = errorFromStatus(ctx, *resp);
    closeBody(ctx, *resp);
    return e;
  }
  auto body = http::readAllWithin(*resp->body);
  // Closed before the read is checked, so that a failed read closes the body too.
  closeBody(ctx, *resp);
  if (!body) return wrap(body.error(), "failed to decode response");
  auto env = decodeEnvelope(*body);
  if (!env) return wrap(env.error(), "failed to decode response");
  if (env->error) return errorFromObject(ctx, *env->error, headersAsParams(resp->headers));
  // A missing result and a null one look the same to the caller.
  return env->result ? std::move(*env->result) : Json();
}

Stream<Json> Caller::stream(Context ctx, ServiceParams params, std::string method,
                            OrderedJson requestParams) const {
  // Both stages need the context. The copy is made first because `ctx` is moved within the
  // expression below, whose arguments have no fixed order of evaluation.
  Context c = ctx;
  return streamResults(streamPayloads(std::move(ctx), url_, client_, std::move(params), std::move(method),
                                      std::move(requestParams)),
                       std::move(c));
}

// Starts from the payload text and not from stream(), so that decodePayloadEvents can read the
// common events without building the JSON of an envelope first.
Stream<Event> Caller::streamEvents(Context ctx, ServiceParams params, std::string method,
                                   OrderedJson requestParams) const {
  Context c = ctx;
  return decodePayloadEvents(streamPayloads(std::move(ctx), url_, client_, std::move(params),
                                              std::move(method), std::move(requestParams)),
                               std::move(c));
}

// ---- the 1.0 transport ----------------------------------------------------------------------------

Stream<Event> decodeEvents(Context ctx, Stream<Json> results) {
  // next() hands over an error as an item, unlike the pull() used above, so no check for a failure
  // is needed after the loop.
  while (auto item = results.next()) {
    if (!*item) {
      co_yield item->error();
      co_return;
    }
    EventItem decoded = eventOf(ctx, **item);
    if (decoded.error) {
      co_yield decoded.error;
      co_return;
    }
    if (decoded.event) co_yield std::move(*decoded.event);
  }
}

namespace {

// Turns the outcome of a call into a record. An error of the call itself passes through unchanged;
// `failure` is put only on a result that does not decode, so an agent's own error is not reported
// as a decoding problem.
template <class T>
Result<T> decodeAs(Result<Json> raw, const char* failure) {
  if (!raw) return raw.error();
  auto v = fromJson<T>(*raw);
  if (!v) return wrap(v.error(), failure);
  return v;
}

}  // namespace

// Does not use decodeAs, because the result may be one of two records and its content decides
// which.
Result<SendMessageResult> Transport::sendMessage(const Context& ctx, const ServiceParams& params,
                                                 const SendMessageRequest& req) {
  auto raw = caller_.call(ctx, params, kMethodSendMessage, toJson(req));
  if (!raw) return raw.error();
  return httpbinding::sendMessageResultFromJson(*raw);
}

// The request is turned into JSON before the stream is made, so the stream does not depend on
// `req`.
Stream<Event> Transport::sendStreamingMessage(Context ctx, ServiceParams params, SendMessageRequest req) {
  return caller_.streamEvents(std::move(ctx), std::move(params), std::string(kMethodSendStreamingMessage),
                              toJson(req));
}

Result<Task> Transport::getTask(const Context& ctx, const ServiceParams& params, const GetTaskRequest& req) {
  return decodeAs<Task>(caller_.call(ctx, params, kMethodGetTask, toJson(req)), "failed to unmarshal task");
}

Result<ListTasksResponse> Transport::listTasks(const Context& ctx, const ServiceParams& params,
                                               const ListTasksRequest& req) {
  return decodeAs<ListTasksResponse>(caller_.call(ctx, params, kMethodListTasks, toJson(req)),
                                     "failed to unmarshal response");
}

Result<Task> Transport::cancelTask(const Context& ctx, const ServiceParams& params,
                                   const CancelTaskRequest& req) {
  return decodeAs<Task>(caller_.call(ctx, params, kMethodCancelTask, toJson(req)),
                        "failed to unmarshal task");
}

// Gives the same kind of stream as sendStreamingMessage, with the same rules for skipped results
// and errors.
Stream<Event> Transport::subscribeToTask(Context ctx, ServiceParams params, SubscribeToTaskRequest req) {
  return caller_.streamEvents(std::move(ctx), std::move(params), std::string(kMethodSubscribeToTask),
                              toJson(req));
}

Result<PushConfig> Transport::createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                   const PushConfig& req) {
  return decodeAs<PushConfig>(caller_.call(ctx, params, kMethodCreateTaskPushConfig, toJson(req)),
                              "failed to unmarshal config");
}

Result<PushConfig> Transport::getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                const GetTaskPushConfigRequest& req) {
  return decodeAs<PushConfig>(caller_.call(ctx, params, kMethodGetTaskPushConfig, toJson(req)),
                              "failed to unmarshal config");
}

Result<std::vector<PushConfig>> Transport::listTaskPushConfigs(const Context& ctx,
                                                               const ServiceParams& params,
                                                               const ListTaskPushConfigRequest& req) {
  auto list = decodeAs<ListTaskPushConfigResponse>(
      caller_.call(ctx, params, kMethodListTaskPushConfigs, toJson(req)), "failed to unmarshal configs");
  if (!list) return list.error();
  // Callers get the plain list; the record around it is dropped.
  return std::vector<PushConfig>(list->configs.begin(), list->configs.end());
}

Error Transport::deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                      const DeleteTaskPushConfigRequest& req) {
  auto raw = caller_.call(ctx, params, kMethodDeleteTaskPushConfig, toJson(req));
  // The content of the result is not looked at: an object, a null or no result at all means
  // success, which is an empty Error.
  return raw ? Error() : raw.error();
}

Result<AgentCard> Transport::getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                                  const GetExtendedAgentCardRequest& req) {
  return decodeAs<AgentCard>(caller_.call(ctx, params, kMethodGetExtendedAgentCard, toJson(req)),
                             "failed to unmarshal agent card");
}

client::TransportPtr newTransport(std::string url, std::optional<http::Client> client) {
  return std::make_shared<Transport>(std::move(url), std::move(client));
}

client::TransportFactoryPtr newTransportFactory(std::optional<http::Client> client) {
  // The client option is captured by value, so the factory can make transports long after this
  // call. If none was given, each transport makes its own default client. The URL comes from the
  // interface; the context and the card play no part.
  return client::transportFactoryFn([client](const Context&, const AgentCard*,
                                             const AgentInterface& iface) -> Result<client::TransportPtr> {
    return newTransport(iface.url, client);
  });
}

client::FactoryOption withJsonRpcTransport(std::optional<http::Client> client) {
  return client::withTransport(std::string(kBinding), newTransportFactory(std::move(client)));
}

namespace {
// Linking this binding makes it one of the factory's default transports.
[[maybe_unused]] const bool kRegistered =
    (client::registerDefaultTransport(std::string(kBinding), [] { return withJsonRpcTransport(); }), true);
}  // namespace

}  // namespace kivo::protocol::jsonrpc
