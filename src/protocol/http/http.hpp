// kivo's HTTP client: a small composable chain of transports, each turning one request into its
// response; decorators wrap an inner transport to change requests or responses on the way.
//
//   auto base = http::newTransport({.caBundlePem = pem});          // libcurl underneath
//   auto chain = http::decorate(base, [](const Context& ctx, const http::Request& req, http::Transport& next)
//   {
//     http::Request copy = req;
//     copy.headers.set("X-Extra", "1");
//     return next.roundTrip(ctx, copy);
//   });
//   http::Client client(chain);
//   auto resp = client.send(ctx, http::Request{.method = "POST", .url = u, .body = json});
//   char buf[4096];
//   while (auto n = resp->body->read(buf, sizeof buf)) { if (!n.ok() || *n == 0) break; ... }
//
// A response is returned as soon as its headers have arrived; the body is pulled by the consumer, so a
// long event stream is read as it arrives and never held whole. Cancelling the request's Context (or its
// deadline passing) aborts the transfer at once, also while a read is blocked. Redirects are followed by
// Client::send with a per-request policy, never by the transport; the caller's headers (credentials
// among them) never follow a redirect to another origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"

namespace kivo::protocol::http {

// ---- headers --------------------------------------------------------------------------------------

// An ordered multi-map of header fields. Names compare without regard to case; they are stored in
// canonical capitalisation ("content-type" becomes "Content-Type").
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string value);
  // Replaces every value of the name by this one.
  void set(std::string_view name, std::string value);
  void del(std::string_view name);
  // The first value of the name, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Canonical capitalisation of a header name: the first letter and every letter after "-" upper case,
// the rest lower case. Names holding a blank or other non-token byte are returned unchanged.
std::string canonicalName(std::string_view name);

// The media type of a Content-Type value, lower-cased and without parameters; "" when it cannot be
// parsed (empty, or not of the form type/subtype).
std::string mediaType(std::string_view contentType);

// ---- bodies ---------------------------------------------------------------------------------------

// A response body pulled by the consumer.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most n bytes into buf. Blocks until at least one byte has arrived, the body has ended
  // (returns 0) or the transfer failed (returns the error, again on every later read).
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Ends the transfer when it is still running; later reads report the end. Destroying a body closes it.
  virtual Error close() { return {}; }
};

// A body over a fixed text (for tests and decorators that replace a body).
std::unique_ptr<Body> stringBody(std::string text);

// Reads the body to its end, or until `limit` bytes were read (the rest stays unread).
Result<std::string> readAll(Body& body, size_t limit = SIZE_MAX);

// The largest response body kivo holds whole (a unary answer, an Agent Card): 32 MiB, far above any real
// answer, and a bound on the memory an agent or a card site can make kivo take.
inline constexpr size_t kMaxBodyBytes = 32 << 20;

// Reads the body to its end when it is at most `limit` bytes long. A longer body fails, as soon as
// `limit` + 1 bytes have arrived, with "response body larger than 32 MiB" (the limit as given),
// recognisable with is(err, errBodyTooLarge()).
Result<std::string> readAllWithin(Body& body, size_t limit = kMaxBodyBytes);
const Error& errBodyTooLarge();

// A byte count as people read it in a limit: "32 MiB", "64 KiB", "1000 bytes" (MiB and KiB only when
// exact).
std::string byteLimitText(size_t bytes);

// ---- requests and responses ------------------------------------------------------------------------

struct Request;

// Decides whether to follow a redirect to `next`; `via` holds the requests made so far, oldest first.
// Returning errUseLastResponse() stops and hands the redirect response itself to the caller; any other
// error fails the request.
using RedirectPolicy = std::function<Error(const Request& next, const std::vector<Request>& via)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The redirect policy of this request; when empty, the client's.
  RedirectPolicy checkRedirect;
};

struct Response {
  int statusCode = 0;
  std::string status;  // code and reason, as "503 Service Unavailable"
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::unique_ptr<Body> body;  // never null in a successful result
  std::string method;          // of the request that produced this response (after redirects)
  std::string url;             // likewise
};

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string statusText(int code);

// ---- transports -----------------------------------------------------------------------------------

// Sends one request and returns the response once its headers have arrived. Never follows redirects.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> roundTrip(const Context& ctx, const Request& req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

using RoundTripFunc = std::function<Result<Response>(const Context& ctx, const Request& req)>;
// A transport made of a function.
TransportPtr transportFunc(RoundTripFunc fn);

// A decorator: `fn` sees every request and passes it (or a changed copy) to the inner transport.
using DecoratorFunc =
    std::function<Result<Response>(const Context& ctx, const Request& req, Transport& next)>;
TransportPtr decorate(TransportPtr inner, DecoratorFunc fn);

enum class ProxyMode {
  Environment,  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY (upper or lower case); loopback hosts never proxied
  None,
};

// One connection about to be opened, as seen by the socket-open hook.
struct DialTarget {
  std::string host;     // host name of the request URL (without brackets); the proxy's when viaProxy
  std::string port;     // port of the request URL, defaulted by scheme
  std::string address;  // the resolved IP address about to be connected (the socket path for Unix sockets)
  int family = 0;       // AF_INET, AF_INET6 or AF_UNIX
  bool viaProxy = false;
};

// The settings of the libcurl base transport.
struct TransportOptions {
  // PEM certificates that replace the trusted roots; empty keeps the system's roots.
  std::string caBundlePem;
  ProxyMode proxy = ProxyMode::Environment;
  // Chooses the proxy per request ("" for none); when set it replaces `proxy`. An error fails the request.
  std::function<Result<std::string>(const Context& ctx, const Request& req)> proxyFunc;
  // When set, every request is sent to this Unix socket whatever the URL's host and port; no proxy.
  std::string unixSocket;
  // Resolves the request's host for a direct connection; the connection then goes to these addresses
  // only (any other address is refused before a socket is opened). Empty: the system resolver.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)> resolve;
  // Sees every address before a socket connects to it; an error refuses that address (the error is the
  // request's failure when no address could be used).
  std::function<Error(const Context& ctx, const DialTarget& target)> beforeConnect;
  // Connects to one address itself and returns the connected socket, which the transport then uses as
  // it is (TLS and HTTP on top). An error refuses that address like beforeConnect. Empty: the transport
  // connects.
  std::function<Result<FileHandle>(const Context& ctx, const DialTarget& target)> dial;
  // Limit of the response header block, status line included.
  size_t maxResponseHeaderBytes = 1 << 20;
  bool http1Only = false;            // otherwise HTTP/2 is negotiated over TLS
  bool tls12Minimum = false;         // refuse servers that offer nothing newer than TLS 1.1
  bool disableKeepAlive = false;     // every request opens a fresh connection, closed afterwards
  Duration connectTimeout{};         // TCP connect and TLS handshake; zero: libcurl's default
  Duration responseHeaderTimeout{};  // from the start of the request; zero: none
};

// The libcurl base transport. Safe for concurrent use; keeps a few idle connection pools.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> roundTrip(const Context& ctx, const Request& req) override;
  const TransportOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<CurlTransport> newTransport(TransportOptions opts = {});
// The process-wide default transport: system roots, proxies from the environment.
TransportPtr defaultTransport();
// A transport that sends every request to the Unix socket at `path`, never through a proxy.
std::shared_ptr<CurlTransport> unixSocketTransport(std::string path);

// The proxy URL for a request URL under the environment's HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper
// case first, then lower case); "" for a direct connection. A proxy value without a scheme gets "http://".
std::string proxyFromEnvironment(std::string_view url);

// ---- client ---------------------------------------------------------------------------------------

class Client {
 public:
  Client() = default;
  explicit Client(TransportPtr t, Duration timeout = Duration::zero())
      : transport(std::move(t)), timeout(timeout) {}

  TransportPtr transport;        // empty: defaultTransport()
  Duration timeout{};            // whole exchange, body included; zero: none
  RedirectPolicy checkRedirect;  // empty: at most 10 redirects

  // Sends the request, following redirects under the request's (else the client's) policy. A failure
  // is a UrlError naming the method and URL.
  //
  // Whatever the policy says, a redirect to another origin (scheme, host and port) carries none of the
  // request's headers, a redirect from https to http is refused, and a 307 or 308 that would repeat a
  // request other than GET or HEAD (with its body) at another origin is refused; both refusals match
  // errRedirectRefused() and name the target's origin only. Within one origin a 307 or 308 repeats the
  // request with its body and headers. A policy returning errUseLastResponse() still gets the redirect
  // response itself.
  Result<Response> send(const Context& ctx, Request req) const;
  Result<Response> get(const Context& ctx, std::string url, Headers headers = {}) const;
};

// Checks that `url` is an absolute http, https URL with a host (the form a request needs); the error is
// a UrlError with the op "parse" (`parse "url": ...`).
Error validateUrl(std::string_view url);

// Resolves `ref` against `base` (as a Location header is resolved against the request URL).
Result<std::string> resolveUrl(std::string_view base, std::string_view ref);

// ---- errors ---------------------------------------------------------------------------------------

// Conditions of the network layer, recognisable with kivo::is through any wrapping.
const Error& errConnectionRefused();  // "connection refused"
const Error& errConnectionReset();    // "connection reset by peer"
const Error& errBrokenPipe();         // "broken pipe"
const Error& errUnexpectedEOF();      // "unexpected EOF": the peer closed before the message ended
const Error& errTimeout();            // "i/o timeout": a connect or response-header timeout
const Error& errUseLastResponse();    // returned by a redirect policy to stop at the redirect response
const Error& errRedirectRefused();    // "redirect refused": https to http, or a 307/308 repeat elsewhere

// A failure of the network layer (connect, TLS, resolve, send, receive). Its message is libcurl's
// description with the operating system's reason; `cause` is one of the conditions above when known.
class NetError final : public ErrorNode {
 public:
  NetError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override;
  const Error& cause() const { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// A failed request, naming its method and URL: `Post "https://host/path": <cause>`.
class UrlError final : public ErrorNode {
 public:
  UrlError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_;
  std::string url_;
  Error cause_;
};

// A UrlError for a method ("POST" gives the op "Post").
Error urlError(std::string_view method, std::string url, Error cause);

// `err` with the URL of any UrlError in it cut at its first "?" (so a query string never reaches a
// message). Other errors are returned unchanged.
Error stripUrlQuery(const Error& err);

}  // namespace kivo::protocol::http
