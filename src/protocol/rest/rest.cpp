/*
 * Turns protocol operations into HTTP requests, and the answers back into records, events or
 * errors. A Transport method builds a Call; Caller resolves it against its base URL and passes it
 * to one send() shared by both kinds of exchange, which maps refused statuses to protocol errors.
 * A unary answer is then read whole and decoded as JSON, unless the operation needs no body. A
 * streaming answer runs through two chained coroutines: one turns server-sent data into payloads
 * that carry the response headers, the other turns payloads into events. In both, an error is
 * yielded as the last item.
 */
#include "protocol/rest/rest.hpp"

#include <array>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/model/event_text.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/sse/sse.hpp"

namespace kivo::protocol::rest {

using namespace model;
using httpbinding::closeBody;
using httpbinding::headersAsParams;

// ---- request URLs ---------------------------------------------------------------------------------

namespace {

// A rooted path with empty and "." segments removed and ".." segments applied (never above the root).
std::string cleanPath(std::string_view p) {
  std::vector<std::string> segs;
  // Splitting happens on escaped text, so an identifier's "%2F" stays inside its segment.
  // "/api//t1/./x/../tasks/" gives the segments api, t1, tasks and so "/api/t1/tasks": a trailing
  // slash is lost, and an empty input becomes "/".
  for (std::string& seg : split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(std::move(seg));
  }
  return "/" + joinStrings(segs, "/");
}

}  // namespace

Result<std::string> requestUrl(const Url& base, const Call& call) {
  // The path is parsed as a URL reference, so a query written into it is split off and can serve
  // as the fallback below.
  auto rel = parseUrl(call.path);
  if (!rel) return wrap(rel.error(), "failed to parse path");
  // Every part is joined in escaped form. Base path "/api", tenant "t1" and path "/tasks/a%2Fb"
  // give "/api/t1//tasks/a%2Fb"; cleanPath then removes the doubled slash that the unconditional
  // separator leaves.
  std::string joined = base.escapedPath();
  if (!call.tenant.empty()) joined += "/" + pathEscape(call.tenant);
  joined += "/" + rel->escapedPath();
  Url u = base;
  if (Error e = u.setPath(cleanPath(joined))) return wrap(e, "failed to parse path");
  std::string query = call.query.encode();
  // The two queries are never merged: any value in call.query replaces the one written in the
  // path. The base URL's own query is overwritten in either case, even by an empty one.
  u.rawQuery = query.empty() ? rel->rawQuery : query;
  // These members were copied from the base, and are reset so that nothing following its path
  // reaches the request URL.
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.toString();
}

// ---- calls ----------------------------------------------------------------------------------------

namespace {

// Whether an answer's status means the call was done. 200 is the binding's success; a unary POST
// answered 201 Created and a DELETE answered 204 No Content are also done (agents built on common
// HTTP server frameworks answer push-configuration create and delete that way), and refusing them
// would report a failure for a change the agent has made.
bool succeeded(const Call& call, int status, bool streaming) {
  if (status == 200) return true;
  // The 201 and 204 allowances are for unary calls alone; a stream opened by POST and answered 201
  // is reported as an error.
  if (streaming) return false;
  return (status == 201 && call.method == "POST") || (status == 204 && call.method == "DELETE");
}

// Sends the call; a status that is not success comes back as the mapped protocol error, the body closed.
Result<http::Response> send(const Context& ctx, const Url& base, const http::Client& client,
                            const ServiceParams& params, const Call& call, bool streaming) {
  auto url = requestUrl(base, call);
  if (!url) return url.error();

  http::Request req;
  req.method = call.method;
  req.url = std::move(*url);
  // An empty body counts as none, so such a request goes out without a Content-Type. The text is
  // copied because the call is const and still belongs to the caller.
  if (call.body && !call.body->empty()) {
    req.body = *call.body;
    req.headers.set("Content-Type", "application/json");
  }
  req.headers.set("Accept", std::string(streaming ? kAcceptStream : kAcceptUnary));
  auto resp = httpbinding::sendRequest(ctx, client, std::move(req), params);
  if (!resp) return resp.error();
  if (!succeeded(call, resp->statusCode, streaming)) {
    // The error is built first because it quotes or decodes the response body; closing before this
    // would leave nothing to read.
    Error e = errorFromStatus(ctx, *resp);
    closeBody(ctx, *resp);
    return e;
  }
  return resp;
}

// The parameters are taken by value because this is a coroutine: they live in its frame, while
// references could dangle once the caller has returned and the stream is still being read.
Stream<StreamPayload> streamPayloads(Context ctx, Url base, http::Client client, ServiceParams params,
                                     Call call) {
  auto resp = send(ctx, base, client, params, call, true);
  if (!resp) {
    co_yield resp.error();
    co_return;
  }
  // One snapshot of the headers is shared by all payloads of the response, so a payload costs a
  // pointer rather than a copy and stays valid after the response is gone.
  auto headers = std::make_shared<const ServiceParams>(headersAsParams(resp->headers));
  // Dropping the reader (the consumer stopped, or the body ended) closes the body.
  auto data = sse::readData(std::move(resp->body));
  // There are two levels to test: an empty item means the body ended normally, while an item
  // holding an error means the read failed.
  while (auto item = data.next()) {
    if (!*item) {
      co_yield httpbinding::errorWithServiceParams(item->error(), *headers);
      co_return;
    }
    // A named value: a braced temporary inside co_yield is destroyed twice by g++ 12.
    StreamPayload payload{std::move(**item), headers};
    co_yield std::move(payload);
  }
}

}  // namespace

Caller::Caller(Url base, std::optional<http::Client> client)
    : base_(std::move(base)), client_(httpbinding::clientOrDefault(std::move(client))) {}

Result<std::string> Caller::call(const Context& ctx, const ServiceParams& params, const Call& call,
                                 bool readBody) const {
  auto resp = send(ctx, base_, client_, params, call, false);
  if (!resp) return resp.error();
  // The body is closed unread, which suits answers such as 204 that have none; the empty text
  // returned here is not JSON and must not be handed to decodeBody.
  if (!readBody) {
    closeBody(ctx, *resp);
    return std::string();
  }
  auto body = http::readAllWithin(*resp->body);
  // Closing comes before the check so that a failed read releases the body too.
  closeBody(ctx, *resp);
  if (!body) return wrap(body.error(), "failed to decode response");
  return body;
}

Stream<StreamPayload> Caller::stream(Context ctx, ServiceParams params, Call call) const {
  // This method is not itself a coroutine, so base_ and client_ are copied during the call and the
  // returned stream does not depend on this Caller staying alive.
  return streamPayloads(std::move(ctx), base_, client_, std::move(params), std::move(call));
}

// ---- stream items ---------------------------------------------------------------------------------

namespace {

// These names drive the loop in decodeItem, and each needs its decoder in decodeEventMember. A
// name added only here would be decoded there as an artifact update.
constexpr std::array<std::string_view, 4> kEventMembers = {"message", "task", "statusUpdate",
                                                           "artifactUpdate"};

Result<Event> decodeEventMember(std::string_view key, const Json& value) {
  if (key == "message") {
    auto v = fromJson<Message>(value);
    return v ? Result<Event>(Event(v.take())) : Result<Event>(v.error());
  }
  if (key == "task") {
    auto v = fromJson<Task>(value);
    return v ? Result<Event>(Event(v.take())) : Result<Event>(v.error());
  }
  if (key == "statusUpdate") {
    auto v = fromJson<TaskStatusUpdateEvent>(value);
    return v ? Result<Event>(Event(v.take())) : Result<Event>(v.error());
  }
  // The last name is assumed, not tested, so callers must pass only keys from kEventMembers.
  auto v = fromJson<TaskArtifactUpdateEvent>(value);
  return v ? Result<Event>(Event(v.take())) : Result<Event>(v.error());
}

// What one stream item says: an event, an error that ends the stream, or nothing (skipped).
struct Item {
  std::optional<Event> event;
  Error error;  // the stream's last item when set
};

Item decodeItem(const Context& ctx, const StreamPayload& payload) {
  // This prefix marks items that could not be decoded. An error sent by the agent and the
  // wrong-count errors are returned without it.
  auto fail = [](const Error& e) {
    return Item{std::nullopt, wrap(e, "failed to unmarshal stream response")};
  };
  auto parsed = parseJson(payload.data);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  // A JSON null passes this check on purpose: it has no members, so it falls through to the "no
  // payload" error, whereas an array or a number fails here with its type named.
  if (!j.is_object() && !j.is_null())
    return fail(
        Error::msg("json: cannot unmarshal " + std::string(j.type_name()) + " into a stream response"));

  int present = 0;
  std::optional<Event> event;
  Error carried;
  for (std::string_view key : kEventMembers) {
    auto it = j.is_object() ? j.find(std::string(key)) : j.end();
    // A member set to null counts as absent, so {"message": null, "task": {...}} is a single task.
    if (!j.is_object() || it == j.end() || it->is_null()) continue;
    auto ev = decodeEventMember(key, *it);
    if (!ev) return fail(ev.error());
    // A second event would overwrite the first, which does no harm because a count above one is
    // refused below. A malformed member fails earlier, so its decoding error is reported instead
    // of the count.
    event = ev.take();
    ++present;
  }
  // The error object is counted with the events, so a valid task beside an error gives "got 2" and
  // neither of them is delivered.
  if (auto it = j.is_object() ? j.find("error") : j.end(); j.is_object() && it != j.end() && !it->is_null()) {
    auto obj = decodeErrorObject(*it);
    if (!obj) return fail(obj.error());
    carried = errorFromObject(*obj, *payload.headers);
    ++present;
  }
  if (present > 1)
    return Item{std::nullopt,
                Error::msg("expected exactly one stream response type, got " + std::to_string(present))};
  // With exactly one member present, either the carried error or the event was set, so testing the
  // error is enough to tell them apart.
  if (present == 1) return carried ? Item{std::nullopt, carried} : Item{std::move(event), {}};

  std::vector<std::string> fields;  // object members come sorted
  for (auto it = j.begin(); j.is_object() && it != j.end(); ++it) {
    // Null members are left out here as well: {"task": null} ends the stream as having no payload,
    // while {"ping": 1, "task": null} lists "ping" and is skipped.
    if (!it->is_null()) fields.push_back(it.key());
  }
  if (fields.empty()) return Item{std::nullopt, Error::msg("stream response has no payload")};
  log::from(ctx).debug("skipping unknown REST stream response", {{"fields", fields}});
  // Neither event nor error is set, so decodeEvents yields nothing and goes on to the next
  // payload.
  return {};
}

}  // namespace

Stream<Event> decodeEvents(Context ctx, Stream<StreamPayload> payloads) {
  while (auto item = payloads.next()) {
    if (!*item) {
      // Passed on unchanged, since the payload stream has already put its own context and any
      // response headers on the error.
      co_yield item->error();
      co_return;
    }
    // The common events are read straight from their text; any other item goes through the full
    // decoding, which gives the same events and every error.
    if (auto event = decodeEventText((*item)->data, EventTextForm::kStreamItem)) {
      co_yield std::move(*event);
      continue;
    }
    Item decoded = decodeItem(ctx, **item);
    if (decoded.error) {
      // Decoding failures also carry the response headers as service parameters. The pointer is
      // dereferenced unchecked, so every payload must come with non-null headers, as
      // streamPayloads provides.
      co_yield httpbinding::errorWithServiceParams(decoded.error, *(*item)->headers);
      co_return;
    }
    if (decoded.event) co_yield std::move(*decoded.event);
  }
}

// ---- the 1.0 transport ----------------------------------------------------------------------------

namespace {

// The decoded body of a unary call: only whitespace may follow the value.
template <class T>
Result<T> decodeBody(Result<std::string> body) {
  // Taking the Result itself lets callers nest the exchange directly. A failed exchange keeps its
  // protocol error as it is; only faults in the JSON or the record get the "failed to decode
  // response" prefix.
  if (!body) return body.error();
  auto value = httpbinding::parseSingleJson(*body);
  if (!value) return wrap(value.error(), "failed to decode response");
  auto record = fromJson<T>(*value);
  if (!record) return wrap(record.error(), "failed to decode response");
  return record;
}

std::string bodyOf(const OrderedJson& j) {
  return dumpJson(j);
}

// The query starts empty, and callers add to it afterwards. Leaving out the body gives a request
// with neither content nor Content-Type.
Call makeCall(std::string method, std::string path, std::string tenant,
              std::optional<std::string> body = std::nullopt) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.tenant = std::move(tenant);
  c.body = std::move(body);
  return c;
}

std::string tasksPath(std::string_view id) {
  // Escaping happens here, so callers pass raw identifiers and append suffixes such as ":cancel"
  // afterwards: "a/b" becomes "/tasks/a%2Fb:cancel".
  return "/tasks/" + pathEscape(id);
}
std::string pushConfigsPath(std::string_view taskId) {
  return tasksPath(taskId) + "/pushNotificationConfigs";
}

}  // namespace

Result<SendMessageResult> Transport::sendMessage(const Context& ctx, const ServiceParams& params,
                                                 const SendMessageRequest& req) {
  auto body = caller_.call(ctx, params, makeCall("POST", "/message:send", req.tenant, bodyOf(toJson(req))));
  if (!body) return body.error();
  auto raw = httpbinding::parseSingleJson(*body);
  if (!raw) return wrap(raw.error(), "failed to decode response");
  // The result has its own converter instead of going through decodeBody, and the errors of that
  // converter are returned without the decoding prefix.
  return httpbinding::sendMessageResultFromJson(*raw);
}

Stream<Event> Transport::sendStreamingMessage(Context ctx, ServiceParams params, SendMessageRequest req) {
  Call call = makeCall("POST", "/message:stream", req.tenant, bodyOf(toJson(req)));
  // The context is needed twice in the next statement. The order in which function arguments are
  // evaluated is not fixed, so moving ctx in one while copying it in the other could copy a
  // moved-from value.
  Context c = ctx;
  return decodeEvents(std::move(c), caller_.stream(std::move(ctx), std::move(params), std::move(call)));
}

Result<Task> Transport::getTask(const Context& ctx, const ServiceParams& params, const GetTaskRequest& req) {
  Call call = makeCall("GET", tasksPath(req.id), req.tenant);
  // The optional separates unset from zero: a value of 0 is sent as "historyLength=0", while an
  // absent one adds no parameter.
  if (req.historyLength) call.query.set("historyLength", std::to_string(*req.historyLength));
  return decodeBody<Task>(caller_.call(ctx, params, call));
}

Result<ListTasksResponse> Transport::listTasks(const Context& ctx, const ServiceParams& params,
                                               const ListTasksRequest& req) {
  Call call = makeCall("GET", "/tasks", req.tenant);
  QueryValues& q = call.query;
  if (!req.contextId.empty()) q.set("contextId", req.contextId);
  if (!req.status.empty()) q.set("status", req.status.value);
  // Here zero itself means unset and is not sent, unlike historyLength below, where an explicit 0
  // is.
  if (req.pageSize != 0) q.set("pageSize", std::to_string(req.pageSize));
  if (!req.pageToken.empty()) q.set("pageToken", req.pageToken);
  if (req.historyLength) q.set("historyLength", std::to_string(*req.historyLength));
  if (req.statusTimestampAfter) q.set("statusTimestampAfter", formatRFC3339Millis(*req.statusTimestampAfter));
  if (req.includeArtifacts) q.set("includeArtifacts", "true");
  return decodeBody<ListTasksResponse>(caller_.call(ctx, params, call));
}

Result<Task> Transport::cancelTask(const Context& ctx, const ServiceParams& params,
                                   const CancelTaskRequest& req) {
  Call call = makeCall("POST", tasksPath(req.id) + ":cancel", req.tenant);
  // The id and tenant already travel in the URL, so metadata is the only thing a body would hold,
  // and without it the POST has no body.
  if (!req.metadata.empty()) {
    OrderedJson body = OrderedJson::object();
    body["metadata"] = Json(req.metadata);
    call.body = bodyOf(body);
  }
  return decodeBody<Task>(caller_.call(ctx, params, call));
}

Stream<Event> Transport::subscribeToTask(Context ctx, ServiceParams params, SubscribeToTaskRequest req) {
  Call call = makeCall("POST", tasksPath(req.id) + ":subscribe", req.tenant);
  Context c = ctx;
  return decodeEvents(std::move(c), caller_.stream(std::move(ctx), std::move(params), std::move(call)));
}

Result<PushConfig> Transport::createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                   const PushConfig& req) {
  // An agent may answer this POST with 201 instead of 200; both are decoded alike, so the body
  // must hold the stored configuration in either case.
  Call call = makeCall("POST", pushConfigsPath(req.taskId), req.tenant, bodyOf(toJson(req)));
  return decodeBody<PushConfig>(caller_.call(ctx, params, call));
}

Result<PushConfig> Transport::getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                const GetTaskPushConfigRequest& req) {
  // The two identifiers are escaped separately, which keeps the slashes between segments literal
  // and those inside an identifier encoded.
  Call call = makeCall("GET", pushConfigsPath(req.taskId) + "/" + pathEscape(req.id), req.tenant);
  return decodeBody<PushConfig>(caller_.call(ctx, params, call));
}

Result<std::vector<PushConfig>> Transport::listTaskPushConfigs(const Context& ctx,
                                                               const ServiceParams& params,
                                                               const ListTaskPushConfigRequest& req) {
  Call call = makeCall("GET", pushConfigsPath(req.taskId), req.tenant);
  // Paging travels in the query, as it does for the task list.
  if (req.pageSize != 0) call.query.set("pageSize", std::to_string(req.pageSize));
  if (!req.pageToken.empty()) call.query.set("pageToken", req.pageToken);
  auto list = decodeBody<ListTaskPushConfigResponse>(caller_.call(ctx, params, call));
  if (!list) return list.error();
  // One request fetches one page, and only its configurations are returned; pageToken in the
  // request selects a different page.
  return std::vector<PushConfig>(list->configs.begin(), list->configs.end());
}

Error Transport::deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                      const DeleteTaskPushConfigRequest& req) {
  Call call = makeCall("DELETE", pushConfigsPath(req.taskId) + "/" + pathEscape(req.id), req.tenant);
  // Only the outcome matters, so the body is not read: a 204 without content and a 200 with any
  // content both succeed.
  auto done = caller_.call(ctx, params, call, /*readBody=*/false);
  return done ? Error() : done.error();
}

Result<AgentCard> Transport::getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                                  const GetExtendedAgentCardRequest& req) {
  Call call = makeCall("GET", "/extendedAgentCard", req.tenant);
  return decodeBody<AgentCard>(caller_.call(ctx, params, call));
}

client::TransportPtr newTransport(Url base, std::optional<http::Client> client) {
  return std::make_shared<Transport>(std::move(base), std::move(client));
}

client::TransportFactoryPtr newTransportFactory(std::optional<http::Client> client) {
  // The client is captured by value, so the factory can outlive this call and build several
  // transports. The interface URL is parsed each time one is built, so a bad URL fails then, not
  // at registration.
  return client::transportFactoryFn([client](const Context&, const AgentCard*,
                                             const AgentInterface& iface) -> Result<client::TransportPtr> {
    auto base = parseUrl(iface.url);
    if (!base) return wrap(base.error(), "failed to parse endpoint URL");
    return newTransport(base.take(), client);
  });
}

client::FactoryOption withRestTransport(std::optional<http::Client> client) {
  return client::withTransport(std::string(kBinding), newTransportFactory(std::move(client)));
}

namespace {
// Linking this binding makes it one of the factory's default transports.
[[maybe_unused]] const bool kRegistered =
    (client::registerDefaultTransport(std::string(kBinding), [] { return withRestTransport(); }), true);
}  // namespace

}  // namespace kivo::protocol::rest
