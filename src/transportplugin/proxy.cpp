// The transport over a plugin, kivo's own transport for the endpoint a plugin announced, and the
// factory options that launch plugins for a binding.
#include <set>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/grpc/connection.hpp"
#include "protocol/grpcmodule/grpcmodule.hpp"
#include "protocol/http/http.hpp"
#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/rest/rest.hpp"
#include "transportplugin/transportplugin.hpp"

namespace kivo::transportplugin {

namespace client = protocol::client;
namespace http = protocol::http;
namespace model = protocol::model;

namespace {

// The whole-exchange limit of the HTTP client for an endpoint without its own certificate.
constexpr Duration kPlainEndpointTimeout = std::chrono::seconds(180);
// The protocol version load() registers every plugin factory under.
constexpr std::string_view kPluginVersion = "1.0";

// Wraps the endpoint's transport and forwards each call with the plugin's token added. It holds
// the session as well, so the plugin process stays up as long as calls can still be made through
// this object.
class ProxyTransport final : public client::Transport {
 public:
  using ServiceParams = model::ServiceParams;

  ProxyTransport(client::TransportPtr base, SessionPtr session)
      : base_(std::move(base)), session_(std::move(session)) {}
  // Covers owners that never call destroy(). After an explicit destroy() this does nothing more,
  // since the work runs once; the error is dropped because a destructor cannot return it.
  ~ProxyTransport() override { (void)destroy(); }

  Result<model::SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& params,
                                               const model::SendMessageRequest& req) override {
    // The temporary with the token lives until this full expression ends, which covers the whole
    // call because the result is returned by value.
    return base_->sendMessage(ctx, withToken(params), req);
  }
  Stream<model::Event> sendStreamingMessage(Context ctx, ServiceParams params,
                                            model::SendMessageRequest req) override {
    // Streaming calls take their arguments by value, since the returned stream may be read after
    // this function has returned. The context and request can therefore be moved on, and the base
    // gets its own parameters with the token.
    return base_->sendStreamingMessage(std::move(ctx), withToken(params), std::move(req));
  }
  Result<model::Task> getTask(const Context& ctx, const ServiceParams& params,
                              const model::GetTaskRequest& req) override {
    return base_->getTask(ctx, withToken(params), req);
  }
  Result<model::ListTasksResponse> listTasks(const Context& ctx, const ServiceParams& params,
                                             const model::ListTasksRequest& req) override {
    return base_->listTasks(ctx, withToken(params), req);
  }
  Result<model::Task> cancelTask(const Context& ctx, const ServiceParams& params,
                                 const model::CancelTaskRequest& req) override {
    return base_->cancelTask(ctx, withToken(params), req);
  }
  Stream<model::Event> subscribeToTask(Context ctx, ServiceParams params,
                                       model::SubscribeToTaskRequest req) override {
    return base_->subscribeToTask(std::move(ctx), withToken(params), std::move(req));
  }
  Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                                 const model::PushConfig& req) override {
    return base_->createTaskPushConfig(ctx, withToken(params), req);
  }
  Result<model::PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& params,
                                              const model::GetTaskPushConfigRequest& req) override {
    return base_->getTaskPushConfig(ctx, withToken(params), req);
  }
  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const ServiceParams& params, const model::ListTaskPushConfigRequest& req) override {
    return base_->listTaskPushConfigs(ctx, withToken(params), req);
  }
  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& params,
                             const model::DeleteTaskPushConfigRequest& req) override {
    return base_->deleteTaskPushConfig(ctx, withToken(params), req);
  }
  Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& params,
                                                const model::GetExtendedAgentCardRequest& req) override {
    return base_->getExtendedAgentCard(ctx, withToken(params), req);
  }

  // The base transport first (its connections to the plugin end), then the plugin.
  Error destroy() override {
    // Concurrent callers block until the first one has finished, so each of them reads a
    // destroyErr_ that is already set. Later calls return the same outcome.
    std::call_once(destroyed_, [this] {
      Error baseErr = base_->destroy();
      // The session is closed even when the base transport reported an error; otherwise the plugin
      // process would be left running.
      Error sessionErr = session_->close();
      // Only one error can be returned: if both steps fail, the base transport's wins and the
      // session's is dropped.
      destroyErr_ = baseErr ? baseErr : sessionErr;
    });
    return destroyErr_;
  }

 private:
  // A copy of the caller's parameters with the plugin's token added; the caller's stay as they are.
  ServiceParams withToken(const ServiceParams& params) const {
    ServiceParams copy = params;
    // The token is the one from the handshake, which the session keeps for its lifetime.
    copy.append(clitransport::kTokenHeader, session_->endpoint().token);
    return copy;
  }

  client::TransportPtr base_;
  // Shared ownership: the session's endpoint must stay readable for withToken() on every call.
  SessionPtr session_;
  // Guards the single run of the shutdown and the write to destroyErr_.
  std::once_flag destroyed_;
  Error destroyErr_;
};

// The HTTP client for an endpoint: trusting only the plugin's authority when it gave one.
Result<http::Client> endpointHttpClient(const clitransport::Endpoint& endpoint) {
  if (endpoint.certPem.empty()) return http::Client(http::defaultTransport(), kPlainEndpointTimeout);
  auto tls = clitransport::clientTlsConfig(endpoint.certPem);
  // A certificate that cannot be used is an error; there is no fallback to the default transport,
  // which would not be tied to the plugin's authority.
  if (!tls) return tls.error();
  http::TransportOptions opts;
  opts.caBundlePem = tls->rootsPem;
  opts.tls12Minimum = tls->tls12Minimum;
  return http::Client(http::newTransport(std::move(opts)));
}

// The certificate alone decides the mode: without one the connection is dialed as insecure, with
// one it uses TLS and the roots taken from that certificate.
Result<client::TransportPtr> grpcEndpointTransport(const clitransport::Endpoint& endpoint) {
  protocol::grpc::DialOptions dial{
      .insecure = endpoint.certPem.empty(), .rootCertsPem = {}, .unixSocket = {}};
  if (!dial.insecure) {
    // gRPC's TLS never offers anything older than 1.2.
    auto tls = clitransport::clientTlsConfig(endpoint.certPem);
    // Returning here keeps a bad certificate from leading to a dial with rootCertsPem still empty.
    if (!tls) return tls.error();
    dial.rootCertsPem = tls->rootsPem;
  }
  auto transport = protocol::grpcmodule::dialGrpcTransport(endpoint.address, dial);
  if (!transport) {
    return errorfWith(transport.error(), "dialing plugin gRPC server {}: {}", quote(endpoint.address),
                      transport.error());
  }
  return transport.take();
}

// Launches the plugin for each interface of its binding the client builds a transport for.
client::TransportFactoryPtr pluginFactory(std::string name, std::string path, EnvironFunc environ) {
  // The name, path and environment function are captured by value because the factory is called
  // after pluginFactory() has returned. The card is not used; the interface's URL is all the
  // plugin is given.
  return client::transportFactoryFn([name, path, environ](
                                        const Context& ctx, const model::AgentCard*,
                                        const model::AgentInterface& iface) -> Result<client::TransportPtr> {
    // The environment is asked for at each launch, so a plugin started later gets the values of
    // that moment; without a function it gets kivo's own environment. Limits and the error sink
    // are launch()'s defaults.
    auto session = launch(ctx, path, iface.url, environ ? environ() : process::currentEnviron());
    if (!session) {
      return errorfWith(session.error(), "launching transport plugin {}: {}", quote(name), session.error());
    }
    auto base = newEndpointTransport((*session)->endpoint());
    if (!base) {
      (void)(*session)->close();
      // The plugin was already running, so it has been closed above; the caller gets the reason
      // the transport could not be built, not the outcome of the close.
      return base.error();
    }
    // From here on the proxy owns both parts, and destroying it ends the plugin.
    return newProxyTransport(base.take(), session.take());
  });
}

}  // namespace

// Picks the binding code by the binding the plugin announced, which need not be the one the card's
// interface named: a plugin for "foo" may answer with a JSON-RPC endpoint.
Result<client::TransportPtr> newEndpointTransport(const clitransport::Endpoint& endpoint) {
  const std::string& binding = endpoint.binding;
  // gRPC goes first because it dials the address itself and needs no HTTP client.
  if (binding == clitransport::kBindingGrpc) return grpcEndpointTransport(endpoint);
  // Unknown bindings are turned away before any certificate is parsed or client built.
  if (binding != clitransport::kBindingJsonRpc && binding != clitransport::kBindingRest)
    return errorf("plugin advertised unsupported binding {}", quote(binding));
  auto httpClient = endpointHttpClient(endpoint);
  if (!httpClient) return httpClient.error();
  if (binding == clitransport::kBindingJsonRpc)
    return protocol::jsonrpc::newTransport(endpoint.address, httpClient.take());
  // The REST transport takes a parsed URL, so a malformed address fails here, whereas JSON-RPC is
  // handed the address as text.
  auto url = parseUrl(endpoint.address);
  if (!url) return errorfWith(url.error(), "failed to parse endpoint URL: {}", url.error());
  return protocol::rest::newTransport(url.take(), httpClient.take());
}

client::TransportPtr newProxyTransport(client::TransportPtr base, SessionPtr session) {
  return std::make_shared<ProxyTransport>(std::move(base), std::move(session));
}

// The plugin is looked up now but started only when the factory runs, so a missing plugin is
// reported at once, and the path found here is used for every later launch.
Result<client::FactoryOption> load(std::string_view name, EnvironFunc environ) {
  auto path = findPlugin(name);
  if (!path) return path.error();
  return client::withCompatTransport(std::string(kPluginVersion), std::string(name),
                                     pluginFactory(std::string(name), path.take(), std::move(environ)));
}

// Never fails as a whole: a binding whose plugin cannot be loaded is simply left out of the
// options.
std::vector<client::FactoryOption> loadForCard(const model::AgentCard& card, EnvironFunc environ) {
  std::set<std::string> bindings;
  // The set removes duplicates, so interfaces with "foo", "foo" and "bar" give two lookups, "bar"
  // first. The comparison is by exact text: "Foo" and "foo" stay two entries, though both lead to
  // the same lower-case file name.
  for (const auto& iface : card.supportedInterfaces) bindings.insert(iface.protocolBinding);
  std::vector<client::FactoryOption> options;
  for (const std::string& binding : bindings) {
    // A binding without a plugin stays with kivo's own transport: no PATH listing for the message.
    if (binding.empty() || binding.find('/') != std::string::npos) continue;
    if (!process::lookPath(std::string(clitransport::kExecutablePrefix) + toLower(binding))) continue;
    // load() repeats the lookup, so a file removed since the check above yields an error, which is
    // dropped. environ is copied, not moved, because the next binding needs it too.
    if (auto option = load(binding, environ)) options.push_back(option.take());
  }
  return options;
}

}  // namespace kivo::transportplugin
