/*
 * Connects to a host by name while tying the connection to the addresses approved for it.
 * Guard::dialContext splits the address, approvedAddresses resolves the host and hands the answers
 * to checkAddrs, and dialInOrder dials those same IP texts, so no name is looked up between the
 * check and the connect. For a request through a proxy, checkProxied runs the check without
 * dialling. The hops of one request share a RedirectChain carried in the Context, so each hop has
 * to be checked with a context derived from the one withRedirectChain returned.
 */
#include "discover/guard.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"

namespace kivo::discover {

namespace {

// Holds a shared_ptr, so contexts derived from one another lead to the same record and a hop sees
// what an earlier hop stored.
inline const ContextKey<std::shared_ptr<RedirectChain>> kRedirectChainKey;

// Counts per address, not per host: with three silent addresses dialInOrder can spend 15 seconds
// unless the context ends sooner.
constexpr auto kDialTimeout = std::chrono::seconds(5);

AddressClass blocked(std::string reason) {
  return {AddressKind::Blocked, std::move(reason)};
}

AddressClass classifyV4(const std::array<uint8_t, 4>& a) {
  if (a[0] == 169 && a[1] == 254) return blocked("link-local address");
  // Tested before the general multicast range below, which also contains 224.0.0.x, so that the
  // reason names the narrower class.
  if (a[0] == 224 && a[1] == 0 && a[2] == 0) return blocked("link-local address");
  if (a == std::array<uint8_t, 4>{0, 0, 0, 0}) return blocked("unspecified address");
  if ((a[0] & 0xf0) == 224) return blocked("multicast address");
  if (a[0] == 127) return {AddressKind::Internal, ""};
  // The mask keeps the upper four bits of the second number: 172.20 gives 20 & 0xf0 = 16 and is
  // internal, 172.32 gives 32 and is not.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return {AddressKind::Internal, ""};
  }
  // The top two bits must be 01, which covers 100.64 to 100.127: 100 & 0xc0 = 64 matches, 128 &
  // 0xc0 = 128 does not.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return {AddressKind::Internal, ""};
  return {AddressKind::Public, ""};
}

// Compares as many bytes as the prefix has, so b must point to at least that many.
bool hasPrefix(const uint8_t* b, std::initializer_list<uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b);
}

AddressClass classifyV6(const uint8_t* b) {
  static constexpr uint8_t kZero[16] = {};
  // IPv6-mapped IPv4 (::ffff:a.b.c.d), and the NAT64 well-known prefix (64:ff9b::/96), which a NAT64
  // gateway turns into the IPv4 address in its last four bytes: both are judged as that IPv4 address.
  if (hasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      hasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return classifyV4({b[12], b[13], b[14], b[15]});
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return blocked("link-local address");
  // The low four bits of the second byte are the multicast scope: ff02 and ff12 match here, ff05
  // falls to the multicast test below.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return blocked("link-local address");
  if (std::memcmp(b, kZero, 16) == 0) return blocked("unspecified address");
  if (b[0] == 0xff) return blocked("multicast address");
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return {AddressKind::Internal, ""};
  // Clearing the lowest bit lets fc and fd match alike.
  if ((b[0] & 0xfe) == 0xfc) return {AddressKind::Internal, ""};
  return {AddressKind::Public, ""};
}

// An IPv6 text has colons of its own, so brackets mark where the port starts: ::1 and 80 become
// [::1]:80.
std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

bool isIpLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A literal skips the lookup but is returned like a resolved address, so callers check it the same
// way. An empty answer becomes an error here; dialInOrder would otherwise have nothing to dial and
// no failure to report.
Result<std::vector<std::string>> resolveHost(const Guard& g, const Context& ctx, const std::string& host) {
  if (isIpLiteral(host)) return std::vector<std::string>{host};
  auto addrs = g.lookup ? g.lookup(ctx, host) : systemLookup(ctx, host);
  if (!addrs.ok()) return addrs.error();
  if (addrs->empty()) return errorf("host {} did not resolve", host);
  return addrs;
}

Result<FileHandle> dialInOrder(const Guard& g, const Context& ctx, const std::string& network,
                               const std::vector<std::string>& addrs, const std::string& port) {
  std::vector<Error> failures;
  for (const auto& a : addrs) {
    // An ended context stops the round and is returned alone, without the failures gathered so
    // far.
    if (Error e = ctx.err()) return e;
    std::string target = joinHostPort(a, port);
    auto conn = g.dial ? g.dial(ctx, network, target) : plainDial(ctx, network, target);
    if (conn.ok()) return conn;
    failures.push_back(conn.error());
  }
  return join(failures);
}

}  // namespace

std::string BlockedError::message() const {
  return fmt::format("discovery refuses to connect to {} at {}: {}", host, addr, reason);
}

Context withRedirectChain(const Context& parent, std::shared_ptr<RedirectChain> chain) {
  return withValue(parent, kRedirectChainKey, std::move(chain));
}

std::shared_ptr<RedirectChain> redirectChainOf(const Context& ctx) {
  const auto* chain = ctx.value(kRedirectChainKey);
  return chain ? *chain : nullptr;
}

// The text is copied because inet_pton needs a terminated string, which a string_view does not
// promise. s_addr is in network order, so its bytes read as the numbers were written, on any
// machine.
AddressClass classifyAddress(std::string_view address) {
  std::string text(address);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    return classifyV4({b[0], b[1], b[2], b[3]});
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return classifyV6(v6.s6_addr);
  return blocked("not an IP address");
}

Result<std::vector<std::string>> systemLookup(const Context& ctx, const std::string& host) {
  // Checked up front because getaddrinfo takes neither a context nor a deadline.
  if (Error e = ctx.err()) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<FileHandle> plainDial(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return errorf("dial {}: unknown network", network);
  HostPort hp = splitHostPort(address);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int port = std::atoi(hp.port.c_str());
  // atoi yields 0 for an empty port or one that starts with a letter, so those are refused here
  // too.
  if (port <= 0 || port > 65535) return errorf("dial {}: invalid port", address);
  // Both pointers view the same storage, which is large enough for either family; the branch that
  // parses the host decides which one is used.
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, hp.host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, hp.host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else {
    return errorf("dial {}: not an IP address", address);
  }
  // Non-blocking, so that connect returns at once and the loop below can watch the context and the
  // time limit.
  FileHandle fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errorf("dial {}: {}", address, errnoText(errno));
  if (::connect(fd.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return errorf("dial tcp {}: connect: {}", address, errnoText(errno));
    auto until = Clock::now() + kDialTimeout;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    for (;;) {
      if (Error e = ctx.err()) return e;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return errorf("dial tcp {}: i/o timeout", address);
      pollfd p{fd.fd(), POLLOUT, 0};
      // Waits in slices of at most 100 ms so that a cancelled context is noticed soon: with 250 ms
      // left it polls for about 100, 100 and 50.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return errorf("dial tcp {}: {}", address, errnoText(errno));
      if (rc == 0) continue;
      // The socket becomes writable when the connect succeeds and also when it fails; SO_ERROR
      // tells the two apart.
      int soErr = 0;
      socklen_t soLen = sizeof soErr;
      ::getsockopt(fd.fd(), SOL_SOCKET, SO_ERROR, &soErr, &soLen);
      if (soErr != 0) return errorf("dial tcp {}: connect: {}", address, errnoText(soErr));
      break;
    }
  }
  // Hand the socket over in blocking mode, as a plain connect would.
  int flags = ::fcntl(fd.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool Guard::isAllowedHost(std::string_view host) const {
  return std::any_of(allowHosts.begin(), allowHosts.end(),
                     [&](const std::string& h) { return equalFold(h, host); });
}

Result<std::vector<std::string>> Guard::approvedAddresses(const Context& ctx, const std::string& host) const {
  auto addrs = resolveHost(*this, ctx, host);
  if (!addrs.ok()) return addrs.error();
  // An allowed host returns before checkAddrs and so leaves the redirect chain as it was.
  if (isAllowedHost(host)) return addrs;
  if (Error e = checkAddrs(ctx, host, *addrs)) return e;
  return addrs;
}

Result<FileHandle> Guard::dialContext(const Context& ctx, const std::string& network,
                                      const std::string& address) const {
  HostPort hp = splitHostPort(address);
  if (hp.host.empty() || hp.port.empty()) return errorf("address {}: missing port in address", address);
  auto addrs = approvedAddresses(ctx, hp.host);
  if (!addrs.ok()) return addrs.error();
  return dialInOrder(*this, ctx, network, *addrs, hp.port);
}

Error Guard::checkProxied(const Context& ctx, const std::string& host) const {
  if (isAllowedHost(host)) return {};
  auto addrs = resolveHost(*this, ctx, host);
  if (!addrs.ok()) {
    // An ended context can make the lookup fail as well; it is reported as such and not taken for
    // a name that only the proxy can resolve.
    if (Error e = ctx.err()) return e;
    if (auto chain = redirectChainOf(ctx)) {
      std::lock_guard lk(chain->mu);
      chain->reachedPublic = true;
    }
    return {};
  }
  return checkAddrs(ctx, host, *addrs);
}

Error Guard::checkAddrs(const Context& ctx, const std::string& host, const std::vector<std::string>& addresses) const {
  bool anyInternal = false, anyPublic = false;
  for (const auto& a : addresses) {
    AddressClass c = classifyAddress(a);
    // One blocked address refuses the host even if its others are public, and it does so before
    // the chain is touched.
    if (c.kind == AddressKind::Blocked) return makeError<BlockedError>(host, a, c.reason);
    (c.kind == AddressKind::Internal ? anyInternal : anyPublic) = true;
  }
  auto chain = redirectChainOf(ctx);
  if (!chain) return {};
  // The lock spans both the test and the update, so two hops checked at once cannot slip between
  // them.
  std::lock_guard lk(chain->mu);
  if (anyInternal && chain->reachedPublic) {
    return makeError<BlockedError>(host, addresses.front(), "internal address reached by a redirect from a public one");
  }
  if (anyPublic) chain->reachedPublic = true;
  return {};
}

}  // namespace kivo::discover
