/*
 * Parses, prints and resolves URLs, and handles query strings and header names. Parsing cuts off
 * the fragment, then the scheme, the query and the authority, and decodes the rest as the path;
 * the order decides which delimiters still have a meaning. Escaping and unescaping share a Mode
 * that tells which bytes may stand bare in a component. A Url holds the decoded path and fragment
 * next to their original spelling, which is printed as long as it still decodes to the same text.
 */
#include "base/url.hpp"

#include <arpa/inet.h>

#include "base/strings.hpp"

namespace kivo {

namespace {

// The URL component a text belongs to: it decides which bytes stay bare in shouldEscape and which
// escapes unescape accepts.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// c must have passed isHex; any other byte falls into the last branch and gives a meaningless
// number.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Whether c has to be written as %XX in this component. Letters and digits never are; bytes that
// no rule below names, such as a space, '%' or non-ASCII, are.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, ":" of the port, "[" "]" of IPv6 literals; "<" ">" '"' because hosts cannot
    // %-encode ASCII, so escaping them would only make the URL unparseable.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Delimiters are escaped where they would end or split the component: in a path '?' would
      // start the query, while a single segment must also protect '/', ';' and ','.
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// '%' is escaped too, so running this on encoded text encodes it twice: "%41" becomes "%2541". In
// a query a space becomes '+' and a real '+' becomes %2B, which keeps the two apart.
std::string escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error::msg("invalid URL escape " + quote(s)); }

// Works in two passes: the first rejects bad escapes and, for hosts and zones, bare bytes that are
// not allowed, so the second can decode without checks.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      std::string_view seq = s.substr(i, 3);
      // A host may %-encode only non-ASCII bytes, apart from the "%25" that starts an IPv6 zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && seq != "%25") return escapeError(seq);
      // A zone may escape '%', a space and the bytes a host could hold bare: "%2D" passes, "%2F"
      // does not.
      if (mode == Mode::Zone) {
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) return escapeError(seq);
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
      return Error::msg("invalid character " + quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is already a valid encoding in this mode (so it may be kept as written).
bool validEncoded(std::string_view s, Mode mode) {
  // '%' passes unchecked, as both callers run unescape afterwards and that checks the digits.
  // Brackets pass although escape would encode them, so that "/a[1]" is printed as it was written.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts "", ":" and ":" followed by digits; the size of the number is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Runs on the encoded text, hence '%' is allowed; '@' is too, because the authority is split at
// its last '@'.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the decoded host with brackets and port still attached; splitHostPort takes them apart
// later.
Result<std::string> parseHost(std::string_view host) {
  if (startsWith(host, "[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::msg("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Error::msg("invalid port " + quote(colonPort) + " after host");
    // The zone is decoded under its own rules: "[fe80::1%25en0]:80" splits into "[fe80::1",
    // "%25en0" and "]:80" and comes back as "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Error::msg("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, Url& u) {
  // The last '@' ends the user information, so "a@b@host" has the user "a@b".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::msg("net/url: invalid userinfo");
  // Split at the first ':', so a password may contain more of them. "u:" sets hasPassword with an
  // empty password, which keeps the colon when the URL is printed.
  auto [name, password, hasPassword] = cut(userinfo, ":");
  auto user = unescape(name, Mode::UserPassword);
  if (!user) return user.error();
  u.user = *user;
  u.hasUser = true;
  if (hasPassword) {
    auto pass = unescape(password, Mode::UserPassword);
    if (!pass) return pass.error();
    u.password = *pass;
    u.hasPassword = true;
  }
  return {};
}

// Splits off a leading scheme ("http:"); a text that does not start like a scheme has none.
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    // A host name before a colon counts as a scheme too: "localhost:8080" gives the scheme
    // "localhost" and the rest "8080", which parseNoFragment stores as opaque.
    if (c == ':') {
      if (i == 0) return Error::msg("missing protocol scheme");
      scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

// On failure u may be partly filled, so the caller must drop it, as parseUrl does.
Error parseNoFragment(std::string_view raw, Url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) return Error::msg("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (Error e = getScheme(raw, u.scheme, rest)) return e;
  // A single '?' at the very end means an empty query; forceQuery remembers it so that printing
  // gives it back.
  if (endsWith(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else {
    auto [before, query, found] = cut(rest, "?");
    rest = before;
    u.rawQuery = std::string(query);
  }
  if (!startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:someone@example.com").
      u.opaque = std::string(rest);
      return {};
    }
    // Keeps "cache_object:foo/bar" from passing as a relative path.
    if (contains(cut(rest, "/").before, ":")) return Error::msg("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !startsWith(rest, "///")) && startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error e = parseAuthority(authority, u)) return e;
  } else if (!u.scheme.empty() && startsWith(rest, "/")) {
    u.omitHost = true;
  }
  return u.setPath(rest);
}

Error setFragment(Url& u, std::string_view encoded) {
  auto frag = unescape(encoded, Mode::Fragment);
  if (!frag) return frag.error();
  u.fragment = *frag;
  u.rawFragment = escape(u.fragment, Mode::Fragment) == encoded ? std::string() : std::string(encoded);
  return {};
}

// Merges a reference path with the base path and removes "." and ".." segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c".
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst starts with a slash of its own. For "/a/b/../c" it grows through "//a" to "//a/b", drops
  // back to "//a" and ends as "//a/c"; the doubled slash is removed at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    auto piece = cut(remaining, "/");
    elem = piece.before;
    remaining = piece.after;
    found = piece.found;
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to go up to, so ".." stays at the root: "/../c" gives "/c".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment stands for a directory, so "/a/." ends as "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string userinfoText(const Url& u, bool redact) {
  std::string s = escape(u.user, Mode::UserPassword);
  if (u.hasPassword) s += ":" + (redact ? std::string("xxxxx") : escape(u.password, Mode::UserPassword));
  return s;
}

// Joins the parts in URL order, with opaque taking the place of authority and path. redact masks
// the password but still prints the user name.
std::string format(const Url& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) {
    buf += u.scheme;
    buf += ':';
  }
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!(u.omitHost && u.host.empty() && !u.hasUser)) {
        if (!u.host.empty() || !u.path.empty() || u.hasUser) buf += "//";
        if (u.hasUser) buf += userinfoText(u, redact) + "@";
        if (!u.host.empty()) buf += escape(u.host, Mode::Host);
      }
    }
    std::string path = u.escapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf += '/';
    // A first segment with a colon would read as a scheme: "./" keeps it a path.
    if (buf.empty() && contains(cut(path, "/").before, ":")) buf += "./";
    buf += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) buf += "?" + u.rawQuery;
  if (!u.fragment.empty()) buf += "#" + u.escapedFragment();
  return buf;
}

}  // namespace

// Splits at the last ':' if digits or nothing follow it, then strips brackets: "[::1]:80" gives
// "::1" and "80". In "[::1]" the last colon is followed by "1]", so no port is split off. An IPv6
// address needs its brackets, or its last group may be taken for the port.
HostPort splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Expects a bare host as hostname() returns it, without port or brackets. No name is looked up:
// "localhost" and names ending in ".localhost" match by text, and other hosts must be IPv4 or IPv6
// literals.
bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  if (host.size() > 10 && equalFold(host.substr(host.size() - 10), ".localhost")) return true;
  std::string text(host);
  in_addr v4{};
  // The address is in network byte order; after ntohl its top byte is the first octet, so any
  // address starting with 127 counts.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In an IPv4-mapped address, byte 12 is the first IPv4 octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string Url::hostname() const { return splitHostPort(host).host; }
std::string Url::port() const { return splitHostPort(host).port; }

// rawPath is a hint, returned if it still decodes to path, so code that changes path alone gets a
// fresh encoding. For "/a%2Fb" path is "/a/b", and rawPath is what preserves the escaped slash.
std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p.ok() && *p == path) return rawPath;
  }
  // escape would turn it into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

// Gives path and query without the fragment, and "/" for an empty path: a URL with just a host and
// the query "x=1" gives "/?x=1".
std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (startsWith(result, "//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::string Url::toString() const { return format(*this, false); }
std::string Url::redacted() const { return format(*this, true); }

// Sets path and rawPath together; on a bad escape both keep their old values. rawPath stays empty
// when escaping path gives back the input.
Error Url::setPath(std::string_view encoded) {
  auto p = unescape(encoded, Mode::Path);
  if (!p) return p.error();
  path = *p;
  rawPath = escape(path, Mode::Path) == encoded ? std::string() : std::string(encoded);
  return {};
}

Result<Url> parseUrl(std::string_view text) {
  // The fragment is cut first, so a '?' behind the '#' is not taken for a query.
  auto [main, frag, hasFrag] = cut(text, "#");
  Url u;
  if (Error e = parseNoFragment(main, u)) return Error::msg("parse " + quote(main) + ": " + e.message());
  // An empty fragment counts as none, so a trailing '#' is not printed again.
  if (frag.empty()) return u;
  if (Error e = setFragment(u, frag)) return Error::msg("parse " + quote(text) + ": " + e.message());
  return u;
}

// Fills in from base what ref leaves out. With the base "/a/b?q", "c" gives "/a/c", "?x" gives
// "/a/b?x" and an empty reference gives the base again.
Url resolveReference(const Url& base, const Url& ref) {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme or authority takes no path or query from the base; its dot
  // segments are still removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    (void)url.setPath(resolvePath(ref.escapedPath(), ""));
    return url;
  }
  auto clearAuthority = [](Url& u) {
    u.user.clear();
    u.password.clear();
    u.hasUser = u.hasPassword = false;
    u.host.clear();
    u.path.clear();
    u.rawPath.clear();
  };
  if (!ref.opaque.empty()) {
    clearAuthority(url);
    return url;
  }
  // A reference with neither path nor query, such as "#top", stays on the same document and so
  // takes over the base's query.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.rawFragment = base.rawFragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    clearAuthority(url);
    return url;
  }
  url.host = base.host;
  url.user = base.user;
  url.password = base.password;
  url.hasUser = base.hasUser;
  url.hasPassword = base.hasPassword;
  (void)url.setPath(resolvePath(base.escapedPath(), ref.escapedPath()));
  return url;
}

// Escapes '/' as well, so the result is one segment: "a/b" becomes "a%2Fb".
std::string pathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

// Gives the first value; an absent key and an empty first value both come back as "".
std::string QueryValues::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string QueryValues::encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string k = queryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += k + "=" + queryEscape(v);
    }
  }
  return out;
}

namespace {

// Adds the pairs it can read to out and goes on after a bad one, so out is filled even when an
// error is returned. A decoding error is recorded if there was none before, while a semicolon
// error replaces an earlier one.
Error parseQueryInto(std::string_view query, QueryValues& out) {
  Error err;
  while (!query.empty()) {
    auto piece = cut(query, "&");
    std::string_view pair = piece.before;
    query = piece.after;
    if (contains(pair, ";")) {
      err = Error::msg("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Split at the first '=', so "a=b=c" has the value "b=c" and a lone "a" has an empty one.
    auto kv = cut(pair, "=");
    auto key = queryUnescape(kv.before);
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    auto value = queryUnescape(kv.after);
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    out.add(*key, *value);
  }
  return err;
}

bool validHeaderFieldByte(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// One bad pair fails the whole query, and the pairs already read are dropped; parseQueryLenient
// keeps them and ignores the error.
Result<QueryValues> parseQuery(std::string_view rawQuery) {
  QueryValues v;
  if (Error e = parseQueryInto(rawQuery, v)) return e;
  return v;
}

QueryValues parseQueryLenient(std::string_view rawQuery) {
  QueryValues v;
  (void)parseQueryInto(rawQuery, v);
  return v;
}

// Raises the first letter and those after '-', and lowers the others: "content-TYPE" becomes
// "Content-Type". A name with a byte that validHeaderFieldByte refuses, such as a space, comes
// back unchanged.
std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!validHeaderFieldByte(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

}  // namespace kivo
