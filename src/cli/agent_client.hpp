// Building the protocol client of an invocation from the global options: the direct path
// (--endpoint with one --transport) or the card path (--agent-card), the bindings and protocol
// versions registered, TLS roots, the Unix socket, and the HTTP client that reports activity to the
// inactivity watchdog of streams.
#pragma once

#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "cli/global_config.hpp"
#include "protocol/client/client.hpp"
#include "protocol/http/http.hpp"

namespace kivo::cli {

// The client for the agent chosen by --endpoint or --agent-card. Usage errors for conflicting or
// missing options and for an unknown --a2a-version come before any network access.
Result<protocol::client::Client> newAgentClient(const Context& ctx, GlobalConfig& gc,
                                                std::vector<protocol::client::FactoryOption> extra = {});

// The factory options common to both paths: gRPC credentials, the HTTP client, no default transports,
// authentication, and the bindings of the protocol versions that --a2a-version allows.
Result<std::vector<protocol::client::FactoryOption>> clientFactoryOpts(GlobalConfig& gc);

// ctx with the --svc-param and --auth headers attached for every call, when there are any.
Context withServiceParamOptions(const Context& ctx, const GlobalConfig& gc);

// Destroys the client's transport; a failure is only logged (verbose).
void destroyClient(const GlobalConfig& gc, const protocol::client::Client& client);

// Destroys a client when it goes out of scope, so every way out of a command releases it.
class ClientGuard {
 public:
  ClientGuard(const GlobalConfig& gc, protocol::client::Client client)
      : gc_(gc), client_(std::move(client)) {}
  ~ClientGuard() { destroyClient(gc_, client_); }
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  const protocol::client::Client& operator*() const { return client_; }
  const protocol::client::Client* operator->() const { return &client_; }

 private:
  const GlobalConfig& gc_;
  protocol::client::Client client_;
};

// Runs a cancel function (of a deadline or a scope) on every way out.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// Runs one call of an agent command: a deadline of --timeout, the service parameters, and a client
// (failures read "failed to create a client: ...") destroyed on the way out.
template <class Fn>
Error withAgentClient(Command& c, GlobalConfig& gc, Fn&& call) {
  auto [timed, done] = withTimeout(c.context(), gc.timeout);
  CancelOnExit deadline{done};
  Context ctx = withServiceParamOptions(timed, gc);
  auto made = newAgentClient(ctx, gc);
  if (!made) return wrap(made.error(), "failed to create a client");
  ClientGuard client(gc, made.take());
  return call(ctx, *client);
}

// Prints, once per process, the warning that --insecure may expose a credential sent over gRPC.
void warnInsecure(GlobalConfig& gc);

// An HTTP transport that reports each response and each read of body data to the activity callback
// carried by the request's context (utils::withInactivityTimeout), when there is one.
protocol::http::TransportPtr activityReportingTransport(protocol::http::TransportPtr inner);

}  // namespace kivo::cli
