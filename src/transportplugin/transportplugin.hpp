// Transport plugins: executables named "kivo-transport-<name>" on the PATH that carry calls for a
// binding (the contract is devkit/clitransport). When the client builds a transport for an interface
// whose binding has a plugin, the plugin is started with "serve --endpoint <interface URL>", answers
// with a local endpoint and a token, and kivo talks to that endpoint with its own binding code, adding
// "KIVO-Plugin-Token" to every call. Destroying the transport closes the plugin's standard input,
// waits 5 seconds for it to exit and kills it (and what it started) otherwise.
//
//   // --endpoint with --transport foo: the plugin kivo-transport-foo, or the command's error
//   auto option = transportplugin::load("foo", [&] { return gc.childEnvironment(); });
//   if (!option) return option.error();
//   opts.push_back(option.take());
//   // a card: a plugin for any of its bindings replaces kivo's own transport of that binding
//   for (auto& o : transportplugin::loadForCard(card, environ)) opts.push_back(std::move(o));
//
// Everything a plugin writes is hostile: its handshake line is bounded (64 KiB) and parsed with depth
// limits, the rest of its standard output is read and dropped so it never blocks, and its standard
// error reaches kivo's with control characters shown as escapes. Only absolute PATH entries are
// searched, so a file planted in the working directory is never run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "devkit/clitransport/clitransport.hpp"
#include "protocol/client/client.hpp"
#include "protocol/client/transport.hpp"
#include "protocol/model/card.hpp"

namespace kivo::transportplugin {

namespace clitransport = devkit::clitransport;

inline constexpr Duration kInfoLimit = std::chrono::seconds(5);
inline constexpr Duration kHandshakeLimit = std::chrono::seconds(15);
inline constexpr Duration kCloseGrace = std::chrono::seconds(5);
inline constexpr size_t kMaxHandshakeBytes = 64 << 10;
inline constexpr size_t kMaxInfoBytes = 1 << 20;

// The environment a plugin process gets ("NAME=value" entries).
using EnvironFunc = std::function<std::vector<std::string>()>;

// ---- discovery -----------------------------------------------------------------------------------

struct Discovered {
  std::string name;  // the part after "kivo-transport-"
  std::string path;
  std::optional<clitransport::Info> info;
  Error infoErr;
};

// The plugins in the directories of `pathList` (a PATH value): non-directories with an execute bit,
// the first directory providing a name winning, sorted by name. Unreadable and relative directories
// are skipped. No info is queried.
std::vector<Discovered> discover(std::string_view pathList);
// The plugins on this process's PATH, each with its info or the error of asking for it (in turn).
std::vector<Discovered> list(const Context& ctx);
// Runs the plugin with "info" (at most kInfoLimit, kMaxInfoBytes of output) and decodes its answer.
Result<clitransport::Info> queryInfo(const Context& ctx, const std::string& path);
// The plugin for a binding or plugin name, looked up on the PATH as "kivo-transport-" + the name in
// lower case. Not found: `no transport plugin "x" found on PATH (expected a "kivo-transport-x" binary);
// available plugins: [a, b]`.
Result<std::string> findPlugin(std::string_view name);

// ---- clients ---------------------------------------------------------------------------------------

// A factory option registering, under the binding `name` unchanged at protocol version 1.0, a factory
// that launches the plugin for each transport it builds. Fails with findPlugin's error.
Result<protocol::client::FactoryOption> load(std::string_view name, EnvironFunc environ);
// The options for every distinct binding of the card's interfaces that has a plugin; bindings without
// one are left to kivo's own transports.
std::vector<protocol::client::FactoryOption> loadForCard(const protocol::model::AgentCard& card,
                                                         EnvironFunc environ);

// ---- one plugin process ------------------------------------------------------------------------------

// Receives what the plugin writes on standard error, with control characters shown as escapes, in
// pieces ending at line breaks where possible.
using StderrSink = std::function<void(std::string_view text)>;

struct LaunchLimits {
  Duration handshake = kHandshakeLimit;
  Duration closeGrace = kCloseGrace;
};

// A running plugin that has announced its endpoint.
class Session {
 public:
  ~Session();  // closes
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const clitransport::Endpoint& endpoint() const;
  pid_t pid() const;
  // Closes the plugin's standard input, waits up to the grace period for it to exit, kills it (and
  // its process group) if it has not, and waits for it. An unsuccessful exit is no error; calling it
  // again returns the first outcome.
  Error close();

  struct State;
  explicit Session(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};
using SessionPtr = std::shared_ptr<Session>;

// Starts `path serve --endpoint <interfaceUrl>` with `environ` as its whole environment and reads its
// handshake line, waiting at most limits.handshake and no longer than ctx. Standard error goes to
// `sink` (default: kivo's standard error). Any failure stops the plugin.
Result<SessionPtr> launch(const Context& ctx, const std::string& path, const std::string& interfaceUrl,
                          std::vector<std::string> environ, const LaunchLimits& limits = {},
                          StderrSink sink = {});

// kivo's own transport for the endpoint a plugin announced.
Result<protocol::client::TransportPtr> newEndpointTransport(const clitransport::Endpoint& endpoint);

// The transport over a plugin: every call goes to `base` with a copy of its service parameters that
// adds "KIVO-Plugin-Token"; destroy() destroys `base`, then closes the session.
protocol::client::TransportPtr newProxyTransport(protocol::client::TransportPtr base, SessionPtr session);

}  // namespace kivo::transportplugin
