// URLs parsed, printed and resolved after RFC 3986: a URL read from a user, a card or a server and
// printed again comes back byte for byte (an encoded path, fragment or query is kept as it was written
// whenever it is a valid encoding of the decoded text), which is how the rest of the A2A tooling
// reads and writes them. A relative reference is resolved as RFC 3986 section 5.2 says.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace kivo {

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // the rest of "mailto:x" (a scheme followed by a path without "/")
  std::string user;    // decoded user name
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // "example.com", "example.com:8080", "[::1]:80" (decoded)
  std::string path;  // decoded
  std::string rawPath;  // the encoded path when it differs from the default encoding of `path`
  bool omitHost = false;     // "file:/x": a scheme and a rooted path without "//"
  bool forceQuery = false;   // a "?" with an empty query
  std::string rawQuery;      // encoded, without "?"
  std::string fragment;      // decoded, without "#"
  std::string rawFragment;   // the encoded fragment when it differs from the default encoding

  // The host without port or IPv6 brackets, and the port ("" when none).
  std::string hostname() const;
  std::string port() const;
  bool isAbs() const { return !scheme.empty(); }
  // The encoded path and fragment.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The path and query for a request line: "/a/b?x=1" ("/" for an empty path).
  std::string requestUri() const;
  std::string toString() const;
  // toString with the password replaced by "xxxxx".
  std::string redacted() const;
  // Replaces path and rawPath from an encoded path.
  Error setPath(std::string_view encoded);
};

// Parses an absolute URL or a reference. Errors name the text and the fault:
// `parse "http://[::1": missing ']' in host`, `parse ":x": missing protocol scheme`.
Result<Url> parseUrl(std::string_view text);

// The target of `ref` seen from `base` (RFC 3986 section 5.2, dot segments removed).
Url resolveReference(const Url& base, const Url& ref);

// Escapes one path segment ("/" and "?" escaped; space as %20).
std::string pathEscape(std::string_view s);
// Escapes a query name or value (space as "+").
std::string queryEscape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);
// Also turns "+" into a space.
Result<std::string> queryUnescape(std::string_view s);

// Decoded query parameters: names in sorted order, values in their order of appearance.
class QueryValues {
 public:
  // The first value of `key`, or "".
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) > 0; }
  void set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
  void add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }
  void del(const std::string& key) { values_.erase(key); }
  const std::map<std::string, std::vector<std::string>>& all() const { return values_; }
  bool empty() const { return values_.empty(); }
  // "a=1&b=x+y", sorted by name.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses "a=1&b=2". The first malformed pair gives the error (the other pairs are still read by
// parseQueryLenient); ";" is refused as a separator.
Result<QueryValues> parseQuery(std::string_view rawQuery);
QueryValues parseQueryLenient(std::string_view rawQuery);

// A host and port split apart: "example.com:8080" gives {"example.com", "8080"}, "[::1]:80" gives
// {"::1", "80"}. The port is the digits after the last colon ("" when there are none); IPv6 brackets are
// removed. A bare IPv6 address is not split reliably: take it whole when it parses as an address.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort splitHostPort(std::string_view hostPort);

// Whether a host name (without brackets or port) always means this machine: "localhost" and names
// ending in ".localhost" (RFC 6761 section 6.3; any letter case), IPv4 127.0.0.0/8, IPv6 ::1, and
// 127.0.0.0/8 in IPv4-mapped IPv6 form (::ffff:127.0.0.1).
bool isLoopbackHost(std::string_view host);

// "content-type" -> "Content-Type"; returned unchanged when it holds a byte not allowed in a header
// name (for example a space).
std::string canonicalHeaderKey(std::string_view name);

}  // namespace kivo
