// Credential helpers: external programs that, given the URL of an agent, answer the HTTP headers to
// send to it (as a rule "Authorization"). kivo starts a helper with the command word "get", writes
// {"uri": URL} on its standard input and reads {"headers": {name: [values]}, "expires": RFC 3339} from
// its standard output.
//
// Users name helpers with the repeatable --credential-helper "[scope=]path" or, in configuration files,
// as a list of {scope, command} entries. A scope limits a helper to one host ("api.example.com") or to
// a domain and its subdomains ("*.example.com"); for each URL the most specific helper runs.
//
//   Flag flag;                                  // behind --credential-helper
//   auto source = std::make_shared<Source>(flag.helpers());
//   client::withCallInterceptors({std::make_shared<Interceptor>(source)});
//
// Header values are secrets: no message or log line of this library ever holds one; messages name the
// helper by its Spec and the URL in redacted form.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "clicfg/clicfg.hpp"
#include "command/command.hpp"
#include "protocol/client/client.hpp"

namespace kivo::credhelper {

// Header name -> values, as a helper answers them (names as the helper wrote them).
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// What a helper answered.
struct Response {
  HeaderMap headers;
  std::string expires;  // RFC 3339; empty: the headers may be reused for the rest of the process

  // True when expires is set and either can't be read or is not later than now.
  bool expired() const;
};

// Bounds on what a helper run may produce. Output beyond the limit of standard output fails the run;
// standard error beyond its limit is dropped (the run goes on).
inline constexpr size_t kMaxResponseBytes = 1 << 20;
inline constexpr size_t kMaxStderrBytes = 16 << 10;

// One configured helper; a plain value.
struct Helper {
  std::string spec;                  // as the user wrote it; names the helper in every message
  std::string scope;                 // lower case: empty (every host), a host, or "*." + domain
  std::vector<std::string> command;  // the program's path, then fixed arguments

  // Runs the program with its arguments and "get", the request on standard input, bound to ctx (the
  // process group is killed when ctx ends). Takes no lock and caches nothing.
  Result<Response> get(const Context& ctx, const std::string& url) const;
};

// Reads and checks a helper's standard output: one JSON object (nested at most 16 levels) whose
// "headers" are names (HTTP header names) to lists of texts without line breaks or NUL, and whose
// "expires", when set, is RFC 3339. Failures read "invalid response: ...", "invalid expires: ...",
// "empty header name", "invalid header name %q" or "header %q has a value with a line break or NUL";
// none quotes a header value.
Result<Response> readResponse(std::string_view out);

// The option form "[scope=]path".
Result<Helper> parse(std::string_view text);

// The configuration form of one helper.
struct Entry {
  std::string scope;
  std::vector<std::string> command;

  Result<Helper> helper() const;
};

// The helper for the URL's host: an exact host scope beats every domain scope, a longer domain beats a
// shorter one, any matching scope beats an unscoped helper; among equals the later one wins. None when
// the URL has no host or no helper matches.
std::optional<Helper> select(const std::vector<Helper>& helpers, std::string_view url);

// The value behind --credential-helper: an ordered list of helpers, filled by the command line (each
// occurrence appends) and by configuration (a text or a list of {scope, command} entries replaces the
// list). Every change is all or nothing.
class Flag final : public command::Value, public command::SliceValue, public clicfg::ConfigValue {
 public:
  Error set(std::string_view text) override { return append(text); }
  std::string string() const override;
  std::string type() const override { return "helper"; }

  Error append(std::string_view text) override;
  Error replace(const std::vector<std::string>& items) override;
  std::vector<std::string> getSlice() const override;

  Error setConfig(const clicfg::Value& value) override;

  const std::vector<Helper>& helpers() const { return helpers_; }

 private:
  std::vector<Helper> helpers_;
};

// The helper chosen for a URL and its answer.
struct Credentials {
  Helper helper;
  Response response;
};

// The per-process provider of helper headers, with an in-memory cache per exact URL text. One lock
// guards the cache and serialises helper runs, so a second call for a URL waits for the first and
// then finds its answer.
class Source {
 public:
  explicit Source(std::vector<Helper> helpers) : helpers_(std::move(helpers)) {}

  // The headers for url: none when no helper covers it (nothing runs); the cached answer while it
  // has not expired; else the chosen helper's fresh answer. Failures read "getting credentials for
  // <redacted url>: <cause>" and are not cached.
  Result<std::optional<Credentials>> headers(const Context& ctx, const std::string& url);

  const std::vector<Helper>& helpers() const { return helpers_; }

  // Diagnostic log, called (with the lock held) before each helper run; optional.
  std::function<void(const std::string&)> logf;

 private:
  std::vector<Helper> helpers_;
  std::mutex mu_;
  std::map<std::string, Response> cache_;
};

// Puts helper headers on agent calls. Headers the call already carries (given by the user, or set by
// an earlier step) win: a helper header is added only under a name the call has no value for.
class Interceptor final : public protocol::client::CallInterceptor {
 public:
  explicit Interceptor(std::shared_ptr<Source> source) : source_(std::move(source)) {}

  protocol::client::BeforeOutcome before(const Context& ctx, protocol::client::Request& req) override;
  Error after(const Context&, protocol::client::Response&) override { return {}; }

  // Called with the headers actually added to a call, when at least one was.
  std::function<void(const HeaderMap&)> onApply;

 private:
  std::shared_ptr<Source> source_;
};

}  // namespace kivo::credhelper
