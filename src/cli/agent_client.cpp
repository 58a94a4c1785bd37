/*
 * Turns the global options into a protocol client, either straight from an endpoint or through a
 * resolved Agent Card. newAgentClient checks the option combination, and both paths then take
 * their common options from clientFactoryOpts, append the caller's extras and add transport
 * plugins where needed. TLS roots must be loaded before clientFactoryOpts runs, because it copies
 * the roots and picks up the transport from the shared GlobalConfig. Interceptors and plugin
 * environments keep a reference to that GlobalConfig, so it must outlive the client. HTTP
 * responses pass through a wrapper that reports progress to a callback found in the request's
 * context.
 */
#include "cli/agent_client.hpp"

#include <memory>
#include <ostream>
#include <string>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "cli/agents.hpp"
#include "cli/oauth_calls.hpp"
#include "clierr/clierr.hpp"
#include "credhelper/credhelper.hpp"
#include "flagparse/flagparse.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/grpcmodule/grpcmodule.hpp"
#include "protocol/jsonrpc/jsonrpc.hpp"
#include "protocol/rest/rest.hpp"
#include "transportplugin/transportplugin.hpp"
#include "utils/utils.hpp"

namespace kivo::cli {

namespace client = protocol::client;
namespace http = protocol::http;
namespace model = protocol::model;

namespace {

// These strings are compared with gc.a2aVersion as typed and are also listed in the usage error
// for an unsupported version.
constexpr const char* kGroup10 = "1.0";
constexpr const char* kGroup03 = "0.3";

// ---- activity reporting ------------------------------------------------------------------------------

class ActivityBody final : public http::Body {
 public:
  ActivityBody(std::unique_ptr<http::Body> inner, utils::ActivityFunc report)
      : inner_(std::move(inner)), report_(std::move(report)) {}
  // Only a read that delivers bytes counts as activity. End of body and errors pass through
  // unreported, so they cannot keep an inactivity watchdog from firing.
  Result<size_t> read(char* buf, size_t n) override {
    Result<size_t> got = inner_->read(buf, n);
    if (got.ok() && *got > 0) report_();
    return got;
  }
  Error close() override { return inner_->close(); }

 private:
  std::unique_ptr<http::Body> inner_;
  utils::ActivityFunc report_;
};

// ---- the pieces of clientFactoryOpts -------------------------------------------------------------------

// The transport registrations of one protocol-version group.
std::vector<client::FactoryOption> transportGroup(const std::string& group, const http::Client& httpClient,
                                                  const protocol::grpc::DialOptions& dial) {
  // Any group other than "1.0" falls through to the compatibility transports; clientFactoryOpts
  // passes only the two known groups.
  if (group == kGroup10) {
    return {protocol::rest::withRestTransport(httpClient),
            protocol::jsonrpc::withJsonRpcTransport(httpClient),
            protocol::grpcmodule::withGrpcTransport(dial)};
  }
  return {protocol::compat03::withRestTransport(httpClient),
          protocol::compat03::withJsonRpcTransport(httpClient),
          protocol::grpcmodule::withCompat03GrpcTransport(dial)};
}

// The credential-helper interceptor of agent calls. With --insecure, a helper's Authorization header
// may travel over plaintext gRPC: the once-per-process warning says so.
client::CallInterceptorPtr credentialInterceptor(GlobalConfig& gc) {
  auto interceptor = std::make_shared<credhelper::Interceptor>(gc.credentials);
  // Runs with the headers the helper really applied, so the warning depends on a credential being
  // sent and not merely on a helper being configured.
  interceptor->onApply = [&gc](const credhelper::HeaderMap& applied) {
    if (!gc.insecureGRPC) return;
    for (const auto& entry : applied) {
      if (equalFold(entry.first, "authorization")) warnInsecure(gc);
    }
  };
  return interceptor;
}

// The credential-helper interceptor's first half as a plugin, so that it runs before OAuth's plugin.
class CredentialHelperPlugin final : public client::Plugin {
 public:
  explicit CredentialHelperPlugin(client::CallInterceptorPtr interceptor) : interceptor_(std::move(interceptor)) {}
  std::string name() const override { return "kivo-cli-credential-helper"; }
  // An error from before() ends the call as a failed stream, and a ready result is returned as a
  // stream of one item; in both cases next is not called. Otherwise next gets outcome.ctx rather
  // than ctx, because that is the context before() handed back. The handler holds its own share of
  // the interceptor and so does not depend on the plugin object staying alive.
  client::CallHandler wrapCall(client::CallHandler next) override {
    return [interceptor = interceptor_, next = std::move(next)](Context ctx, client::Request req) {
      client::BeforeOutcome outcome = interceptor->before(ctx, req);
      if (outcome.err) return Stream<client::Payload>::ofError(outcome.err);
      if (outcome.result) return Stream<client::Payload>::fromItems({std::move(*outcome.result)});
      return next(outcome.ctx, std::move(req));
    };
  }

 private:
  client::CallInterceptorPtr interceptor_;
};

// The comparison is exact and case-sensitive; directClient looks for a plugin for any other name.
bool isBuiltinBinding(std::string_view binding) {
  return binding == "GRPC" || binding == "JSONRPC" || binding == "HTTP+JSON";
}

// The environment of a transport plugin, read when the plugin starts.
transportplugin::EnvironFunc pluginEnvironment(const GlobalConfig& gc) {
  // gc is captured by reference and read at each call, so changes made to it before the plugin
  // starts are seen.
  return [&gc] { return gc.childEnvironment(); };
}

// Builds the client without fetching a card, from one interface made up from the options. An
// invalid transport or version is reported before a plugin is loaded.
Result<client::Client> directClient(const Context& ctx, GlobalConfig& gc,
                                    std::vector<client::FactoryOption> extra) {
  Result<std::string> binding = flagparse::parseSingleTransport(gc.transports);
  if (!binding) return binding.error();
  gc.logf("connecting directly to {} via {} (skipping card resolution)", clierr::redactUrl(gc.url),
          *binding);
  auto opts = clientFactoryOpts(gc);
  if (!opts) return opts.error();
  for (auto& o : extra) opts->push_back(std::move(o));
  // Built-in bindings are already registered by clientFactoryOpts, so only a foreign name needs a
  // plugin, and failing to load it ends the attempt.
  if (!isBuiltinBinding(*binding)) {
    auto plugin = transportplugin::load(*binding, pluginEnvironment(gc));
    if (!plugin) return plugin.error();
    opts->push_back(plugin.take());
  }
  // Without --a2a-version the interface claims the 1.0 protocol, although the transports of both
  // groups are registered; with "0.3" both the interface and the registrations are 0.3.
  model::AgentInterface iface{
      .url = gc.url,
      .protocolBinding = *binding,
      .tenant = {},
      .protocolVersion = gc.a2aVersion.empty() ? std::string(model::kProtocolVersion10) : gc.a2aVersion};
  return client::newFromEndpoints(ctx, {iface}, *opts);
}

// Parses the transports and builds the common options before resolveAgent, so a bad --transport or
// --a2a-version fails without a request for the card.
Result<client::Client> cardClient(const Context& ctx, GlobalConfig& gc,
                                  std::vector<client::FactoryOption> extra) {
  Result<std::vector<std::string>> preferred = flagparse::parseTransports(gc.transports);
  if (!preferred) return preferred.error();
  auto opts = clientFactoryOpts(gc);
  if (!opts) return opts.error();
  for (auto& o : extra) opts->push_back(std::move(o));
  auto resolved = resolveAgent(ctx, gc);
  if (!resolved) return resolved.error();
  auto card = std::make_shared<const model::AgentCard>(std::move(resolved->card));
  // The card is shared with gc, so it stays available there after this function returns.
  gc.resolvedCard = card;
  // After the built-in registrations: a plugin named after a binding replaces kivo's own 1.0 transport.
  for (auto& o : transportplugin::loadForCard(*card, pluginEnvironment(gc))) opts->push_back(std::move(o));
  // With no --transport given, no preference is configured at all.
  if (!preferred->empty()) {
    opts->push_back(client::withConfig(client::Config{
        .pushConfig = std::nullopt, .acceptedOutputModes = {}, .preferredTransports = *preferred}));
  }
  gc.logf("creating client for {}", card->name);
  return client::newFromCard(ctx, *card, *opts);
}

}  // namespace

// ---- public operations ---------------------------------------------------------------------------------

http::TransportPtr activityReportingTransport(http::TransportPtr inner) {
  return http::decorate(std::move(inner),
                        [](const Context& ctx, const http::Request& req, http::Transport& next) {
                          // The request goes out first; the callback is looked up per request, so
                          // one transport serves calls with and without a watchdog.
                          Result<http::Response> resp = next.roundTrip(ctx, req);
                          utils::ActivityFunc report = utils::activityFrom(ctx);
                          // Without a callback the body stays unwrapped, which also guarantees
                          // that ActivityBody never holds an empty report function.
                          if (!report || !resp) return resp;
                          // The arrival of the response counts as activity in itself, before any
                          // body data is read.
                          report();
                          resp->body = std::make_unique<ActivityBody>(std::move(resp->body), report);
                          return resp;
                        });
}

void warnInsecure(GlobalConfig& gc) {
  // The flag lives in gc and is shared by the check in newAgentClient and by the credential
  // interceptor, so whichever comes first prints; call_once also covers calls from several
  // threads.
  std::call_once(gc.insecureWarning, [&gc] {
    std::ostream& e = gc.errStream();
    e << "warning: --insecure disables TLS for gRPC; a credential sent over gRPC may be exposed.\n";
    e.flush();
  });
}

Context withServiceParamOptions(const Context& ctx, const GlobalConfig& gc) {
  auto params = gc.svcParams.params();
  // Absent and empty parameters are treated alike: the context is returned as it came.
  if (!params || params->empty()) return ctx;
  return client::contextWithServiceParams(ctx, *params);
}

void destroyClient(const GlobalConfig& gc, const client::Client& c) {
  // ClientGuard calls this from its destructor, where no error can be returned, so logging is all
  // that is left.
  if (Error err = c.destroy()) gc.logf("failed to destroy client: {}", err);
}

// Collects the options in a fixed order: defaults off, authentication, then transports. With no
// --a2a-version, a credential helper and OAuth off, that gives 1 + 1 + 6 = 8 options, the 6 being
// three transports for each of two groups; with --a2a-version 0.3 it gives 1 + 1 + 3 = 5.
Result<std::vector<client::FactoryOption>> clientFactoryOpts(GlobalConfig& gc) {
  std::vector<std::string> groups;
  if (gc.a2aVersion.empty()) {
    groups = {kGroup10, kGroup03};
  } else if (gc.a2aVersion == kGroup10 || gc.a2aVersion == kGroup03) {
    groups = {gc.a2aVersion};
  } else {
    return clierr::usage(fmt::format("unsupported --a2a-version {} (want one of {})", quote(gc.a2aVersion),
                                     joinStrings({kGroup10, kGroup03}, ", ")));
  }

  protocol::grpc::DialOptions dial{.insecure = gc.insecureGRPC,
                                   .rootCertsPem = gc.rootCAs ? gc.rootCAs->pem : std::string(),
                                   .unixSocket = gc.unixSocket};
  // With OAuth on, calls go through the plain base transport; otherwise the challenge recorder notes a
  // Bearer challenge, so that the error can tell the user the agent asks for an OAuth token.
  const bool withOAuth = oauthOn(gc);
  http::TransportPtr base = gc.httpTransport ? gc.httpTransport : http::defaultTransport();
  // The recorder sits inside the activity wrapper below, so it sees each response before the body
  // is wrapped.
  if (!withOAuth) base = challengeRecorder(gc, base);
  http::Client httpClient(activityReportingTransport(base));

  // Turns the library's own transports off, so that only the registrations below and those added
  // by the callers apply.
  std::vector<client::FactoryOption> opts{client::withoutDefaultTransports()};
  // Authentication: helper headers go on every call, under names the call does not carry yet; with
  // OAuth on they are set first, so that OAuth sees them and stands aside.
  if (!withOAuth) {
    if (gc.credentials) opts.push_back(client::withCallInterceptors({credentialInterceptor(gc)}));
  } else {
    std::vector<client::PluginPtr> plugins;
    // Must come before oauthPlugin in the list, since OAuth gives way only to headers that are
    // already set.
    if (gc.credentials) plugins.push_back(std::make_shared<CredentialHelperPlugin>(credentialInterceptor(gc)));
    plugins.push_back(oauthPlugin(gc));
    opts.push_back(client::withPlugins(std::move(plugins)));
    if (gc.insecureGRPC) opts.push_back(client::withCallInterceptors({insecureTokenWarning(gc)}));
  }
  for (const std::string& g : groups) {
    for (auto& o : transportGroup(g, httpClient, dial)) opts.push_back(std::move(o));
  }
  return opts;
}

Result<client::Client> newAgentClient(const Context& ctx, GlobalConfig& gc,
                                      std::vector<client::FactoryOption> extra) {
  // Covers credentials given directly as service parameters; those from a helper or OAuth are
  // handled in clientFactoryOpts.
  if (gc.insecureGRPC && gc.svcParams.hasCredential()) warnInsecure(gc);
  if (Error err = initTLS(gc)) return err;
  // The checks below leave exactly one of endpoint and card true. For example, --catalog alone
  // fails because it needs a card reference, and --catalog with --endpoint fails because a direct
  // connection resolves none.
  const bool endpoint = !gc.url.empty();
  const bool card = gc.agentCard.isSet();
  if (endpoint && card) return clierr::usage("--endpoint and --agent-card are mutually exclusive");
  if (endpoint && !gc.catalog.empty()) return clierr::usage("--catalog applies to --agent-card, not --endpoint");
  if (!card && !gc.catalog.empty()) return clierr::usage("--catalog requires --agent-card <identifier>");
  if (!endpoint && !card) {
    return clierr::usage(
        "either '--agent-card <ref>' or '--endpoint <url> --transport <t>' must be provided");
  }
  if (endpoint) return directClient(ctx, gc, std::move(extra));
  return cardClient(ctx, gc, std::move(extra));
}

Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, GlobalConfig& gc) {
  // The same context serves client creation and the call itself, so both carry the service
  // parameters.
  Context callCtx = withServiceParamOptions(ctx, gc);
  auto made = newAgentClient(callCtx, gc);
  if (!made) return wrap(made.error(), "failed to create a client");
  // From here on the guard destroys the client on either return.
  ClientGuard client(gc, made.take());
  auto card = client->getExtendedAgentCard(callCtx, {.tenant = gc.tenant});
  if (!card) return wrap(card.error(), "failed to get extended agent card");
  return card;
}

}  // namespace kivo::cli
