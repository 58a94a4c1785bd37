// The HTTP+JSON binding: each operation is an HTTP request to a resource path under the interface's
// URL (a tenant, when there is one, is the first path segment), with the JSON forms of the protocol
// records as bodies and server-sent events for the two streaming operations. Also the mapping of REST
// error bodies (the status JSON form with typed details) and of bare HTTP failures to protocol errors,
// which the 0.3 binding of the same name reuses with its own paths and records.
//
//   auto t = rest::newTransport(*parseUrl("https://agent.example/api"), httpClient);
//   auto task = t->getTask(ctx, params, {.tenant = "t1", .id = "a/b", .historyLength = 5});
//   // GET https://agent.example/api/t1/tasks/a%2Fb?historyLength=5
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/json.hpp"

namespace kivo::protocol::rest {

inline constexpr std::string_view kBinding = "HTTP+JSON";
inline constexpr size_t kMaxErrorExcerpt = 4096;  // error bodies are quoted to at most 4096 bytes

inline constexpr std::string_view kAcceptUnary = "application/a2a+json, application/json";
inline constexpr std::string_view kAcceptStream = "text/event-stream, application/json";

// ---- errors -----------------------------------------------------------------------------------------

// The "error" member of a REST error body: {"code", "status", "message", "details": [...]}.
struct ErrorObject {
  int64_t code = 0;
  std::string status;
  std::string message;
  std::vector<model::Json> details;  // each a JSON object with "@type"
};

// Reads an error object; members of the wrong JSON type fail.
Result<ErrorObject> decodeErrorObject(const model::Json& j);

// The protocol error for an error object: the kind named by the reason of an ErrorInfo detail of the
// protocol's domain, else by the HTTP code (unauthenticated 401, permission denied 403, method not found
// 404/405/501, internal error otherwise); the object's message; the other details as typed details (the
// first one's members as the details); the ErrorInfo metadata kept; `params` as service parameters.
Error errorFromObject(const ErrorObject& obj, const model::ServiceParams& params = {});

// The protocol error for a response whose status is not 200. A JSON body ("application/json" or
// "application/a2a+json", read to at most 1 MiB) holding {"error": {...}} is converted as above; a JSON
// value followed by other data is a parse error; anything else is a plain status error,
// "unexpected HTTP status <code>" with an excerpt of the body. The response headers are the error's
// service parameters.
Error errorFromStatus(const Context& ctx, http::Response& resp);

// ---- calls ------------------------------------------------------------------------------------------

// One HTTP exchange with the agent.
struct Call {
  std::string method = "GET";
  std::string path;  // relative to the base, identifiers already escaped: "/tasks/a%2Fb"
  QueryValues query;
  std::optional<std::string> body;  // JSON text; none for bodiless requests
  std::string tenant;               // put between the base path and `path` when not empty
};

// The request URL of a call: the base path, the escaped tenant and the path joined with duplicate
// slashes and dot segments cleaned; the call's query (keys sorted, values form-encoded) as the query.
Result<std::string> requestUrl(const Url& base, const Call& call);

// One event of a stream: its data, and the headers of the response that carried it.
struct StreamPayload {
  std::string data;
  std::shared_ptr<const model::ServiceParams> headers;
};

// Sends REST requests to the resources under one base URL.
class Caller {
 public:
  // Without a client, httpbinding::clientOrDefault() (a limit of three minutes per exchange).
  Caller(Url base, std::optional<http::Client> client);

  // The body of a 200 response (an empty text when `readBody` is false); any other status is the
  // mapped protocol error.
  Result<std::string> call(const Context& ctx, const model::ServiceParams& params, const Call& call,
                           bool readBody = true) const;
  // The data of each event of a 200 response as it arrives; a failed exchange or read is the last item.
  // The stream keeps its own copy of the base and client.
  Stream<StreamPayload> stream(Context ctx, model::ServiceParams params, Call call) const;

  const Url& base() const { return base_; }
  const http::Client& httpClient() const { return client_; }

 private:
  Url base_;
  http::Client client_;
};

// ---- the 1.0 transport ------------------------------------------------------------------------------

class Transport final : public client::Transport {
 public:
  Transport(Url base, std::optional<http::Client> client) : caller_(std::move(base), std::move(client)) {}

  Result<model::SendMessageResult> sendMessage(const Context& ctx, const model::ServiceParams& params,
                                               const model::SendMessageRequest& req) override;
  Stream<model::Event> sendStreamingMessage(Context ctx, model::ServiceParams params,
                                            model::SendMessageRequest req) override;
  Result<model::Task> getTask(const Context& ctx, const model::ServiceParams& params,
                              const model::GetTaskRequest& req) override;
  Result<model::ListTasksResponse> listTasks(const Context& ctx, const model::ServiceParams& params,
                                             const model::ListTasksRequest& req) override;
  Result<model::Task> cancelTask(const Context& ctx, const model::ServiceParams& params,
                                 const model::CancelTaskRequest& req) override;
  Stream<model::Event> subscribeToTask(Context ctx, model::ServiceParams params,
                                       model::SubscribeToTaskRequest req) override;
  Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const model::ServiceParams& params,
                                                 const model::PushConfig& req) override;
  Result<model::PushConfig> getTaskPushConfig(const Context& ctx, const model::ServiceParams& params,
                                              const model::GetTaskPushConfigRequest& req) override;
  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const model::ServiceParams& params,
      const model::ListTaskPushConfigRequest& req) override;
  Error deleteTaskPushConfig(const Context& ctx, const model::ServiceParams& params,
                             const model::DeleteTaskPushConfigRequest& req) override;
  Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, const model::ServiceParams& params,
                                                const model::GetExtendedAgentCardRequest& req) override;
  Error destroy() override { return {}; }

 private:
  Caller caller_;
};

client::TransportPtr newTransport(Url base, std::optional<http::Client> client = std::nullopt);

// The factory for an interface: a transport under the interface's URL (an unparsable URL fails with
// "failed to parse endpoint URL: ...").
client::TransportFactoryPtr newTransportFactory(std::optional<http::Client> client = std::nullopt);

// Registers the REST transport under binding "HTTP+JSON", version 1.0.
client::FactoryOption withRestTransport(std::optional<http::Client> client = std::nullopt);

// Decodes the events of a 1.0 stream. Each payload holds exactly one of "message", "task",
// "statusUpdate", "artifactUpdate" and "error"; an error object ends the stream as a protocol error
// carrying the response headers. Payloads with none of them but other non-null members are skipped
// (logged at debug level); one with no member at all ends the stream with "stream response has no
// payload".
Stream<model::Event> decodeEvents(Context ctx, Stream<StreamPayload> payloads);

}  // namespace kivo::protocol::rest
