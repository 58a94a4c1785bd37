// The loopback redirect server on its own: what it answers to requests that are not the redirect, and
// that a silent or oversized connection neither stalls it nor grows its memory.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "base/strings.hpp"
#include "protocol/oauth/loopback.hpp"

namespace kivo::protocol::oauth {
namespace {

// A TCP connection to 127.0.0.1 that sends only what the test writes.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes.
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(RedirectServer, AnswersOnlyTheRedirectAndStaysBounded) {
  auto server = RedirectServer::listen();
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string address = (*server)->address();
  ASSERT_TRUE(startsWith(address, "127.0.0.1:")) << address;
  const int port = std::stoi(address.substr(10));
  std::atomic<int> calls = 0;
  (*server)->serve("/callback", [&](const QueryValues& query) {
    ++calls;
    return LoopbackPage{200, "got " + query.get("code") + "\n"};
  });

  // Connections that say nothing, or too much, while the real request is answered.
  RawConnection silent(port);
  ASSERT_TRUE(silent.connected());
  RawConnection flood(port);
  flood.send("GET /callback?code=" + std::string(kMaxLoopbackRequestBytes + 10, 'x') + " HTTP/1.1\r\n");
  EXPECT_TRUE(startsWith(flood.readAll(), "HTTP/1.1 431 "));

  httplib::Client client("http://" + address);
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/callback?code=a%20b", 200}, {"/callback/?code=c", 404}, {"/other", 404}, {"/", 404},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  EXPECT_EQ(client.Get("/callback?code=a%20b")->body, "got a b\n");
  EXPECT_EQ(client.Post("/callback?code=x", "", "text/plain")->status, 405);
  RawConnection garbage(port);
  garbage.send("NONSENSE\r\n\r\n");
  EXPECT_TRUE(startsWith(garbage.readAll(), "HTTP/1.1 400 "));
  EXPECT_EQ(calls.load(), 2);

  (*server)->shutdown();
  (*server)->shutdown();
  EXPECT_FALSE(RawConnection(port).connected());
}

}  // namespace
}  // namespace kivo::protocol::oauth
