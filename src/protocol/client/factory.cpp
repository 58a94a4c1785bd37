// The factory: the registry of transport factories, the choice of interface and version, and the tenant
// decorator put around every transport it makes.
#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "base/semver.hpp"
#include "base/strings.hpp"
#include "protocol/client/client.hpp"
#include "protocol/client/internal.hpp"

namespace kivo::protocol::client {

using model::AgentCard;
using model::AgentInterface;

// ---- transport factory adapter ----------------------------------------------------------------------

namespace {

class FnTransportFactory final : public TransportFactory {
 public:
  explicit FnTransportFactory(TransportFactoryFn fn) : fn_(std::move(fn)) {}
  Result<TransportPtr> create(const Context& ctx, const AgentCard* card,
                              const AgentInterface& iface) override {
    return fn_(ctx, card, iface);
  }

 private:
  TransportFactoryFn fn_;
};

// Fills the tenant of every request from the chosen interface when the request names none.
class TenantTransport final : public Transport {
 public:
  TenantTransport(TransportPtr inner, std::string tenant)
      : inner_(std::move(inner)), tenant_(std::move(tenant)) {}

  // Takes the request by value, so a caller's const record stays unchanged while the streaming
  // calls can move theirs in. With tenant_ "t1", a request whose tenant is "" leaves with "t1",
  // and one that names "t2" keeps "t2".
  template <class R>
  R fill(R r) const {
    if (r.tenant.empty()) r.tenant = tenant_;
    return r;
  }

  Result<model::SendMessageResult> sendMessage(const Context& ctx, const ServiceParams& p,
                                               const model::SendMessageRequest& r) override {
    return inner_->sendMessage(ctx, p, fill(r));
  }
  Stream<model::Event> sendStreamingMessage(Context ctx, ServiceParams p,
                                            model::SendMessageRequest r) override {
    return inner_->sendStreamingMessage(std::move(ctx), std::move(p), fill(std::move(r)));
  }
  Result<model::Task> getTask(const Context& ctx, const ServiceParams& p,
                              const model::GetTaskRequest& r) override {
    return inner_->getTask(ctx, p, fill(r));
  }
  Result<model::ListTasksResponse> listTasks(const Context& ctx, const ServiceParams& p,
                                             const model::ListTasksRequest& r) override {
    return inner_->listTasks(ctx, p, fill(r));
  }
  Result<model::Task> cancelTask(const Context& ctx, const ServiceParams& p,
                                 const model::CancelTaskRequest& r) override {
    return inner_->cancelTask(ctx, p, fill(r));
  }
  Stream<model::Event> subscribeToTask(Context ctx, ServiceParams p,
                                       model::SubscribeToTaskRequest r) override {
    return inner_->subscribeToTask(std::move(ctx), std::move(p), fill(std::move(r)));
  }
  Result<model::PushConfig> createTaskPushConfig(const Context& ctx, const ServiceParams& p,
                                                 const model::PushConfig& r) override {
    return inner_->createTaskPushConfig(ctx, p, fill(r));
  }
  Result<model::PushConfig> getTaskPushConfig(const Context& ctx, const ServiceParams& p,
                                              const model::GetTaskPushConfigRequest& r) override {
    return inner_->getTaskPushConfig(ctx, p, fill(r));
  }
  Result<std::vector<model::PushConfig>> listTaskPushConfigs(
      const Context& ctx, const ServiceParams& p, const model::ListTaskPushConfigRequest& r) override {
    return inner_->listTaskPushConfigs(ctx, p, fill(r));
  }
  Error deleteTaskPushConfig(const Context& ctx, const ServiceParams& p,
                             const model::DeleteTaskPushConfigRequest& r) override {
    return inner_->deleteTaskPushConfig(ctx, p, fill(r));
  }
  Result<model::AgentCard> getExtendedAgentCard(const Context& ctx, const ServiceParams& p,
                                                const model::GetExtendedAgentCardRequest& r) override {
    return inner_->getExtendedAgentCard(ctx, p, fill(r));
  }
  Error destroy() override { return inner_->destroy(); }

 private:
  TransportPtr inner_;
  std::string tenant_;
};

// mu guards entries, which registerDefaultTransport writes and the Factory constructor reads. Each
// entry holds a maker of the option rather than the option itself, so every factory gets a newly
// made one.
struct DefaultRegistry {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<FactoryOption()>>> entries;
};
DefaultRegistry& defaults() {
  // Built on first use, so a registration made during the setup of other static objects finds it
  // ready. It is never deleted, so it also stays usable while statics are destroyed at exit.
  static DefaultRegistry* r = new DefaultRegistry();
  return *r;
}

// The semantic-version major part of a version key; "" for keys that are no semantic version (all of
// which count as the same major).
std::string majorOf(std::string_view key) {
  auto v = parseSemVer(key);
  return v ? v->majorText() : std::string();
}

// An interface that a registered factory can serve. versionKey is the key the factory was
// registered under, which may differ from the version the interface names; a lower priority value
// is tried earlier.
struct Candidate {
  TransportFactoryPtr factory;
  AgentInterface iface;
  std::string versionKey;
  size_t priority;
};

}  // namespace

TransportFactoryPtr transportFactoryFn(TransportFactoryFn fn) {
  return std::make_shared<FnTransportFactory>(std::move(fn));
}

// ---- versions -------------------------------------------------------------------------------------

std::string versionKey(std::string_view protocolVersion) {
  // Both spellings lead to one key: "1.0" and "v1.0" give "v1.0". Registration and lookup both
  // pass through here, which is why they can compare keys as plain text.
  if (startsWith(protocolVersion, "v")) return std::string(protocolVersion);
  return "v" + std::string(protocolVersion);
}

std::string headerVersion(std::string_view key) {
  auto v = parseSemVer(key);
  // Keeps only major and minor: a key "v1.0.2" that parses gives "1.0". A key that does not parse
  // is used as it is, without its leading "v".
  if (v) return v->major + "." + v->minor;
  return std::string(trimPrefix(key, "v"));
}

// ---- options --------------------------------------------------------------------------------------

FactoryOption withConfig(Config config) {
  // Replaces the whole config, so the last of several withConfig options counts. The capture is
  // copied, not moved, so one option can be applied to several factories.
  return [config = std::move(config)](Factory& f) { f.config = config; };
}

FactoryOption withCallInterceptors(std::vector<CallInterceptorPtr> interceptors) {
  return [interceptors = std::move(interceptors)](Factory& f) {
    f.interceptors.insert(f.interceptors.end(), interceptors.begin(), interceptors.end());
  };
}

FactoryOption withPlugins(std::vector<PluginPtr> plugins) {
  return [plugins = std::move(plugins)](Factory& f) {
    f.plugins.insert(f.plugins.end(), plugins.begin(), plugins.end());
  };
}

FactoryOption withCompatTransport(std::string version, std::string binding, TransportFactoryPtr factory) {
  return [=](Factory& f) { f.registerTransport(version, binding, factory); };
}

FactoryOption withTransport(std::string binding, TransportFactoryPtr factory) {
  return withCompatTransport("1.0", std::move(binding), std::move(factory));
}

FactoryOption withoutDefaultTransports() {
  return [](Factory& f) { f.defaultTransports = false; };
}

void registerDefaultTransport(std::string binding, std::function<FactoryOption()> option) {
  DefaultRegistry& r = defaults();
  std::lock_guard lk(r.mu);
  for (auto& e : r.entries) {
    // The binding alone is the key here, without a version, so a second default under the same
    // binding replaces the first and keeps its place in the order.
    if (e.first == binding) {
      e.second = std::move(option);
      return;
    }
  }
  r.entries.emplace_back(std::move(binding), std::move(option));
}

// ---- factory --------------------------------------------------------------------------------------

Factory::Factory(const std::vector<FactoryOption>& options) {
  // The options run first because one of them may clear defaultTransports, which decides whether
  // the defaults are loaded at all.
  for (const auto& o : options) o(*this);
  if (!defaultTransports) return;
  // The defaults come first: the caller's registrations are laid over them (replacing a default of
  // the same key in its place), as if the defaults had been applied before the options.
  std::vector<std::function<FactoryOption()>> makers;
  {
    // Only the copying of the makers happens under the lock. They are called after its release, so
    // a maker that itself registers a default cannot deadlock on this non-recursive mutex.
    DefaultRegistry& r = defaults();
    std::lock_guard lk(r.mu);
    for (const auto& e : r.entries) makers.push_back(e.second);
  }
  // The Bare tag selects a different constructor; this one would load the defaults again.
  Factory merged{Bare{}};
  for (const auto& make : makers) make()(merged);
  // With defaults A and B and the caller's own B and C, the merged order is A, the caller's B, C.
  for (Entry& e : registry_) merged.registerTransport(e.versionKey, e.binding, std::move(e.factory));
  // Only the registry is taken from merged, so a default option can add transports but no config,
  // interceptors or plugins.
  registry_ = std::move(merged.registry_);
}

void Factory::registerTransport(std::string_view version, std::string_view binding,
                                TransportFactoryPtr factory) {
  std::string key = versionKey(version);
  // Keeps each pair of binding and version key unique. A replacement stays in its old place, which
  // matters because the major-version fallback in create takes the first match in registry order.
  for (Entry& e : registry_) {
    if (e.binding == binding && e.versionKey == key) {
      e.factory = std::move(factory);
      return;
    }
  }
  registry_.push_back(Entry{std::string(binding), std::move(key), std::move(factory)});
}

Result<Client> Factory::createFromCard(const Context& ctx, const AgentCard& card) const {
  if (card.supportedInterfaces.empty()) return Error::msg("agent card has no supported interfaces");
  // The card is copied into shared ownership: the client can keep it after the caller's card is
  // gone, and the interface list passed on lives inside that copy.
  auto shared = std::make_shared<const AgentCard>(card);
  return create(ctx, shared, shared->supportedInterfaces);
}

Result<Client> Factory::createFromEndpoints(const Context& ctx,
                                            const std::vector<AgentInterface>& interfaces) const {
  return create(ctx, nullptr, interfaces);
}

Result<Client> Factory::create(const Context& ctx, std::shared_ptr<const AgentCard> card,
                               const std::vector<AgentInterface>& interfaces) const {
  std::vector<Candidate> candidates;
  for (const AgentInterface& iface : interfaces) {
    std::string key = versionKey(iface.protocolVersion);
    const Entry* found = nullptr;
    for (const Entry& e : registry_) {
      if (e.binding == iface.protocolBinding && e.versionKey == key) found = &e;
    }
    if (!found) {
      std::string major = majorOf(key);
      // Without an exact match, the first entry with the same binding and major version will do:
      // an interface at "1.1" can use a transport registered for "1.0", if both keys parse.
      for (const Entry& e : registry_) {
        if (e.binding == iface.protocolBinding && majorOf(e.versionKey) == major) {
          found = &e;
          break;
        }
      }
    }
    if (!found) continue;
    const auto& pref = config.preferredTransports;
    // A binding missing from the list gets the list's size and so ranks after the listed ones:
    // with GRPC and JSONRPC preferred, GRPC gets 0, JSONRPC 1 and HTTP+JSON 2.
    size_t priority = std::find(pref.begin(), pref.end(), iface.protocolBinding) - pref.begin();
    candidates.push_back(Candidate{found->factory, iface, found->versionKey, priority});
  }
  if (candidates.empty()) {
    std::vector<std::string> offered;
    for (const AgentInterface& iface : interfaces)
      offered.push_back(iface.protocolBinding + "_" + iface.protocolVersion);
    return Error::msg("no compatible transports found: available transports - [" + joinStrings(offered, ",") +
                      "]");
  }
  // The version decides first, the higher one in front, and the preferred binding counts only
  // between equal versions. The sort is stable, so full ties keep the order in which the
  // interfaces were given.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    int c = compareVersionText(a.versionKey, b.versionKey);
    if (c != 0) return c > 0;
    return a.priority < b.priority;
  });

  std::vector<Error> failures;
  for (const Candidate& c : candidates) {
    auto transport = c.factory->create(ctx, card.get(), c.iface);
    if (!transport) {
      failures.push_back(wrap(transport.error(), "failed to connect to " + c.iface.url));
      continue;
    }
    // Earlier failures are logged only once a later candidate has worked; if none does, they are
    // joined into the returned error instead.
    if (!failures.empty()) {
      std::vector<std::string> texts;
      for (const Error& e : failures) texts.push_back(e.message());
      log::from(ctx).info("some transports failed to connect", {{"failures", texts}});
    }
    auto state = std::make_shared<Client::State>();
    state->config = config;
    state->transport = std::make_shared<TenantTransport>(transport.take(), c.iface.tenant);
    // This is the version of the registered transport, not of the interface: after a fallback from
    // "1.1" to the key "v1.0" it is "1.0".
    state->version = headerVersion(c.versionKey);
    state->iface = c.iface;
    state->interceptors = interceptors;
    state->plugins = plugins;
    state->card = card;
    return Client(std::move(state));
  }
  return wrap(join(failures), "failed to open a connection");
}

Result<Client> newFromCard(const Context& ctx, const AgentCard& card,
                           const std::vector<FactoryOption>& options) {
  // The factory is a temporary. The client can outlive it because its state holds copies of the
  // config, interceptors and plugins.
  return Factory(options).createFromCard(ctx, card);
}

Result<Client> newFromEndpoints(const Context& ctx, const std::vector<AgentInterface>& interfaces,
                                const std::vector<FactoryOption>& options) {
  return Factory(options).createFromEndpoints(ctx, interfaces);
}

}  // namespace kivo::protocol::client
