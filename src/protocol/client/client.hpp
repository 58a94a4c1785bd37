// The Client is kivo's handle on one agent endpoint. A Factory builds it from an Agent Card (choosing
// one of its interfaces) or from explicit endpoints, and every operation runs through the call pipeline:
// plugins wrap the call from the outside, interceptors see the request before and the response after
// the transport, and the transport speaks the wire protocol.
//
//   auto client = client::newFromCard(ctx, card, {client::withoutDefaultTransports(),
//                                                 jsonrpc::withJsonRpcTransport(httpClient)});
//   if (!client) return client.error();
//   auto task = client->getTask(client::contextWithServiceParams(ctx, params), {.id = "t1"});
//   client->destroy();
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/client/transport.hpp"

namespace kivo::protocol::client {

// ---- service parameters on the context -------------------------------------------------------------

// A context carrying a copy of ctx's service parameters with `params` appended.
Context contextWithServiceParams(const Context& ctx, const ServiceParams& params);
// A copy of the service parameters attached to ctx (empty when none).
ServiceParams serviceParamsFrom(const Context& ctx);

// ---- pipeline records ------------------------------------------------------------------------------

// The record a call carries through the pipeline: a request record on the way in, a result record (an
// event in streams) on the way out. monostate is "nothing" (the result of deleting a push config).
using Payload =
    std::variant<std::monostate, model::SendMessageRequest, model::GetTaskRequest, model::ListTasksRequest,
                 model::CancelTaskRequest, model::SubscribeToTaskRequest, model::PushConfig,
                 model::GetTaskPushConfigRequest, model::ListTaskPushConfigRequest,
                 model::DeleteTaskPushConfigRequest, model::GetExtendedAgentCardRequest, model::Message,
                 model::Task, model::TaskStatusUpdateEvent, model::TaskArtifactUpdateEvent,
                 model::ListTasksResponse, std::vector<model::PushConfig>, model::AgentCard>;

// The record name held by a payload ("SendMessageRequest", "Task", "nil" for nothing).
std::string_view payloadTypeName(const Payload& p);

// Operation names, as Request::method.
inline constexpr std::string_view kSendMessage = "SendMessage";
inline constexpr std::string_view kSendStreamingMessage = "SendStreamingMessage";
inline constexpr std::string_view kGetTask = "GetTask";
inline constexpr std::string_view kListTasks = "ListTasks";
inline constexpr std::string_view kCancelTask = "CancelTask";
inline constexpr std::string_view kSubscribeToTask = "SubscribeToTask";
inline constexpr std::string_view kGetTaskPushConfig = "GetTaskPushConfig";
inline constexpr std::string_view kListTaskPushConfigs = "ListTaskPushConfigs";
inline constexpr std::string_view kCreateTaskPushConfig = "CreateTaskPushConfig";
inline constexpr std::string_view kDeleteTaskPushConfig = "DeleteTaskPushConfig";
inline constexpr std::string_view kGetExtendedAgentCard = "GetExtendedAgentCard";

struct Request {
  std::string method;   // operation name
  std::string baseUrl;  // the endpoint URL
  std::string protocolBinding;
  ServiceParams serviceParams;
  std::shared_ptr<const model::AgentCard> card;  // the client's current card; null for endpoint clients
  Payload payload;                               // the request record
};

struct Response {
  std::string method;
  std::string baseUrl;
  Error err;
  ServiceParams serviceParams;  // those of the request as sent
  std::shared_ptr<const model::AgentCard> card;
  Payload payload;  // the result record; an event in streams
};

// What CallInterceptor::before decides: the context for the rest of the call, and optionally an early
// result or an error, either of which stops the call before the transport.
struct BeforeOutcome {
  Context ctx;
  std::optional<Payload> result;
  Error err;
};

class CallInterceptor {
 public:
  virtual ~CallInterceptor() = default;
  // May change the request in place (its service params and payload).
  virtual BeforeOutcome before(const Context& ctx, Request& req) = 0;
  // May change the response's payload and error.
  virtual Error after(const Context& ctx, Response& resp) = 0;
};
using CallInterceptorPtr = std::shared_ptr<CallInterceptor>;

// Passes everything through; a base for interceptors that need only one of the two stages.
class PassthroughInterceptor : public CallInterceptor {
 public:
  BeforeOutcome before(const Context& ctx, Request&) override { return {ctx, std::nullopt, {}}; }
  Error after(const Context&, Response&) override { return {}; }
};

// Maps a call to its outcomes: one item for a unary call, the events of a stream. An error is the last
// item.
using CallHandler = std::function<Stream<Payload>(Context ctx, Request req)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual CallHandler wrapCall(CallHandler next) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

class PassthroughPlugin : public Plugin {
 public:
  CallHandler wrapCall(CallHandler next) override { return next; }
};

// ---- configuration and factory ---------------------------------------------------------------------

struct Config {
  std::optional<model::PushConfig> pushConfig;   // default push configuration for sends
  std::vector<std::string> acceptedOutputModes;  // default accepted output modes for sends
  std::vector<std::string> preferredTransports;  // binding names, most preferred first
};

class Client;
class Factory;

using FactoryOption = std::function<void(Factory&)>;

// "1.0" gives "v1.0"; a version already starting with "v" is kept.
std::string versionKey(std::string_view protocolVersion);
// The "A2A-Version" value for a version key: major.minor without the "v" ("v0.3.0" gives "0.3"); the
// key without its "v" when it is not a semantic version.
std::string headerVersion(std::string_view versionKey);

class Factory {
 public:
  // NewFactory: unless withoutDefaultTransports() is among the options, the registered default
  // transports (the HTTP bindings linked into the program) first; then every option in order.
  explicit Factory(const std::vector<FactoryOption>& options = {});

  Result<Client> createFromCard(const Context& ctx, const model::AgentCard& card) const;
  Result<Client> createFromEndpoints(const Context& ctx,
                                     const std::vector<model::AgentInterface>& interfaces) const;

  // Registers a factory under (binding, version key of version), replacing one under the same key.
  void registerTransport(std::string_view version, std::string_view binding, TransportFactoryPtr factory);

  Config config;
  std::vector<CallInterceptorPtr> interceptors;
  std::vector<PluginPtr> plugins;
  bool defaultTransports = true;  // cleared by withoutDefaultTransports()

  struct Entry {
    std::string binding;
    std::string versionKey;
    TransportFactoryPtr factory;
  };
  const std::vector<Entry>& registry() const { return registry_; }

 private:
  struct Bare {};
  explicit Factory(Bare) {}
  Result<Client> create(const Context& ctx, std::shared_ptr<const model::AgentCard> card,
                        const std::vector<model::AgentInterface>& interfaces) const;
  std::vector<Entry> registry_;
};

FactoryOption withConfig(Config config);
FactoryOption withCallInterceptors(std::vector<CallInterceptorPtr> interceptors);
FactoryOption withPlugins(std::vector<PluginPtr> plugins);
FactoryOption withCompatTransport(std::string version, std::string binding, TransportFactoryPtr factory);
FactoryOption withTransport(std::string binding, TransportFactoryPtr factory);
FactoryOption withoutDefaultTransports();

// A transport that Factory adds by default (before the caller's options). The HTTP bindings register
// their option (JSON-RPC, REST) when they are linked in; the factory they add makes its own HTTP client.
void registerDefaultTransport(std::string binding, std::function<FactoryOption()> option);

Result<Client> newFromCard(const Context& ctx, const model::AgentCard& card,
                           const std::vector<FactoryOption>& options = {});
Result<Client> newFromEndpoints(const Context& ctx, const std::vector<model::AgentInterface>& interfaces,
                                const std::vector<FactoryOption>& options = {});

// ---- client ----------------------------------------------------------------------------------------

// A cheap handle (copies share one client). The service parameters of every call are taken from its
// context (contextWithServiceParams).
class Client {
 public:
  Result<model::SendMessageResult> sendMessage(const Context& ctx,
                                               const model::SendMessageRequest& req) const;
  Stream<model::Event> sendStreamingMessage(const Context& ctx, const model::SendMessageRequest& req) const;
  Result<model::Task> getTask(const Context& ctx, const model::GetTaskRequest& req) const;
  Result<model::ListTasksResponse> listTasks(const Context& ctx, const model::ListTasksRequest& req) const;
  Result<model::Task> cancelTask(const Context& ctx, const model::CancelTaskRequest& req) const;
  Stream<model::Event> subscribeToTask(const Context& ctx, const model::SubscribeToTaskRequest& req) const;
  Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const model::PushConfig& req) const;
  Result<model::PushConfig> getTaskPushConfig(const Context& ctx,
                                              const model::GetTaskPushConfigRequest& req) const;
  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const model::ListTaskPushConfigRequest& req) const;
  Error deleteTaskPushConfig(const Context& ctx, const model::DeleteTaskPushConfigRequest& req) const;
  // Fails at once with the extended-card-not-configured kind when the card does not declare the
  // capability. The card obtained does not replace the client's.
  Result<model::AgentCard> getExtendedAgentCard(const Context& ctx,
                                                const model::GetExtendedAgentCardRequest& req) const;

  // The current card (null for clients built from endpoints).
  std::shared_ptr<const model::AgentCard> card() const;
  // Accepted when one of the card's interfaces equals the chosen one; the card then becomes current.
  Error updateCard(const model::AgentCard& card) const;
  // Destroys the transport.
  Error destroy() const;

  const model::AgentInterface& interface() const;
  // The "A2A-Version" sent with every call.
  const std::string& protocolVersion() const;
  const Config& config() const;

  struct State;
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kivo::protocol::client
