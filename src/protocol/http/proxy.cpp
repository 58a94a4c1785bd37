// Proxy selection from the environment: HTTP_PROXY and HTTPS_PROXY by the request's scheme, with the
// hosts that NO_PROXY exempts (names, domain suffixes, IP addresses and CIDR ranges, each with an
// optional port) and loopback hosts always reached directly.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/http/http.hpp"
#include "protocol/http/internal.hpp"

namespace kivo::protocol::http {

namespace {

std::string envAny(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

// An IP address as 16 bytes (IPv4 in mapped form); false when the text is no IP literal.
bool parseIp(std::string_view text, unsigned char out[16], bool* v4 = nullptr) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    if (v4) *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    if (v4) *v4 = false;
    return true;
  }
  return false;
}

bool cidrContains(std::string_view cidr, const unsigned char ip[16]) {
  size_t slash = cidr.find('/');
  unsigned char net[16];
  bool v4 = false;
  if (!parseIp(cidr.substr(0, slash), net, &v4)) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  if (v4) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// True when NO_PROXY exempts host:port.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  unsigned char hostIp[16];
  bool hostIsIp = parseIp(host, hostIp);
  std::string lhost = toLower(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = toLower(trim(noProxy.substr(start, comma - start)));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIsIp && cidrContains(entry, hostIp)) return true;
      continue;
    }
    // An entry that is an IP address is taken whole (a bare IPv6 address has colons of its own).
    unsigned char eip[16];
    auto [ehost, eport] = parseIp(entry, eip) ? HostPort{entry, ""} : splitHostPort(entry);
    if (!eport.empty() && eport != port) continue;
    if (parseIp(ehost, eip)) {
      if (hostIsIp && std::memcmp(eip, hostIp, 16) == 0) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    if (!ehost.empty() && ehost.front() == '.') {
      if (lhost.size() > ehost.size() &&
          lhost.compare(lhost.size() - ehost.size(), ehost.size(), ehost) == 0) {
        return true;
      }
      continue;
    }
    if (lhost == ehost) return true;
    if (lhost.size() > ehost.size() + 1 &&
        lhost.compare(lhost.size() - ehost.size(), ehost.size(), ehost) == 0 &&
        lhost[lhost.size() - ehost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string proxyFromEnvironment(std::string_view url) {
  auto parts = detail::splitUrl(std::string(url));
  if (!parts) return {};
  std::string proxy;
  if (parts->scheme == "https") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (parts->scheme == "http") {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || isLoopbackHost(parts->host)) return {};
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), parts->host, parts->port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace kivo::protocol::http
