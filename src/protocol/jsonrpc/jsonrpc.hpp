// The JSON-RPC 2.0 binding: each operation is one request POSTed to the interface's URL; the two
// streaming operations receive their events as server-sent events on the response. Also the mapping of
// JSON-RPC error objects and failed HTTP exchanges to protocol errors, and the envelope calls that the
// 0.3 binding reuses with its own method names and records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/json.hpp"

namespace kivo::protocol::jsonrpc {

inline constexpr std::string_view kBinding = "JSONRPC";

// Method names of the 1.0 binding.
inline constexpr std::string_view kMethodSendMessage = "SendMessage";
inline constexpr std::string_view kMethodSendStreamingMessage = "SendStreamingMessage";
inline constexpr std::string_view kMethodGetTask = "GetTask";
inline constexpr std::string_view kMethodListTasks = "ListTasks";
inline constexpr std::string_view kMethodCancelTask = "CancelTask";
inline constexpr std::string_view kMethodSubscribeToTask = "SubscribeToTask";
inline constexpr std::string_view kMethodGetTaskPushConfig = "GetTaskPushNotificationConfig";
inline constexpr std::string_view kMethodListTaskPushConfigs = "ListTaskPushNotificationConfigs";
inline constexpr std::string_view kMethodCreateTaskPushConfig = "CreateTaskPushNotificationConfig";
inline constexpr std::string_view kMethodDeleteTaskPushConfig = "DeleteTaskPushNotificationConfig";
inline constexpr std::string_view kMethodGetExtendedAgentCard = "GetExtendedAgentCard";

// ---- envelopes and errors ---------------------------------------------------------------------------

struct ErrorObject {
  int64_t code = 0;
  std::string message;
  std::optional<model::Json> data;
};

struct ResponseEnvelope {
  std::string jsonrpc;
  std::string id;
  std::optional<model::Json> result;  // absent when the member is missing
  std::optional<ErrorObject> error;
};

// Decodes one response envelope; only whitespace may follow the JSON value ("unexpected data after
// JSON value: ..." otherwise).
Result<ResponseEnvelope> decodeEnvelope(std::string_view text);

// The protocol error for a JSON-RPC error object: the kind by code (internal error when unlisted), the
// message (the kind's text when empty), the details of "data", the ErrorInfo metadata (string values;
// others are dropped with a warning logged on ctx), and `params` as the error's service parameters
// when not empty.
Error errorFromObject(const Context& ctx, const ErrorObject& obj, const model::ServiceParams& params = {});

// The protocol error for a response whose status is not 200: unauthenticated (401), permission denied
// (403) or server error, "unexpected HTTP status: <status line>", the headers as service parameters;
// an "application/json" body (read to at most 1 MiB) holding a JSON-RPC 2.0 error object wins.
Error errorFromStatus(const Context& ctx, http::Response& resp);

// ---- calls --------------------------------------------------------------------------------------------

// Sends JSON-RPC requests to one endpoint. The result of a unary call and each streamed result are
// handed back as raw JSON; error objects and failed exchanges come back as protocol errors.
class Caller {
 public:
  // Without a client, httpbinding::clientOrDefault() (a limit of three minutes per exchange).
  Caller(std::string url, std::optional<http::Client> client);

  Result<model::Json> call(const Context& ctx, const model::ServiceParams& params, std::string_view method,
                           const model::OrderedJson& requestParams) const;
  // The "result" of each event, as each arrives; an error ends the stream (protocol errors carry the
  // response headers). The stream keeps its own copy of the endpoint and client.
  Stream<model::Json> stream(Context ctx, model::ServiceParams params, std::string method,
                             model::OrderedJson requestParams) const;
  // The events of a 1.0 stream, as decodeEvents reads them from stream().
  Stream<model::Event> streamEvents(Context ctx, model::ServiceParams params, std::string method,
                                    model::OrderedJson requestParams) const;

  const std::string& url() const { return url_; }
  const http::Client& httpClient() const { return client_; }

 private:
  std::string url_;
  http::Client client_;
};

// ---- the 1.0 transport -------------------------------------------------------------------------------

class Transport final : public client::Transport {
 public:
  Transport(std::string url, std::optional<http::Client> client)
      : caller_(std::move(url), std::move(client)) {}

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

client::TransportPtr newTransport(std::string url, std::optional<http::Client> client = std::nullopt);

// The factory for an interface: a transport for the interface's URL.
client::TransportFactoryPtr newTransportFactory(std::optional<http::Client> client = std::nullopt);

// Registers the JSON-RPC transport under binding "JSONRPC", version 1.0.
client::FactoryOption withJsonRpcTransport(std::optional<http::Client> client = std::nullopt);

// Decodes the events of a 1.0 stream: each result as a StreamResponse; results with none of the four
// event members but other non-null members are skipped (logged at debug level); a result with no
// member at all ends the stream with "stream response has no payload".
Stream<model::Event> decodeEvents(Context ctx, Stream<model::Json> results);

}  // namespace kivo::protocol::jsonrpc
