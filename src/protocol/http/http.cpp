// Headers, bodies, the client with its redirect loop, errors.
#include "protocol/http/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/http/internal.hpp"

namespace kivo::protocol::http {

namespace {

using kivo::equalFold;
using kivo::toLower;
using kivo::trim;

// Token characters of a media type: letters, digits and the listed punctuation. The cast is needed
// because std::isalnum is undefined for negative char values. The '\0' test is needed because
// std::strchr also finds the string's terminator and would accept a NUL byte.
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// ---- headers --------------------------------------------------------------------------------------

std::string canonicalName(std::string_view name) {
  return canonicalHeaderKey(name);
}

void Headers::add(std::string_view name, std::string value) {
  entries_.emplace_back(canonicalName(name), std::move(value));
}

// Removes every field of that name before appending, so exactly one remains and it moves to the
// end of the order, even when the name was already present.
void Headers::set(std::string_view name, std::string value) {
  del(name);
  add(name, std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

// Returns a copy. An absent field and one with an empty value both give "", so use has() where the
// difference matters.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (equalFold(k, name)) return v;
  return {};
}

// Keeps the order in which the fields were added; empty when the name is absent.
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalFold(e.first, name); });
}

// Cuts at the first ';', trims, then checks the rest, so "Text/HTML; charset=utf-8" gives
// "text/html". Without a ';', find returns npos and substr takes the whole value.
std::string mediaType(std::string_view contentType) {
  std::string_view v = contentType.substr(0, contentType.find(';'));
  v = trim(v);
  size_t slash = v.find('/');
  // Both sides of the slash must be non-empty: "/html" has the slash at 0, and "text/" has it at
  // the last position.
  if (v.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return {};
  for (char c : v)
    if (c != '/' && !isTokenChar(c)) return {};
  // The loop above lets every '/' pass, so a value such as "a/b/c" is turned down only here.
  if (v.find('/', slash + 1) != std::string_view::npos) return {};
  return toLower(v);
}

// ---- bodies ---------------------------------------------------------------------------------------

namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // pos_ never exceeds s_.size(), so the subtraction cannot wrap. Once the text is used up k is
    // 0, which is how a body reports its end.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Keeps a context's cancel function alive until the body is done (the client's overall timeout).
class TimedBody final : public Body {
 public:
  TimedBody(std::unique_ptr<Body> inner, CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override {
    // The inner body goes first, while its context is still live; cancelling first would abort a
    // transfer that is about to be closed anyway.
    inner_.reset();
    if (cancel_) cancel_();
  }
  Result<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Error close() override {
    Error e = inner_->close();
    if (cancel_) cancel_();
    // Cleared so that the destructor, or a second close(), does not cancel again.
    cancel_ = nullptr;
    return e;
  }

 private:
  std::unique_ptr<Body> inner_;
  CancelFunc cancel_;
};

}  // namespace

std::unique_ptr<Body> stringBody(std::string text) {
  return std::make_unique<StringBody>(std::move(text));
}

// Reaching the limit is not an error, and the caller cannot tell it from a body of exactly that
// length. On a read error the text gathered so far is dropped. A limit of 0 returns "" without
// touching the body.
Result<std::string> readAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than the limit still allows: with a limit of 20000 and a full first read
    // of 16384 bytes, the second read asks for at most 3616.
    auto n = body.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- status texts ---------------------------------------------------------------------------------

std::string statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      // A code without a case, such as 299, gives an empty text rather than an error.
      return {};
  }
}

// ---- transport helpers ----------------------------------------------------------------------------

namespace {

class FuncTransport final : public Transport {
 public:
  explicit FuncTransport(RoundTripFunc fn) : fn_(std::move(fn)) {}
  Result<Response> roundTrip(const Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  RoundTripFunc fn_;
};

class DecoratedTransport final : public Transport {
 public:
  DecoratedTransport(TransportPtr inner, DecoratorFunc fn) : inner_(std::move(inner)), fn_(std::move(fn)) {}
  // fn_ decides whether the inner transport is called at all, and how often; its result is
  // returned as it is.
  Result<Response> roundTrip(const Context& ctx, const Request& req) override {
    return fn_(ctx, req, *inner_);
  }

 private:
  TransportPtr inner_;
  DecoratorFunc fn_;
};

}  // namespace

TransportPtr transportFunc(RoundTripFunc fn) {
  return std::make_shared<FuncTransport>(std::move(fn));
}

TransportPtr decorate(TransportPtr inner, DecoratorFunc fn) {
  // DecoratedTransport dereferences its inner transport without a check, so null is replaced here
  // and stands for the default transport.
  if (!inner) inner = defaultTransport();
  return std::make_shared<DecoratedTransport>(std::move(inner), std::move(fn));
}

// ---- client ---------------------------------------------------------------------------------------

Error validateUrl(std::string_view url) {
  // The failure is already a UrlError with the op "parse", so Client::send passes it on without
  // wrapping it a second time.
  if (Error e = detail::curlValidate(url)) return makeError<UrlError>("parse", std::string(url), e);
  return {};
}

Result<std::string> resolveUrl(std::string_view base, std::string_view ref) {
  return detail::curlResolve(base, ref);
}

namespace {

Error defaultRedirectPolicy(const Request&, const std::vector<Request>& via) {
  // `via` already holds the request just answered, so it has size 1 at the first redirect. At the
  // tenth it has size 10, and the chain stops after ten requests were sent.
  if (via.size() >= 10) return Error::msg("stopped after 10 redirects");
  return {};
}

bool isRedirect(int code) {
  // Other 3xx codes, such as 300 and 304, go back to the caller as ordinary responses.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// True when `dst` is `src` or one of its subdomains: credentials may follow the redirect.
bool sameOrSubdomain(const std::string& src, const std::string& dst) {
  std::string s = toLower(src), d = toLower(dst);
  if (s == d) return true;
  // The character before the matching suffix must be a dot. For "example.com", "api.example.com"
  // matches with '.' at index 15 - 11 - 1 = 3, while "notexample.com" has 't' at index 2 and
  // fails.
  return d.size() > s.size() && d.compare(d.size() - s.size(), s.size(), s) == 0 &&
         d[d.size() - s.size() - 1] == '.';
}

std::string hostOf(const std::string& url) {
  auto p = detail::splitUrl(url);
  return p ? p->host : std::string();
}

// The request for following `resp` (a redirect of `req`) to `location`.
Request redirectRequest(const Request& req, int code, std::string location, const std::string& firstHost) {
  Request next = req;
  next.url = std::move(location);
  // 307 and 308 repeat the method and body; the other redirect codes turn into a GET without a
  // body, except that HEAD stays HEAD.
  bool keepBody = code == 307 || code == 308;
  if (!keepBody) {
    if (req.method != "GET" && req.method != "HEAD") next.method = "GET";
    next.body.clear();
    // These two fields describe the body just cleared and would be wrong on the new request.
    next.headers.del("Content-Type");
    next.headers.del("Content-Length");
  }
  if (!sameOrSubdomain(firstHost, hostOf(next.url))) {
    for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
      next.headers.del(h);
    }
  }
  return next;
}

}  // namespace

// Each turn of the loop sends one request and either returns its response or replaces `req` by the
// redirect's target. One context, and so one timeout, covers the whole chain. The timeout's cancel
// function is called by `fail` on an error, or handed to the returned body on success.
Result<Response> Client::send(const Context& parent, Request req) const {
  TransportPtr t = transport ? transport : defaultTransport();
  Context ctx = parent;
  CancelFunc cancel;
  if (timeout > Duration::zero()) std::tie(ctx, cancel) = withTimeout(parent, timeout);
  auto fail = [&](const Request& r, Error e) -> Result<Response> {
    if (cancel) cancel();
    // An error that is itself a UrlError already names its operation and URL; wrapping it would
    // name them twice.
    if (dynamic_cast<const UrlError*>(e.node())) return e;
    return urlError(r.method, r.url, std::move(e));
  };
  if (Error e = validateUrl(req.url)) return fail(req, e);

  const std::string firstHost = hostOf(req.url);
  std::vector<Request> via;
  for (;;) {
    auto resp = t->roundTrip(ctx, req);
    if (!resp) return fail(req, resp.error());
    std::string location = resp->headers.get("Location");
    // A redirect code without a Location header has nowhere to lead, so it is returned as a normal
    // response.
    if (!isRedirect(resp->statusCode) || location.empty()) {
      // The body is read after send() has returned, so the timeout must stay in force until then;
      // TimedBody cancels it when the body is closed or destroyed.
      if (cancel) resp->body = std::make_unique<TimedBody>(std::move(resp->body), cancel);
      return resp;
    }
    auto target = resolveUrl(req.url, location);
    if (!target) {
      resp->body.reset();
      return fail(req, Error::msg("failed to parse Location header " + quote(location) + ": " +
                                  target.error().message()));
    }
    Request next = redirectRequest(req, resp->statusCode, target.take(), firstHost);
    // `next` has to be built before this move empties `req`, which is filled again only at the end
    // of the turn.
    via.push_back(std::move(req));
    // The first request's policy governs the whole chain, then the client's. The last operand is a
    // temporary, so the expression yields a copy, which the reference keeps alive for this turn.
    const RedirectPolicy& policy = via.front().checkRedirect ? via.front().checkRedirect
                                   : checkRedirect           ? checkRedirect
                                                             : RedirectPolicy();
    Error verdict = policy ? policy(next, via) : defaultRedirectPolicy(next, via);
    // Tested before the body is released below, because the caller receives this response with its
    // body still readable.
    if (verdict && is(verdict, errUseLastResponse())) {
      if (cancel) resp->body = std::make_unique<TimedBody>(std::move(resp->body), cancel);
      return resp;
    }
    // Ends the redirect's own body unread before the next request goes out.
    resp->body.reset();
    if (verdict) return fail(next, verdict);
    if (Error e = validateUrl(next.url)) return fail(next, e);
    req = std::move(next);
  }
}

Result<Response> Client::get(const Context& ctx, std::string url, Headers headers) const {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(ctx, std::move(req));
}

// ---- errors ---------------------------------------------------------------------------------------

const Error& errConnectionRefused() {
  // Built on first use, which C++ makes thread-safe for a local static; every call returns the
  // same object. The other conditions below work the same way.
  static const Error e = sentinel("connection refused");
  return e;
}
const Error& errConnectionReset() {
  static const Error e = sentinel("connection reset by peer");
  return e;
}
const Error& errBrokenPipe() {
  static const Error e = sentinel("broken pipe");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error e = sentinel("unexpected EOF");
  return e;
}
const Error& errTimeout() {
  static const Error e = sentinel("i/o timeout");
  return e;
}
const Error& errUseLastResponse() {
  static const Error e = sentinel("use last response");
  return e;
}

std::string NetError::message() const {
  return text_;
}

std::vector<Error> NetError::unwrap() const {
  // An empty cause yields an empty list, so code walking the chain does not meet an empty Error.
  if (cause_) return {cause_};
  return {};
}

std::string UrlError::message() const {
  return op_ + " " + quote(url_) + ": " + cause_.message();
}

Error urlError(std::string_view method, std::string url, Error cause) {
  std::string op = toLower(method);
  // Lower-cased first, then the first letter raised: "POST" becomes "post", then "Post". An empty
  // method has no first letter and stays empty.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return makeError<UrlError>(std::move(op), std::move(url), std::move(cause));
}

Error stripUrlQuery(const Error& err) {
  const UrlError* ue = as<UrlError>(err);
  if (!ue) return err;
  size_t q = ue->url().find('?');
  if (q == std::string::npos) return err;
  std::string stripped = ue->url().substr(0, q);
  // When err is itself the UrlError it is rebuilt with the same op and cause, so its type is kept.
  if (err.node() == ue) return makeError<UrlError>(ue->op(), stripped, ue->cause());
  // Here the UrlError sits deeper, under text that already contains its message, so the URL is cut
  // in the finished text and err is passed on as the cause.
  std::string text = err.message();
  for (size_t at = 0; (at = text.find(ue->url(), at)) != std::string::npos; at += stripped.size()) {
    text.replace(at, ue->url().size(), stripped);
  }
  return withCause(std::move(text), err);
}

}  // namespace kivo::protocol::http
