// The libcurl base transport.
//
// Each request runs on its own easy handle inside a multi handle taken from a small pool (the multi
// handle keeps the connection cache, so returning it to the pool keeps connections for reuse). Nothing
// runs in the background: roundTrip drives the multi handle until the response headers have arrived,
// and each Body::read drives it again until some body bytes are there. The write callback pauses the
// transfer once a bounded amount is buffered, so a stream is never read far ahead of its consumer.
// Cancellation: a callback registered on the Context sets a flag and wakes curl_multi_poll with
// curl_multi_wakeup; the driving loop then aborts the transfer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/strings.hpp"
#include "protocol/http/http.hpp"
#include "protocol/http/internal.hpp"

namespace kivo::protocol::http {

using detail::splitUrl;
using detail::UrlParts;

namespace {

// The limit is tested before a chunk is appended, so the buffer can end up past it by part of one
// chunk.
constexpr size_t kMaxBuffered = 64 * 1024;  // body bytes held before the transfer is paused
// Bounds the idle handles kept for reuse, not the requests in flight; a handle returned to a full
// pool is closed along with its connections.
constexpr size_t kMaxIdleMultis = 4;
// Longest single wait in drive. A cancel ends the wait early through curl_multi_wakeup, and a
// nearer response header deadline shortens it.
constexpr long kPollMillis = 1000;

}  // namespace

void detail::globalInit() {
  // libcurl's global setup has to come before its other calls, so the constructor and both URL
  // helpers go through here. The result is not kept: when the library cannot be loaded, the init
  // functions called next return null and their callers report curlLoadError.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Wakes the driving loop from a cancel callback on another thread. The mutex keeps the multi handle
// alive while a wake-up is in progress.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // Atomic because drive reads it without taking the mutex. Once set it stays set.
  std::atomic<bool> canceled{false};

  void fire() {
    std::lock_guard lk(mu);
    // The flag is set before the wake-up, so the loop finds it when the poll returns. A wake-up
    // sent while no poll is running makes the next poll return at once, so a cancel between the
    // check and the poll is not lost.
    canceled = true;
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    // Taking the mutex waits out a fire() in progress. After this returns, a late cancel can no
    // longer touch the multi handle, which may by then serve another request or be closed.
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// The port is returned in network byte order, so the caller applies ntohs. Families without a port
// give 0.
uint16_t portOf(const sockaddr* sa, int family) {
  if (family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
  if (family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
  return 0;
}

// An address text in inet_ntop's form, so that two spellings of one address compare equal.
std::string canonicalAddress(const std::string& text) {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves IPv4 and IPv6.
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  // Text that parses as neither family is kept unchanged.
  return text;
}

// Gives the same inet_ntop form as canonicalAddress, which lets onOpenSocket compare the two as
// strings. A Unix socket gives its path, and an unknown family an empty string.
std::string addressText(const sockaddr* sa, int family) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  } else if (family == AF_UNIX) {
    return reinterpret_cast<const sockaddr_un*>(sa)->sun_path;
  }
  return buf;
}

}  // namespace

// Held by shared_ptr from the transport and from each Transfer, so a response body can still be
// read, and its multi handle returned, after the CurlTransport itself is gone.
struct CurlTransport::Impl {
  TransportOptions opts;
  // Guards `idle`. The options need no lock because they are set once, in the constructor.
  std::mutex poolMu;
  std::vector<CURLM*> idle;

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* takeMulti() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its cached connections are the least likely
        // to have timed out.
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void giveBack(CURLM* m) {
    if (!m) return;
    // Without keep-alive there are no connections worth keeping, so the handle is closed rather
    // than pooled.
    if (!opts.disableKeepAlive) {
      std::lock_guard lk(poolMu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {

// One request in flight, shared by roundTrip and the response body.
struct Transfer {
  std::shared_ptr<CurlTransport::Impl> owner;
  Context ctx = Context::background();
  std::string method, url;
  UrlParts target;
  bool viaProxy = false;
  // A copy owned by the transfer: libcurl is given a pointer to these bytes and may still be
  // sending them after roundTrip has returned.
  std::string body;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  // Zero means that no cancel callback is registered.
  uint64_t cancelId = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set at construction, so the response header timeout also counts the time spent in the resolve
  // option, connecting and sending.
  Clock::time_point started = Clock::now();

  // Response head.
  int status = 0;
  std::string reason, proto;
  Headers headers;
  bool headersDone = false;
  size_t headerBytes = 0;
  bool headerLimitHit = false;

  // Body bytes not yet handed out.
  std::string buf;
  // Start of the unread bytes in buf. It never passes buf.size(), which keeps buffered() from
  // wrapping around.
  size_t bufPos = 0;
  // Set when onWrite refuses a chunk and cleared by drive once the buffer is empty.
  bool paused = false;

  // Set when libcurl reports the end or when abort gave up. It says nothing about success; err
  // does.
  bool done = false;
  CURLcode result = CURLE_OK;
  Error err;  // sticky failure
  std::vector<Error> hookErrors;
  // The addresses `resolve` gave for a direct connection (inet_ntop form); empty when it was not used.
  std::vector<std::string> pinned;

  ~Transfer() { finish(); }

  size_t buffered() const { return buf.size() - bufPos; }

  // Ends the transfer (aborting it when still running) and returns the multi handle to the pool.
  void finish() {
    // The order matters. The callback and the waker are detached first, so that no cancel reaches
    // a handle already given back. The easy handle leaves the multi handle before it is freed, and
    // the lists go last because libcurl uses them without copying. Each handle is nulled once
    // released, so finish may run again, as it does after abort, close and in the destructor.
    if (cancelId) {
      ctx.removeCallback(cancelId);
      cancelId = 0;
    }
    waker->detach();
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi) {
      owner->giveBack(multi);
      multi = nullptr;
    }
    if (headerList) curl_slist_free_all(headerList), headerList = nullptr;
    if (resolveList) curl_slist_free_all(resolveList), resolveList = nullptr;
  }

  // ---- callbacks ----

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->headersDone) return len;  // trailers
    // Counts raw bytes, line ends included, and is not reset by an informational response, so the
    // limit covers all heads of one request together.
    t->headerBytes += len;
    if (t->headerBytes > t->owner->opts.maxResponseHeaderBytes) {
      t->headerLimitHit = true;
      // Returning less than len makes libcurl fail the transfer. The flag lets curlError name the
      // real reason instead of a write error.
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // A blank line ends a head, but after a 1xx status the final response is still to come. For
      // 100 followed by 200, the first blank line changes nothing and the second sets headersDone.
      if (t->status >= 200) t->headersDone = true;
      return len;
    }
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an informational response before it (100 Continue) is forgotten.
      t->headers = Headers();
      // "HTTP/1.1 404 Not Found" splits into proto "HTTP/1.1", status 404 and reason "Not Found".
      // With no text after the code, as in HTTP/2, the reason stays empty and roundTrip fills it
      // in from statusText.
      size_t sp = line.find(' ');
      t->proto = std::string(line.substr(0, sp));
      if (t->proto == "HTTP/2.0") t->proto = "HTTP/2";
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      t->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
      t->reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
      return len;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped without failing the response.
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.add(name, std::string(value));
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // A refused chunk is not lost: libcurl keeps it and delivers it again after the transfer is
    // resumed. With 65,535 bytes held a new chunk is still accepted whole; with 65,536 it is
    // refused.
    if (t->buffered() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Storage is reclaimed only when all of it has been read, which avoids moving unread bytes to
    // the front.
    if (t->bufPos > 0 && t->bufPos == t->buf.size()) t->buf.clear(), t->bufPos = 0;
    t->buf.append(data, size * n);
    return size * n;
  }

  // Called for each address libcurl tries to connect to, not when a cached connection is reused.
  // The address check comes first, then beforeConnect, then the dial option or a plain socket.
  static curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(p);
    const TransportOptions& o = t->owner->opts;
    DialTarget dt;
    dt.family = a->family;
    dt.address = addressText(&a->addr, a->family);
    dt.viaProxy = t->viaProxy;
    // Through a proxy the address is the proxy's, so the target's host and port are left out of
    // the DialTarget.
    if (!t->viaProxy) {
      dt.host = t->target.host;
      dt.port = t->target.port;
    }
    auto refuse = [t](Error e) {
      // libcurl sees just a bad socket and may go on to the next address, so the reason is kept
      // here for curlError.
      t->hookErrors.push_back(std::move(e));
      return CURL_SOCKET_BAD;
    };
    // The CURLOPT_RESOLVE entry already directs libcurl to these addresses; this check refuses a
    // connection to one outside the list.
    if (!t->pinned.empty() && std::find(t->pinned.begin(), t->pinned.end(), dt.address) == t->pinned.end()) {
      return refuse(Error::msg("connection to " + dt.address + " refused: not a resolved address of " + dt.host));
    }
    if (o.beforeConnect) {
      if (Error e = o.beforeConnect(t->ctx, dt)) return refuse(std::move(e));
    }
    if (o.dial) {
      // For a proxy the port has to come from the socket address, since the target's port belongs
      // to another host.
      if (dt.viaProxy || dt.port.empty()) dt.port = std::to_string(ntohs(portOf(&a->addr, a->family)));
      auto conn = o.dial(t->ctx, dt);
      if (!conn.ok()) return refuse(conn.error());
      // The descriptor passes to libcurl here, which closes it along with the connection.
      return conn->release();
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs that kivo starts.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // A socket opened by the dial option is connected already.
  static int onSocketOptions(void* p, curl_socket_t, curlsocktype) {
    auto* t = static_cast<Transfer*>(p);
    return t->owner->opts.dial ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }

  // ---- driving ----

  template <class Pred>
  void drive(Pred ready) {
    // Returns when ready() holds, when the transfer is done, or when it is paused with unread
    // bytes. Cancellation is checked on each pass before libcurl does more work.
    while (!ready() && !done) {
      if (waker->canceled) {
        // The context's own error is preferred, and errCanceled stands in when it has none.
        abort(ctx.err() ? ctx.err() : errCanceled());
        return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        abort(Error::msg(std::string("curl: ") + curl_multi_strerror(mc)));
        return;
      }
      int queued = 0;
      // The queue is emptied completely; just the message for this easy handle ends the transfer.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          done = true;
          result = m->data.result;
        }
      }
      if (ready() || done) break;
      if (paused && buffered() == 0) {
        // The flag must be cleared before the call: curl_easy_pause may deliver the held chunk at
        // once, and onWrite may then set it again. The loop starts over because ready() may now be
        // true.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      if (paused) return;  // the consumer has bytes to take first
      long waitMs = kPollMillis;
      if (!headersDone && owner->opts.responseHeaderTimeout > Duration::zero()) {
        auto left = started + owner->opts.responseHeaderTimeout - Clock::now();
        if (left <= Duration::zero()) {
          abort(makeError<NetError>("timeout awaiting response headers", errTimeout()));
          return;
        }
        // The conversion drops fractions of a millisecond, so one is added: with 0.4 ms left the
        // wait is 1 ms rather than 0, which would spin, and with 250.7 ms left it is 251.
        waitMs =
            std::min<long>(waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    // Runs while the easy handle still exists, since curlError asks it for the system error. An
    // earlier error is kept.
    if (done && result != CURLE_OK && !err) err = curlError();
  }

  void abort(Error e) {
    // The first error wins. Bytes already in buf survive finish(), so a reader gets them before it
    // sees the error.
    if (!err) err = std::move(e);
    done = true;
    finish();
  }

  // Maps a finished transfer's failure to kivo's errors.
  Error curlError() {
    // An option's own refusal says more than libcurl's connect failure, so it is returned instead.
    // Several refusals, one for each address tried, are joined.
    if (!hookErrors.empty()) return hookErrors.size() == 1 ? hookErrors[0] : join(hookErrors);
    if (headerLimitHit) {
      return makeError<NetError>("server response headers exceeded " +
                                      std::to_string(owner->opts.maxResponseHeaderBytes) + " bytes; aborted",
                                  Error());
    }
    long osErr = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
    // The error buffer holds the detailed message when libcurl wrote one; otherwise the general
    // text for the code is used.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    Error cause;
    switch (osErr) {
      case ECONNREFUSED:
        cause = errConnectionRefused();
        break;
      case ECONNRESET:
        cause = errConnectionReset();
        break;
      case EPIPE:
        cause = errBrokenPipe();
        break;
      default:
        break;
    }
    switch (result) {
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        // The system's error takes precedence; the result code supplies a cause only when errno
        // gave none.
        if (!cause) cause = errUnexpectedEOF();
        break;
      case CURLE_OPERATION_TIMEDOUT:
        if (!cause) cause = errTimeout();
        break;
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP2:
        if (!cause && text.find("reset") != std::string::npos) cause = errConnectionReset();
        break;
      default:
        break;
    }
    if (cause) {
      // libcurl's generic reason ("Couldn't connect to server") gives way to the system's.
      static const char* kGeneric = ": Couldn't connect to server";
      // Cut only at the very end of the text: "Failed to connect to h port 80: Couldn't connect to
      // server" becomes "Failed to connect to h port 80", and the cause's message is then
      // appended.
      if (size_t at = text.rfind(kGeneric); at != std::string::npos && at + strlen(kGeneric) == text.size()) {
        text.resize(at);
      }
      if (text.find(cause.message()) == std::string::npos) text += ": " + cause.message();
    }
    return makeError<NetError>(std::move(text), cause);
  }
};

// The body of a response: pulls bytes from its transfer.
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> read(char* out, size_t n) override {
    if (!t_) return size_t{0};
    Transfer& t = *t_;
    if (n == 0) return size_t{0};
    // The transfer advances only when nothing is buffered, so bytes already received are handed
    // out without network work, even after a cancel.
    if (t.buffered() == 0 && !t.done) t.drive([&] { return t.buffered() > 0; });
    if (t.buffered() > 0) {
      size_t k = std::min(n, t.buffered());
      std::memcpy(out, t.buf.data() + t.bufPos, k);
      t.bufPos += k;
      return k;
    }
    // Reached with an empty buffer, so an error that followed some body bytes is reported after
    // them, and again on each later read.
    if (t.err) return t.err;
    // At a normal end the multi handle goes back to the pool right away, without waiting for
    // close(). Later reads find done set and return 0 again.
    t.finish();
    return size_t{0};
  }
  Error close() override {
    if (t_) t_->finish();
    // Drops the transfer, after which read() returns 0 and a second close() does nothing.
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

Result<std::string> chooseProxy(const TransportOptions& o, const Context& ctx, const Request& req) {
  // An empty string means a direct connection. A Unix socket rules out a proxy, proxyFunc
  // overrides the proxy mode, and the environment is consulted last.
  if (!o.unixSocket.empty()) return std::string();
  if (o.proxyFunc) return o.proxyFunc(ctx, req);
  if (o.proxy == ProxyMode::None) return std::string();
  return proxyFromEnvironment(req.url);
}

std::string headerLine(const std::string& name, const std::string& value) {
  // libcurl reads "Name:" as a request to remove that header; "Name;" is its form for sending one
  // with an empty value.
  return value.empty() ? name + ";" : name + ": " + value;
}

// Configures the easy handle; returns an error for settings that cannot be applied.
Error setup(Transfer& t, const TransportOptions& o, const Request& req, const std::string& proxy) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // A redirect is returned to the caller as an ordinary response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  // The callbacks get the Transfer's address. It stays valid when roundTrip hands the unique_ptr
  // to CurlBody, because the object itself does not move.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketOptions);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  // Without this the proxy's "200" answer to CONNECT would reach onHeader and be taken for the end
  // of the server's response head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // Set even when empty: an empty string turns proxies off, whereas an unset option would let
  // libcurl read the proxy environment variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (!o.unixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
  if (o.tls12Minimum) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (o.disableKeepAlive) {
    // The first option avoids taking a cached connection, the second closes this one after use.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (o.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.connectTimeout).count();
    // At least 1, because 0 selects libcurl's default timeout: 0.4 ms is cut to 0 and raised to 1.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (!o.caBundlePem.empty()) {
    // The certificate bytes are not copied. They live in the transport's options, which the
    // transfer keeps alive through owner.
    curl_blob blob{const_cast<char*>(o.caBundlePem.data()), o.caBundlePem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Clears the default certificate directory, so that its roots are not accepted beside the
    // given bundle.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }

  // Method and body. libcurl's own defaults (Accept, form Content-Type, Expect) are suppressed so
  // that only the caller's headers are sent.
  const std::string& m = req.method;
  // A GET with a body takes the last branch, where POSTFIELDS supplies the body and CUSTOMREQUEST
  // restores the method name.
  if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      // The explicit size lets the body contain zero bytes and makes an empty POST send a length
      // of 0. POSTFIELDS stores just the pointer, hence t.body and not req.body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
    // POSTFIELDS already implies POST. A DELETE without a body gets here with no body options set,
    // just its name.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  bool hasAccept = false, hasType = false;
  for (const auto& [name, value] : req.headers.entries()) {
    // A line break would end the header and begin another, and a colon in the name would shift
    // where the value starts. The part of the list built so far is freed by the Transfer.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Error::msg("invalid header field " + quote(name));
    }
    hasAccept = hasAccept || name == "Accept";
    hasType = hasType || name == "Content-Type";
    t.headerList = curl_slist_append(t.headerList, headerLine(name, value).c_str());
  }
  // A name with a colon and no value tells libcurl to leave out its own default header.
  if (!hasAccept) t.headerList = curl_slist_append(t.headerList, "Accept:");
  if (!hasType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
  t.headerList = curl_slist_append(t.headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  return {};
}

}  // namespace

CurlTransport::CurlTransport(TransportOptions opts) : impl_(std::make_shared<Impl>()) {
  detail::globalInit();
  impl_->opts = std::move(opts);
}
CurlTransport::~CurlTransport() = default;

const TransportOptions& CurlTransport::options() const {
  return impl_->opts;
}

Result<Response> CurlTransport::roundTrip(const Context& ctx, const Request& req) {
  // A context that has already ended fails here, before the URL is parsed or a handle is taken.
  if (Error e = ctx.err()) return e;
  const TransportOptions& o = impl_->opts;
  auto target = splitUrl(req.url);
  if (!target) return target.error();
  if (target->scheme != "http" && target->scheme != "https") {
    return Error::msg("unsupported protocol scheme " + quote(target->scheme));
  }
  auto proxy = chooseProxy(o, ctx, req);
  if (!proxy) return proxy.error();

  auto t = std::make_unique<Transfer>();
  t->owner = impl_;
  t->ctx = ctx;
  t->method = req.method;
  t->url = req.url;
  t->target = target.take();
  t->viaProxy = !proxy->empty();
  t->body = req.body;
  t->easy = curl_easy_init();
  t->multi = impl_->takeMulti();
  // From here on an early return relies on the Transfer's destructor, which releases whichever
  // handles were obtained.
  if (!t->easy || !t->multi) {
    const std::string& why = detail::curlLoadError();
    return Error::msg("curl: " + (why.empty() ? std::string("out of memory") : why));
  }
  if (Error e = setup(*t, o, req, *proxy)) return e;

  // Through a proxy, or over a Unix socket, the host is not looked up for a direct connection, so
  // the resolve option is not called.
  if (o.resolve && o.unixSocket.empty() && !t->viaProxy) {
    auto addrs = o.resolve(ctx, t->target.host);
    if (!addrs) return addrs.error();
    if (addrs->empty()) return Error::msg("host " + t->target.host + " did not resolve");
    // Builds libcurl's host:port:address list, with IPv6 in brackets: host h, port 443 and the
    // addresses v4 and v6 give "h:443:v4,[v6]".
    std::string entry = t->target.host + ":" + t->target.port + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      t->pinned.push_back(canonicalAddress(a));
    }
    t->resolveList = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(t->easy, CURLOPT_RESOLVE, t->resolveList);
  }

  {
    // The handle is published before the callback is registered, so a cancel can wake it from the
    // start. The lock is released first because fire() takes the same mutex.
    std::lock_guard lk(t->waker->mu);
    t->waker->multi = t->multi;
  }
  // The callback holds its own reference to the Waker, not to the Transfer, so one that runs late
  // still finds a valid object.
  auto waker = t->waker;
  t->cancelId = ctx.onCancel([waker] { waker->fire(); });
  if (CURLMcode mc = curl_multi_add_handle(t->multi, t->easy); mc != CURLM_OK) {
    return Error::msg(std::string("curl: ") + curl_multi_strerror(mc));
  }
  Transfer& tr = *t;
  tr.drive([&] { return tr.headersDone; });
  // An error that arrives after the head is complete does not fail roundTrip; the body's read
  // reports it once the buffered bytes are used up.
  if (!tr.headersDone) {
    if (tr.err) return tr.err;
    return makeError<NetError>("connection closed before response headers", errUnexpectedEOF());
  }

  Response resp;
  resp.statusCode = tr.status;
  // Status 404 without a reason takes its text from statusText; if that is empty too, the status
  // is just "404".
  std::string text = tr.reason.empty() ? statusText(tr.status) : tr.reason;
  resp.status = std::to_string(tr.status) + (text.empty() ? "" : " " + text);
  resp.proto = tr.proto;
  resp.headers = std::move(tr.headers);
  resp.method = req.method;
  resp.url = req.url;
  // The body takes over the transfer, and with it the multi handle and the cancel callback, until
  // it is read to the end, closed or destroyed.
  resp.body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

std::shared_ptr<CurlTransport> newTransport(TransportOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

TransportPtr defaultTransport() {
  // Created on the first call, once even with several threads; all callers share its connection
  // pool.
  static TransportPtr t = newTransport();
  return t;
}

std::shared_ptr<CurlTransport> unixSocketTransport(std::string path) {
  TransportOptions o;
  o.unixSocket = std::move(path);
  o.proxy = ProxyMode::None;
  return newTransport(std::move(o));
}

namespace detail {

Result<UrlParts> splitUrl(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return Error::msg(curlLoadError().empty() ? std::string("out of memory") : curlLoadError());
  UrlParts p;
  Error err;
  // With no flags set, a URL that lacks a scheme is an error and none is guessed.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = Error::msg(curl_url_strerror(rc));
  } else {
    char* v = nullptr;
    // Strings from curl_url_get belong to the caller and need curl_free. A part that is absent
    // leaves its field empty.
    if (curl_url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK) p.scheme = v, curl_free(v), v = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) p.host = v, curl_free(v), v = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so https gives "443".
    if (curl_url_get(u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK)
      p.port = v, curl_free(v), v = nullptr;
  }
  curl_url_cleanup(u);
  if (err) return err;
  // Brackets around an IPv6 host are removed to match the plain form used for dialing and
  // resolving; a 5-character "[...]" keeps the 3 characters inside.
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

Result<std::string> curlResolve(std::string_view base, std::string_view ref) {
  detail::globalInit();
  CURLU* u = curl_url();
  if (!u) return Error::msg(curlLoadError().empty() ? std::string("out of memory") : curlLoadError());
  std::string b(base), r(ref);
  Error err;
  std::string out;
  // Setting a second URL on a handle that already holds one resolves it against the first: base
  // path /a/b with ref c gives /a/c, while an absolute ref replaces the base.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, b.c_str(), 0); rc != CURLUE_OK) {
    err = Error::msg(curl_url_strerror(rc));
  } else if (CURLUcode rc2 = curl_url_set(u, CURLUPART_URL, r.c_str(), 0); rc2 != CURLUE_OK) {
    err = Error::msg(curl_url_strerror(rc2));
  } else {
    char* v = nullptr;
    if (CURLUcode rc3 = curl_url_get(u, CURLUPART_URL, &v, 0); rc3 != CURLUE_OK) {
      err = Error::msg(curl_url_strerror(rc3));
    } else {
      out = v;
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  if (err) return err;
  return out;
}

Error curlValidate(std::string_view url) {
  // Repeats roundTrip's parsing and scheme check without opening a connection, and also requires a
  // host.
  auto parts = splitUrl(std::string(url));
  if (!parts) return parts.error();
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Error::msg("unsupported protocol scheme " + quote(parts->scheme));
  }
  if (parts->host.empty()) return Error::msg("no host in request URL");
  return {};
}

}  // namespace detail

}  // namespace kivo::protocol::http
