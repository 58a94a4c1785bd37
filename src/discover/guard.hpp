// The network guard of discovery: every connection the prober makes goes to an address this guard
// resolved and approved, so a conversation can never steer kivo at a cloud metadata endpoint or, through
// a redirect from a public site, at a service inside the user's network.
//
//   discover::Guard guard{.allowHosts = {"intranet.example"}};
//   auto chain = std::make_shared<discover::RedirectChain>();
//   Context ctx = discover::withRedirectChain(parent, chain);   // one record per request and its redirects
//   auto conn = guard.dialContext(ctx, "tcp", "agent.example:443");
//
// Rules, in order: a host in allowHosts (any letter case) is resolved and dialled without checks.
// Otherwise every resolved address is classified (an IPv4 address in IPv6-mapped form as IPv4):
// link-local (169.254/16, fe80::/10, 224.0.0/24, ffx2::), unspecified and multicast addresses fail
// the whole host with a BlockedError; loopback, private and shared-space addresses are internal,
// the rest public. Internal addresses are allowed until the request's redirect chain has touched a
// public host; from then on they are refused, so a public site cannot redirect into the local network.
// The connection goes to one of the approved addresses, in resolution order, never to the answer of a
// second lookup. A request without a RedirectChain in its context is checked as a first request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"

namespace kivo::discover {

// "discovery refuses to connect to %s at %s: %s" (host, address, reason).
class BlockedError final : public ErrorNode {
 public:
  BlockedError(std::string host, std::string addr, std::string reason)
      : host(std::move(host)), addr(std::move(addr)), reason(std::move(reason)) {}
  std::string message() const override;
  std::string host;
  std::string addr;
  std::string reason;
};

// What a request and its redirects have reached so far. Shared by the hops of one request; guarded by
// its own lock because the hops may be checked from the transport's threads.
struct RedirectChain {
  std::mutex mu;
  bool reachedPublic = false;
  int requests = 0;  // hops sent so far, counted by the prober to bound redirects
};

Context withRedirectChain(const Context& parent, std::shared_ptr<RedirectChain> chain);
std::shared_ptr<RedirectChain> redirectChainOf(const Context& ctx);

enum class AddressKind { Public, Internal, Blocked };
struct AddressClass {
  AddressKind kind = AddressKind::Public;
  std::string reason;  // why a blocked address is blocked ("link-local address")
};
// The class of an IP address text; a text that is no IP address is blocked ("not an IP address").
AddressClass classifyAddress(std::string_view address);

// Host name to IP address texts.
using LookupFunc = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;
// Connects to one IP address and port ("tcp", "10.0.0.1:80" or "[::1]:80") and returns the socket.
using DialFunc =
    std::function<Result<FileHandle>(const Context& ctx, const std::string& network, const std::string& address)>;

// The system resolver (IPv4 and IPv6 answers, in the resolver's order).
Result<std::vector<std::string>> systemLookup(const Context& ctx, const std::string& host);
// A plain TCP connect, at most 5 seconds (or less when the context's deadline is nearer).
Result<FileHandle> plainDial(const Context& ctx, const std::string& network, const std::string& address);

struct Guard {
  std::vector<std::string> allowHosts;
  LookupFunc lookup;  // empty: systemLookup
  DialFunc dial;      // empty: plainDial

  bool isAllowedHost(std::string_view host) const;
  // The addresses a connection to `host` may use: every resolved address when the host is allowed,
  // else the resolved addresses once checkAddrs approved them. "host %s did not resolve" when empty.
  Result<std::vector<std::string>> approvedAddresses(const Context& ctx, const std::string& host) const;
  // Resolves, checks and dials "host:port"; the first approved address that connects wins, the
  // failures of all are joined.
  Result<FileHandle> dialContext(const Context& ctx, const std::string& network, const std::string& address) const;
  // For a request sent through a proxy, which resolves the target itself: an allowed host passes; a
  // host that does not resolve here marks the chain public and passes; otherwise checkAddrs.
  Error checkProxied(const Context& ctx, const std::string& host) const;
  Error checkAddrs(const Context& ctx, const std::string& host, const std::vector<std::string>& addresses) const;
};

}  // namespace kivo::discover
