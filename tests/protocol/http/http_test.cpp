/*
 * Drives the HTTP client over loopback sockets and checks its responses, streaming, cancellation,
 * error identity, redirects, proxy choice and transport hooks. Most tests register handlers on a
 * TestServer, call start(), then send through a Client and compare the result with what the
 * handlers captured by reference. RawServer takes over where the exact bytes, or the way a
 * connection ends, matter. Handlers run on server threads, so a handler that waits on a Gate has
 * to be released by the test before the server can be joined quickly.
 */
#include "protocol/http/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/http/test_server.hpp"
#include "support/support.hpp"

namespace kivo::protocol::http {
namespace {

using kivo::testing::Gate;
using kivo::testing::RawServer;
using kivo::testing::TestServer;
using namespace std::chrono_literals;

// Reads one chunk from the body (a read returns whatever has arrived).
std::string readSome(Body& body) {
  // The buffer is far larger than any event read through it, so a short result means that only
  // this much had arrived, not that the buffer was full.
  char buf[4096];
  auto n = body.read(buf, sizeof buf);
  // Errors become text, so a test that compares the result with a chunk prints the reason in its
  // mismatch. The end of the body is a successful read of zero bytes and comes out as an empty
  // string.
  if (!n) return "<error: " + n.error().message() + ">";
  return std::string(buf, *n);
}

// Sets no headers, so each test decides exactly which ones the client is given.
Request post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsOnlyTheCallersHeadersAndReturnsTheResponse) {
  TestServer s;
  httplib::Headers seen;
  std::string seenBody;
  s.svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seenBody = req.body;
    res.status = 201;
    res.set_header("X-Multi", "one");
    // The header map is a multimap, so this adds a second X-Multi line beside the first; the
    // client must return both values, in order.
    res.headers.emplace("X-Multi", "two");
    res.set_content("created", "text/plain");
  });
  s.start();

  Request req = post(s.url("/echo"), R"({"a":1})");
  // The names are lower case here and mixed case in the lookups below. httplib's header map
  // ignores case, so those checks do not depend on the spelling that was sent.
  req.headers.add("content-type", "application/json");
  req.headers.add("a2a-version", "1.0");
  auto resp = Client().send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.values("x-multi"), (std::vector<std::string>{"one", "two"}));
  // Names are stored with a capital first letter: an entry kept as "content-type" would compare
  // 'c' with 'C' and fail.
  EXPECT_EQ(resp->headers.entries().front().first.front(),
            std::toupper(resp->headers.entries().front().first.front()));
  auto body = readAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "created");

  EXPECT_EQ(seenBody, R"({"a":1})");
  // Keeps a header that was not sent apart from one sent with an empty value.
  auto header = [&](const std::string& k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("A2a-Version"), "1.0");
  EXPECT_EQ(header("Accept"), "<absent>");  // libcurl's "*/*" is not added
  // libcurl can add "Expect: 100-continue" to a POST on its own; that must not reach the server
  // either.
  EXPECT_EQ(header("Expect"), "<absent>");
}

TEST(HttpClient, EmptyPostAndDeleteSendNoContentType) {
  TestServer s;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    // A record is the method, the Content-Type or a dash, and the Content-Length. An empty POST
    // still announces its length, giving "POST - 0", while DELETE sends no length and leaves
    // "DELETE - " with a trailing space.
    seen.push_back(req.method + " " +
                   (req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-") + " " +
                   req.get_header_value("Content-Length"));
    res.status = 204;
  };
  s.svr.Post("/x", record);
  s.svr.Delete("/x", record);
  s.start();
  for (const char* m : {"POST", "DELETE"}) {
    Request r;
    r.method = m;
    r.url = s.url("/x");
    auto resp = Client().send(Context::background(), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->statusCode, 204);
    auto rest = readAll(*resp->body);
    EXPECT_TRUE(rest && rest->empty());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST - 0", "DELETE - "}));
}

// The server sends each event only after the client has read the previous one: a client that waited
// for more data (read-ahead) or for the end of the body would never see the first event.
TEST(HttpStreaming, EachChunkArrivesBeforeTheNextIsSent) {
  TestServer s;
  constexpr int kEvents = 5;
  Gate gates[kEvents];
  // Written on a server thread and read by the test, hence atomic.
  std::atomic<bool> serverTimedOut{false};
  s.svr.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider repeatedly after the handler has returned, so the counter lives
    // on the heap, owned by the closure's copy of the pointer. A plain local would be gone by
    // then.
    auto next = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [&, next](size_t, httplib::DataSink& sink) {
      int i = (*next)++;
      // Call i waits for the gate that the test opens after reading event i-1: event 0 goes out at
      // once, event 1 waits for gates[0], and the sixth call (i = 5) waits for gates[4] before it
      // ends the stream. A wait that times out aborts the response, so a client that reads ahead
      // fails the test instead of hanging it.
      if (i > 0 && !gates[i - 1].wait()) {
        serverTimedOut = true;
        return false;
      }
      if (i == kEvents) {
        // Sends the terminating chunk, which the client must see as a regular end of the body and
        // not as an error.
        sink.done();
        return true;
      }
      std::string ev = "data: " + std::to_string(i) + "\n\n";
      sink.write(ev.data(), ev.size());
      return true;
    });
  });
  s.start();

  auto resp = Client().get(Context::background(), s.url("/stream"));
  ASSERT_TRUE(resp) << resp.error().message();
  for (int i = 0; i < kEvents; ++i) {
    // The next event cannot have been sent yet, because its gate opens only after this read has
    // returned; the text must therefore be exactly one event.
    EXPECT_EQ(readSome(*resp->body), "data: " + std::to_string(i) + "\n\n");
    gates[i].open();
  }
  EXPECT_EQ(readSome(*resp->body), "");
  EXPECT_FALSE(serverTimedOut);
}

// A stream the server keeps open without sending: the blocked read must end as soon as the context is
// cancelled (Ctrl-C) or its deadline passes, with that condition.
TEST(HttpStreaming, CancellationEndsABlockedReadAtOnce) {
  TestServer s;
  Gate release;
  s.svr.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/plain", [&, sent](size_t, httplib::DataSink& sink) {
      // The first call sends five bytes, so that get() returns and the first read succeeds; the
      // next call blocks and leaves the client's second read with nothing to return.
      if (!*sent) {
        *sent = true;
        sink.write("first", 5);
        return true;
      }
      // Far longer than the limits tested below, so the read cannot end merely because the server
      // gave up.
      release.wait(20s);
      return false;
    });
  });
  s.start();

  struct Case {
    const char* name;
    bool deadline;
    Error want;
  };
  for (const Case& c :
       {Case{"cancel", false, errCanceled()}, Case{"deadline", true, errDeadlineExceeded()}}) {
    SCOPED_TRACE(c.name);
    // The 300 ms run from here, so they cover the headers and the first chunk as well as the
    // blocked read.
    auto [ctx, cancel] =
        c.deadline ? withTimeout(Context::background(), 300ms) : withCancel(Context::background());
    auto resp = Client().get(ctx, s.url("/hang"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(readSome(*resp->body), "first");
    std::thread canceller;
    if (!c.deadline) {
      // The init-capture is needed because C++17 does not let a lambda capture a structured
      // binding by its plain name.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);  // let the read block first
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    char buf[16];
    auto n = resp->body->read(buf, sizeof buf);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the next ASSERT, which may leave the function: destroying a joinable
    // std::thread terminates the process. The deadline case starts no thread, hence the check.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(is(n.error(), c.want)) << n.error().message();
    EXPECT_LT(took, 900ms);  // the poll interval is 1 s: an abort that waited for it would be too late
    auto again = resp->body->read(buf, sizeof buf);
    EXPECT_FALSE(again);  // the failure is sticky
  }
  // Frees the handlers still parked in release.wait(), so that stopping the server need not sit
  // out their 20 s.
  release.open();
}

// The handler sends nothing until it is released, so the deadline passes while get() still waits
// for the headers, and the failure comes from get() itself rather than from a body read.
TEST(HttpStreaming, CancellationBeforeTheHeadersFailsTheRequest) {
  TestServer s;
  Gate release;
  s.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.wait(20s);
    res.set_content("late", "text/plain");
  });
  s.start();
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = Client().get(ctx, s.url("/slow?token=secret"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // Opened before the assertions that can return early, so the server can shut down without
  // waiting for the handler's limit.
  release.open();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errDeadlineExceeded()));
  // The deadline error is wrapped in a UrlError that keeps the full URL with its query, and is()
  // still finds the cause underneath.
  const UrlError* ue = as<UrlError>(resp.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->url(), s.url("/slow?token=secret"));
  EXPECT_EQ(resp.error().message(), "Get \"" + s.url("/slow?token=secret") + "\": context deadline exceeded");
  // stripUrlQuery shortens the URL in the message from "/slow?token=secret" to "/slow" and keeps
  // the cause, so the stripped error can still be classified with is().
  EXPECT_EQ(stripUrlQuery(resp.error()).message(),
            "Get \"" + s.url("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(is(stripUrlQuery(resp.error()), errDeadlineExceeded()));
}

TEST(HttpStreaming, TheClientTimeoutCoversHeadersAndBody) {
  TestServer s;
  Gate release;
  s.svr.Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // offset counts the bytes already written: it is 0 on the first call and 4 after "head",
      // which tells the two calls apart without a shared flag.
      if (offset == 0) {
        sink.write("head", 4);
        return true;
      }
      release.wait(20s);
      return false;
    });
  });
  s.start();
  Client c;
  // The limit is set on the client, not on the context, and has to go on running after get() has
  // returned: the headers arrive in time here and only the body stalls. It is reported as the same
  // condition as a context deadline.
  c.timeout = 300ms;
  auto resp = c.get(Context::background(), s.url("/slow-body"));
  ASSERT_TRUE(resp) << resp.error().message();
  // The four bytes that did arrive must not make this a success; a body cut off by the timeout is
  // an error.
  auto body = readAll(*resp->body);
  release.open();
  ASSERT_FALSE(body);
  EXPECT_TRUE(is(body.error(), errDeadlineExceeded())) << body.error().message();
}

// Returns a port on which a connection is refused. The zeroed address asks bind for port 0, so the
// kernel picks a free one, getsockname reads it back and close gives it up. This holds as long as
// nothing else takes the port before it is used.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The network conditions that the command line classifies as I/O errors are recognisable by identity.
TEST(HttpErrors, NetworkFailuresMapToTheirConditions) {
  // The server answers with a declared length and closes early.
  RawServer shortBody([](int fd) {
    RawServer::readHead(fd);
    // Declares 100 bytes and sends the 7 of "partial". RawServer closes the socket when the
    // handler returns, so the client meets the end with 93 bytes still owed.
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  // The server resets the connection after the headers and some bytes.
  RawServer reset([](int fd) {
    RawServer::readHead(fd);
    // One complete chunk and no terminating zero chunk, so the body is still open when the reset
    // comes.
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    std::this_thread::sleep_for(50ms);  // let the client take the first chunk before the reset
    // Linger switched on with a zero timeout makes the close that follows this handler send a
    // reset; an ordinary close would end the stream instead and give the previous condition.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  // The server closes without answering.
  RawServer nothing([](int fd) { RawServer::readHead(fd); });

  struct Case {
    const char* name;
    std::string url;
    // True when the headers arrive intact: get() then succeeds and the failure shows only while
    // the body is read.
    bool failsInBody;
    Error want;
  };
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  std::vector<Case> cases = {
      {"refused", refused, false, errConnectionRefused()},
      {"closed mid-body", shortBody.url(), true, errUnexpectedEOF()},
      {"reset mid-body", reset.url(), true, errConnectionReset()},
      {"no response", nothing.url(), false, errUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Client().get(Context::background(), c.url);
    Error err;
    if (c.failsInBody) {
      ASSERT_TRUE(resp) << resp.error().message();
      auto body = readAll(*resp->body);
      ASSERT_FALSE(body);
      err = body.error();
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
      // A failure before the response is wrapped with the URL of the request, which is checked for
      // this branch only.
      const UrlError* ue = as<UrlError>(err);
      ASSERT_NE(ue, nullptr);
      EXPECT_EQ(ue->url(), c.url);
    }
    EXPECT_TRUE(is(err, c.want)) << err.message();
    // At either stage the error also carries a NetError, so a caller can recognise a network
    // failure without comparing it with each condition.
    EXPECT_NE(as<NetError>(err), nullptr) << err.message();
  }
}

TEST(HttpErrors, ResponseHeadersOverTheLimitAreRefused) {
  TestServer s;
  s.svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // The value alone exceeds the limit of 2048 and stays well under 8192, so the same response is
    // refused by the first transport and accepted by the second.
    res.set_header("X-Big", std::string(3000, 'a'));
    res.set_content("ok", "text/plain");
  });
  s.start();
  TransportOptions o;
  o.maxResponseHeaderBytes = 2048;
  auto resp = Client(newTransport(o)).get(Context::background(), s.url("/big"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("server response headers exceeded 2048 bytes"), std::string::npos)
      << resp.error().message();
  o.maxResponseHeaderBytes = 8192;
  EXPECT_TRUE(Client(newTransport(o)).get(Context::background(), s.url("/big")));
}

TEST(HttpRedirects, FollowedByTheClientUnderThePolicy) {
  TestServer s;
  std::vector<std::string> log;
  std::mutex mu;
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lk(mu);
    log.push_back(req.method + " " + req.path + " body=" + req.body +
                  " auth=" + (req.has_header("Authorization") ? "yes" : "no"));
  };
  s.svr.Post("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 302;
    res.set_header("Location", "/final");
  });
  s.svr.Post("/temporary", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    // A 307 must repeat the method and the body, whereas the 302 above turns the POST into a GET
    // without one. The relative Location "final" resolves against /temporary to /final.
    res.status = 307;
    res.set_header("Location", "final");
  });
  // Points back to itself, so only a redirect limit can end the chain.
  s.svr.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/loop");
  });
  auto final = [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("done", "text/plain");
  };
  s.svr.Get("/final", final);
  s.svr.Post("/final", final);
  s.start();

  Request r = post(s.url("/see-other"), "payload");
  r.headers.set("Authorization", "Bearer t");
  auto resp = Client().send(Context::background(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  // The response reports the URL and method of the last request in the chain, not of the one
  // passed in.
  EXPECT_EQ(resp->url, s.url("/final"));
  EXPECT_EQ(resp->method, "GET");
  // The same request is sent again; the log shows that its body and Authorization header are still
  // in place. The header also survives both redirects, which stay on one host.
  r.url = s.url("/temporary");
  ASSERT_TRUE(Client().send(Context::background(), r));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "POST /see-other body=payload auth=yes", "GET /final body= auth=yes",
                     "POST /temporary body=payload auth=yes", "POST /final body=payload auth=yes"}));

  // A request's own policy wins over the client's; errUseLastResponse stops at the redirect.
  Request stop = post(s.url("/see-other"), "");
  stop.checkRedirect = [](const Request&, const std::vector<Request>&) { return errUseLastResponse(); };
  auto last = Client().send(Context::background(), stop);
  ASSERT_TRUE(last);
  // errUseLastResponse is not reported as a failure: the 302 itself comes back as the response.
  EXPECT_EQ(last->statusCode, 302);

  Client limited;
  // An empty Error lets the redirect go ahead. The error returned once via has two entries becomes
  // the cause in the message that names the URL.
  limited.checkRedirect = [](const Request&, const std::vector<Request>& via) {
    return via.size() >= 2 ? Error::msg("too many redirects") : Error();
  };
  auto tooMany = limited.get(Context::background(), s.url("/loop"));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "Get \"" + s.url("/loop") + "\": too many redirects");
  auto defaultLimit = Client().get(Context::background(), s.url("/loop"));
  ASSERT_FALSE(defaultLimit);
  EXPECT_NE(defaultLimit.error().message().find("stopped after 10 redirects"), std::string::npos);
}

TEST(HttpRedirects, CredentialsAreDroppedForAnotherHost) {
  TestServer s;
  // Differs from "absent", so the test also fails if /land is never reached.
  std::string auth = "unset";
  s.svr.Get("/jump", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // This is the same server on the same port, named localhost instead of 127.0.0.1. Hosts are
    // compared by name, so it counts as another host although the address is the same.
    res.set_header("Location", "http://localhost:" + std::to_string(s.port()) + "/land");
  });
  s.svr.Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.has_header("Authorization") ? req.get_header_value("Authorization") : "absent";
    res.set_content("ok", "text/plain");
  });
  s.start();
  Headers h;
  h.set("Authorization", "Bearer secret");
  TransportOptions o;
  // Pins localhost to the IPv4 address the server listens on; the system's resolver might offer
  // ::1 first.
  o.resolve = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  ASSERT_TRUE(Client(newTransport(o)).get(Context::background(), s.url("/jump"), h));
  EXPECT_EQ(auth, "absent");
}

TEST(HttpTransport, HooksSeeAndMayRefuseEachAddress) {
  TestServer s;
  s.svr.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the Host header, to show that the name from the URL is kept although the connection
    // goes to the resolved address.
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  s.start();
  std::vector<DialTarget> seen;
  TransportOptions o;
  // Stands in for the system's resolver: agent.test exists only here, and the error for other
  // names must reach the caller.
  o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "agent.test") return std::vector<std::string>{"127.0.0.1"};
    return Error::msg("no such host " + host);
  };
  o.beforeConnect = [&](const Context&, const DialTarget& t) -> Error {
    seen.push_back(t);
    return {};
  };
  std::string url = "http://agent.test:" + std::to_string(s.port()) + "/";
  auto resp = Client(newTransport(o)).get(Context::background(), url);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*readAll(*resp->body), "agent.test:" + std::to_string(s.port()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "agent.test");
  EXPECT_EQ(seen[0].port, std::to_string(s.port()));
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_EQ(seen[0].family, AF_INET);
  EXPECT_FALSE(seen[0].viaProxy);

  // A refusal is the request's failure, recognisable as the hook's own error.
  static const Error kBlocked = sentinel("blocked by the guard");
  o.beforeConnect = [](const Context&, const DialTarget&) { return kBlocked; };
  auto refused = Client(newTransport(o)).get(Context::background(), url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kBlocked)) << refused.error().message();
  // The refusing hook is still set, but this name already fails in resolve, so the resolver's
  // error is the one reported.
  auto unresolved = Client(newTransport(o)).get(Context::background(), "http://other.test/");
  ASSERT_FALSE(unresolved);
  EXPECT_NE(unresolved.error().message().find("no such host other.test"), std::string::npos);
}

// Sets an environment variable for the length of a scope and then restores what was there before.
// Two guards for one name unwind correctly, because locals are destroyed in reverse order. The
// change applies to the whole process.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // An empty optional means the variable did not exist, which is not the same as having been set
    // to an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpProxy, EnvironmentSelection) {
  EnvVar http("HTTP_PROXY", "proxy.local:3128");
  EnvVar https("HTTPS_PROXY", "https://secure.proxy:443");
  // A plain name covers itself and its subdomains, a leading dot covers subdomains only, and the
  // other entries are an address block, single addresses and hosts limited to one port. Spaces
  // around an entry are ignored.
  EnvVar no("NO_PROXY",
           "skip.example, .sub.example ,10.0.0.0/8,192.168.1.1,ported.example:8080,fe80::1,[fd00::2]:8080");
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"http://agent.example/x", "http://proxy.local:3128"},
           Case{"https://agent.example/x", "https://secure.proxy:443"},
           Case{"http://127.0.0.1:8080/", ""},
           Case{"http://localhost/", ""},
           Case{"http://[::1]:80/", ""},
           Case{"http://skip.example/", ""},
           Case{"http://a.skip.example/", ""},
           Case{"http://sub.example/", "http://proxy.local:3128"},
           Case{"http://x.sub.example/", ""},
           Case{"http://10.1.2.3/", ""},
           Case{"http://11.1.2.3/", "http://proxy.local:3128"},
           Case{"http://192.168.1.1/", ""},
           Case{"http://ported.example:8080/", ""},
           Case{"http://ported.example:9090/", "http://proxy.local:3128"},
           Case{"http://[fe80::1]:8080/", ""},  // a bare IPv6 entry is an address, not host "fe80:" port 1
           Case{"http://[fd00::2]:8080/", ""},
           Case{"http://[fd00::2]:9090/", "http://proxy.local:3128"},
           Case{"http://app.localhost/", ""},
       }) {
    EXPECT_EQ(proxyFromEnvironment(c.url), c.want) << c.url;
  }
  // This guard is destroyed before the one above, so the list comes back first and then the value
  // from outside the test.
  EnvVar all("NO_PROXY", "*");
  EXPECT_EQ(proxyFromEnvironment("http://agent.example/"), "");
}

TEST(HttpProxy, RequestsGoThroughTheEnvironmentsProxyUnlessTurnedOff) {
  std::string requestLine;
  RawServer proxy([&](int fd) {
    std::string head = RawServer::readHead(fd);
    requestLine = head.substr(0, head.find("\r\n"));
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  EnvVar http("HTTP_PROXY", proxy.url(""));
  // Overrides a NO_PROXY from the surrounding environment, which could exempt the host.
  EnvVar no("NO_PROXY", "");
  // The name cannot be resolved, so an answer proves that the client left it to the proxy.
  auto resp = Client().get(Context::background(), "http://agent.invalid/card");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*readAll(*resp->body), "proxied");
  // A proxy is sent the whole URL in the request line; an origin server would get only the path.
  EXPECT_EQ(requestLine, "GET http://agent.invalid/card HTTP/1.1");

  TransportOptions o;
  // HTTP_PROXY is still set, so the failure below shows that this option overrides it.
  o.proxy = ProxyMode::None;
  o.connectTimeout = 2s;
  auto direct = Client(newTransport(o)).get(Context::background(), "http://agent.invalid/card");
  EXPECT_FALSE(direct);  // resolved directly: .invalid never resolves
}

TEST(HttpTransport, UnixSocketCarriesEveryRequestWhateverTheHost) {
  kivo::testing::TempDir dir;
  std::string head;
  RawServer sock(dir.file("agent.sock"), [&](int fd) {
    head = RawServer::readHead(fd);
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nunix");
  });
  EnvVar http("HTTP_PROXY", "http://127.0.0.1:1");  // must be ignored
  std::vector<DialTarget> seen;
  TransportOptions o;
  // The socket takes the place of the TCP connection: agent.example:9999 is not dialled and
  // appears only in the Host header.
  o.unixSocket = dir.file("agent.sock");
  o.beforeConnect = [&](const Context&, const DialTarget& t) {
    seen.push_back(t);
    return Error();
  };
  auto resp = Client(newTransport(o))
                  .get(Context::background(), "http://agent.example:9999/.well-known/agent-card.json");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*readAll(*resp->body), "unix");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /.well-known/agent-card.json HTTP/1.1");
  EXPECT_NE(head.find("Host: agent.example:9999"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].family, AF_UNIX);
  EXPECT_EQ(seen[0].address, dir.file("agent.sock"));
  EXPECT_EQ(unixSocketTransport(dir.file("agent.sock"))->options().proxy, ProxyMode::None);
}

TEST(HttpTransport, DecoratorsWrapTheBaseTransport) {
  TestServer s;
  s.svr.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Layer"), "text/plain");
  });
  s.start();
  std::vector<std::string> order;
  auto inner = decorate(newTransport(), [&](const Context& ctx, const Request& req, Transport& next) {
    order.push_back("inner");
    // The request arrives as const, so each layer changes a copy and passes that on, and the
    // caller's request keeps its headers.
    Request copy = req;
    // The outer layer runs first and sets "outer"; appending here makes the server see
    // "outer+inner", which proves the nesting.
    copy.headers.set("X-Layer", req.headers.get("X-Layer") + "+inner");
    return next.roundTrip(ctx, copy);
  });
  auto outer = decorate(inner, [&](const Context& ctx, const Request& req, Transport& next) {
    order.push_back("outer");
    Request copy = req;
    copy.headers.set("X-Layer", "outer");
    auto resp = next.roundTrip(ctx, copy);
    // On the way back the layer reads the real body to its end and then puts a new one in its
    // place.
    if (resp) resp->body = stringBody("replaced:" + *readAll(*resp->body));
    return resp;
  });
  auto resp = Client(outer).get(Context::background(), s.url("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*readAll(*resp->body), "replaced:outer+inner");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(HttpBasics, HeadersMediaTypesAndUrls) {
  Headers h;
  h.add("www-authenticate", "Bearer a");
  h.add("WWW-Authenticate", "Basic b");
  h.set("content-TYPE", "x");
  EXPECT_EQ(h.entries()[0].first, "Www-Authenticate");
  EXPECT_EQ(h.values("Www-authenticate").size(), 2u);
  EXPECT_EQ(h.get("Content-Type"), "x");
  h.del("WWW-AUTHENTICATE");
  // del removed both Www-Authenticate values at once, whatever the case of the name, and left
  // Content-Type.
  EXPECT_EQ(h.size(), 1u);

  struct MT {
    const char* in;
    const char* want;
  };
  // The result is the type and subtype, trimmed and in lower case, without parameters. Text that
  // is not one type and one subtype, such as "garbage" or "a/b/c", gives an empty string.
  for (const MT& c :
       {MT{"application/json", "application/json"},
        MT{"Text/Event-Stream; charset=utf-8", "text/event-stream"}, MT{"", ""}, MT{"garbage", ""},
        MT{"a/b/c", ""}, MT{" application/a2a+json ;x=1", "application/a2a+json"}}) {
    EXPECT_EQ(mediaType(c.in), c.want) << c.in;
  }
  // The last segment "b" is dropped and ".." climbs out of /a, which gives /c; the query of the
  // base is not carried over.
  EXPECT_EQ(*resolveUrl("http://h/a/b?q=1", "../c"), "http://h/c");
  EXPECT_EQ(*resolveUrl("http://h/a/b", "https://o/x"), "https://o/x");
  // The function returns an Error, so true here means that the URL was rejected.
  EXPECT_TRUE(validateUrl("ftp://h/x"));
  EXPECT_TRUE(validateUrl("not a url"));
  EXPECT_FALSE(validateUrl("https://h:8443/x?y"));
}

}  // namespace
}  // namespace kivo::protocol::http
