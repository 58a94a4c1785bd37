// The URL rules of the OAuth engine: normal form, coverage, secure and loopback destinations, and the
// candidate URLs of metadata documents.
#include <arpa/inet.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {

namespace {

constexpr std::string_view kServerWellKnown = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIdWellKnown = "/.well-known/openid-configuration";
constexpr std::string_view kResourceWellKnown = "/.well-known/oauth-protected-resource";
// Bounds the candidates of resourceMetadataUrls to five: up to four path prefixes, then the root.
constexpr size_t kMaxResourceSegments = 4;

// Removes a single slash only: "/a/" gives "/a", "/a//" gives "/a/", and "/" gives "", so a root
// path and no path compare equal.
std::string_view dropOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A colon in a bare host means an IPv6 address. It needs its brackets back before a port is added:
// "::1" with port 8080 becomes "[::1]:8080".
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The origin and path of a URL in normal form, or nothing when it has no host.
struct NormalParts {
  std::string origin;
  std::string path;
};

std::optional<NormalParts> normalParts(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string text(url);
  if (!contains(text, "://")) text = "https://" + text;
  auto u = parseUrl(text);
  if (!u.ok() || u->hostname().empty()) return std::nullopt;
  std::string scheme = toLower(u->scheme);
  std::string host = bracketed(toLower(u->hostname()));
  std::string port = u->port();
  if (!port.empty() && !(scheme == "https" && port == "443") && !(scheme == "http" && port == "80")) {
    host += ":" + port;
  }
  return NormalParts{scheme + "://" + host, std::string(dropOneSlash(u->escapedPath()))};
}

// Whether an escaped path holds "." or "..", also behind percent-encoding or a backslash.
bool hasDotSegment(std::string_view path) {
  for (const auto& segment : split(path, "/")) {
    auto decoded = pathUnescape(segment);
    // A segment that can't be decoded counts as a dot segment, so resourceCovers answers no for
    // it.
    if (!decoded.ok()) return true;
    // Decoding can bring out new separators, hence the second split: "a%2F..%2Fb" is one segment
    // until it decodes to "a/../b", and "..%5Cx" becomes "../x".
    for (const auto& part : split(replaceAll(*decoded, "\\", "/"), "/")) {
      if (part == "." || part == "..") return true;
    }
  }
  return false;
}

bool isIpLoopbackOrUnspecified(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  const uint8_t* b = v6.s6_addr;
  return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
}

bool isIpAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A host such as "2130706433", "0177.1" or "0x7f.0.0.1": numeric, but not an address inet_pton reads.
bool isUnusualNumericHost(const std::string& host) {
  if (host.empty() || host[0] < '0' || host[0] > '9' || isIpAddress(host)) return false;
  // Letters are matched in lower case only; isLoopbackUrl passes a host that normalizeResource has
  // already lowered.
  return host.find_first_not_of("0123456789abcdefx.") == std::string::npos;
}

// Scheme and host of a parsed URL, as the prefix of the candidate URLs built from it.
std::string schemeAndHost(const Url& u) {
  return u.scheme + "://" + u.host;
}

}  // namespace

std::string normalizeResource(std::string_view url) {
  auto parts = normalParts(url);
  // Text without a normal form comes back unchanged, so sameEndpoint then compares it as written.
  if (!parts) return std::string(url);
  return parts->origin + parts->path;
}

bool sameIssuer(std::string_view a, std::string_view b) {
  return dropOneSlash(a) == dropOneSlash(b);
}

bool sameEndpoint(std::string_view a, std::string_view b) {
  return normalizeResource(a) == normalizeResource(b);
}

std::string urlOrigin(std::string_view url) {
  auto parts = normalParts(url);
  return parts ? parts->origin : std::string();
}

bool resourceCovers(std::string_view resource, std::string_view target) {
  auto r = normalParts(resource);
  auto t = normalParts(target);
  if (!r || !t || r->origin != t->origin) return false;
  // This must come before the prefix test, which compares text only: "/a/../b" starts with "/a/"
  // but resolves to "/b", outside "/a".
  if (hasDotSegment(r->path) || hasDotSegment(t->path)) return false;
  if (r->path.empty() || r->path == t->path) return true;
  // The added slash keeps the match on whole segments: "/mcp" covers "/mcp/x" but not "/mcpx".
  return startsWith(t->path, r->path + "/");
}

// Works on the URL as given: unlike normalParts, it adds no https to text without a scheme, and
// such text fails.
Error checkSecureUrl(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok()) return errorfWith(u.error(), "invalid URL {}: {}", quote(url), u.error());
  if (u->host.empty()) return errorf("invalid URL {}: missing host", quote(url));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && isLoopback(u->hostname())) return {};
  return errorf("refusing non-https URL {}", quote(url));
}

bool isLoopback(std::string_view host) {
  // One trailing dot, the fully qualified form of a name, is removed so that "localhost." is
  // recognized as well.
  std::string h = toLower(trimSuffix(host, "."));
  if (h == "localhost" || endsWith(h, ".localhost")) return true;
  return isIpLoopbackOrUnspecified(h);
}

bool isLoopbackUrl(std::string_view url) {
  auto u = parseUrl(normalizeResource(url));
  if (!u.ok()) return false;
  std::string host = u->hostname();
  return isLoopback(host) || isUnusualNumericHost(host);
}

Error checkHttpTokenDestination(std::string_view url) {
  if (checkSecureUrl(url)) {
    // The error from checkSecureUrl is replaced rather than wrapped, because it quotes the URL in
    // full, with any password in it.
    return errorf("refusing to send an OAuth token to {} over plain HTTP", redactUrlPassword(url));
  }
  return {};
}

Error checkTokenDestination(std::string_view baseUrl, std::string_view binding) {
  if (binding == "GRPC") return {};
  auto [scheme, rest, found] = cut(baseUrl, "://");
  if (!found || !(equalFold(scheme, "http") || equalFold(scheme, "https"))) return {};
  return checkHttpTokenDestination(baseUrl);
}

std::string redactUrlPassword(std::string_view url) {
  auto u = parseUrl(url);
  // Text that can't be parsed may still hold a password, so none of it is repeated.
  if (!u.ok()) return "the URL";
  u->fragment.clear();
  u->rawFragment.clear();
  return u->redacted();
}

std::vector<std::string> serverMetadataUrls(std::string_view issuer) {
  auto u = parseUrl(dropOneSlash(issuer));
  if (!u.ok() || u->host.empty()) return {};
  const std::string base = schemeAndHost(*u);
  const std::string path = u->escapedPath();
  std::vector<std::string> out{base + std::string(kServerWellKnown) + path};
  if (!path.empty()) out.push_back(base + path + std::string(kServerWellKnown));
  out.push_back(base + path + std::string(kOpenIdWellKnown));
  return out;
}

std::vector<std::string> resourceMetadataUrls(std::string_view resourceUrl) {
  auto u = parseUrl(resourceUrl);
  if (!u.ok() || u->host.empty()) return {};
  const std::string root = schemeAndHost(*u) + std::string(kResourceWellKnown);
  std::string path(trim(u->escapedPath(), "/"));
  std::vector<std::string> segments = path.empty() ? std::vector<std::string>{} : split(path, "/");
  size_t n = std::min(segments.size(), kMaxResourceSegments);
  std::vector<std::string> out;
  // Goes from the longest prefix to the shortest: "/a/b" gives root + "/a/b", then root + "/a",
  // and the bare root follows. With no segments n is 0 and the loop is skipped; stopping at 1
  // keeps the unsigned k from wrapping.
  for (size_t k = n; k >= 1; --k) {
    std::vector<std::string> first(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(k));
    out.push_back(root + "/" + joinStrings(first, "/"));
  }
  out.push_back(root);
  return out;
}

std::string metadataScope(std::string_view metadataUrl) {
  auto u = parseUrl(metadataUrl);
  if (!u.ok() || u->host.empty()) return {};
  std::string path = u->escapedPath();
  // The added slash lets a path that ends in "/.well-known" match too. The position found is still
  // within path, so the substr below is valid.
  size_t at = (path + "/").find("/.well-known/");
  if (at != std::string::npos) {
    // What stands before the well-known part is kept: "/t/.well-known/x" gives "/t". In the other
    // branch the last segment goes and its slash stays: "/a/meta.json" gives "/a/".
    path = path.substr(0, at);
  } else {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }
  return schemeAndHost(*u) + path;
}

std::string parentUrl(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok()) return {};
  std::string path = u->escapedPath();
  size_t slash = path.rfind('/');
  // "/a/b" becomes "/a/", while "/a/" stays as it is, so calling this again on its own result
  // climbs no further.
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  if (u->setPath(path)) return {};
  u->rawQuery.clear();
  u->forceQuery = false;
  u->fragment.clear();
  u->rawFragment.clear();
  return u->toString();
}

}  // namespace kivo::protocol::oauth
