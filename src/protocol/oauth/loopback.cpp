// The loopback redirect server: one poll loop over the listener, a wake-up pipe and the open
// connections, each with its own deadline and byte budget.
#include "protocol/oauth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace kivo::protocol::oauth {

namespace {

// A file descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and each descriptor keeps one
  // owner.
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error systemError(const char* what) {
  return errorf("{}: {}", what, std::strerror(errno));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// The whole answer, written at once: the pages are small enough for a fresh socket's buffer.
void sendPage(int fd, const LoopbackPage& page) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n",
      page.status, reasonPhrase(page.status), page.body.size());
  out += page.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a SIGPIPE, which
    // by default ends the process; MSG_DONTWAIT keeps a slow reader from stalling the thread every
    // connection shares.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

struct Connection {
  OwnedFd fd;
  Clock::time_point deadline;
  std::string received{};
};

}  // namespace

// Once serve() has started the thread, path, handler and connections belong to it without a lock;
// other code may touch them again only after the join.
struct RedirectServer::State {
  OwnedFd listener;
  OwnedFd wakeRead;
  OwnedFd wakeWrite;
  int port = 0;
  std::string path{};
  std::function<LoopbackPage(const QueryValues&)> handler{};
  std::thread thread{};
  std::vector<Connection> connections{};

  void run();
  void acceptOne();
  // Reads what arrived; true when the connection is finished (answered or given up).
  bool readFrom(Connection& c);
  LoopbackPage answer(std::string_view head);
};

RedirectServer::RedirectServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RedirectServer::~RedirectServer() {
  shutdown();
}

Result<std::unique_ptr<RedirectServer>> RedirectServer::listen() {
  auto state = std::make_unique<State>();
  // The message is built before the return destroys state, so closing the listener can't overwrite
  // errno first.
  auto failed = [](const char* what) { return wrap(systemError(what), "starting the loopback listener"); };
  state->listener = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state->listener.get() < 0) return failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  // From here the kernel queues connections, so a browser that arrives before serve() waits
  // instead of being refused.
  if (::listen(state->listener.get(), kMaxLoopbackConnections) != 0) return failed("listen");
  socklen_t length = sizeof addr;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return failed("getsockname");
  }
  state->port = ntohs(addr.sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return failed("pipe");
  state->wakeRead = OwnedFd(pipeFds[0]);
  state->wakeWrite = OwnedFd(pipeFds[1]);
  return std::unique_ptr<RedirectServer>(new RedirectServer(std::move(state)));
}

std::string RedirectServer::address() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

void RedirectServer::serve(std::string path, std::function<LoopbackPage(const QueryValues&)> handler) {
  // A call while the thread is joinable is ignored: assigning over a joinable std::thread would
  // terminate the process.
  if (state_->thread.joinable()) return;
  state_->path = std::move(path);
  state_->handler = std::move(handler);
  // The raw pointer holds because the State is on the heap and the destructor joins the thread
  // before freeing it.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

void RedirectServer::shutdown() {
  // Must not be reached from the handler, which runs on this very thread and can't join itself.
  if (state_->thread.joinable()) {
    char wake = 1;
    while (::write(state_->wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  // Only after the join, since run() uses the connections and the listener until it returns.
  state_->connections.clear();
  state_->listener.reset();
}

void RedirectServer::State::run() {
  while (true) {
    const auto now = Clock::now();
    // Expired connections are closed without an answer. Dropping them first leaves every remaining
    // deadline later than now, so the wait below is positive.
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&](const Connection& c) { return c.deadline <= now; }),
                      connections.end());
    std::vector<pollfd> fds;
    fds.push_back({wakeRead.get(), POLLIN, 0});
    const bool room = connections.size() < static_cast<size_t>(kMaxLoopbackConnections);
    // poll() skips a negative descriptor. At the connection limit a polled listener with a client
    // waiting would stay readable and make the loop spin.
    fds.push_back({room ? listener.get() : -1, POLLIN, 0});
    auto next = now + kLoopbackHeaderTime;
    for (const auto& c : connections) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    // The cast drops the fraction, so one is added: 2.4 ms left gives 3, past the deadline, where
    // 2 would wake too early.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return;
    std::vector<Connection> open;
    for (size_t i = 0; i < connections.size(); ++i) {
      // Connection i sits at fds[i + 2], after the pipe and the listener. Hang-ups and errors set
      // revents unasked, and recv() then reports them.
      if (fds[i + 2].revents != 0 && readFrom(connections[i])) continue;
      open.push_back(std::move(connections[i]));
    }
    connections = std::move(open);
    // Accepting comes last because a new connection has no entry in fds.
    if (room && fds[1].revents != 0) acceptOne();
  }
}

void RedirectServer::State::acceptOne() {
  // The listener is non-blocking, so a client that left between poll() and here gives an error,
  // not a stuck thread.
  int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // The deadline is set once and incoming bytes don't extend it, so sending slowly can't hold a
  // slot longer.
  connections.push_back(Connection{OwnedFd(fd), Clock::now() + kLoopbackHeaderTime});
}

bool RedirectServer::State::readFrom(Connection& c) {
  char buffer[4096];
  ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
  if (n == 0) return true;
  c.received.append(buffer, static_cast<size_t>(n));
  size_t end = c.received.find("\r\n\r\n");
  if (end == std::string::npos) end = c.received.find("\n\n");
  // A blank line found at offset 32768 still passes, one at 32769 gets 431. Without a blank line,
  // reading goes on until more than 32768 bytes are held.
  if (end == std::string::npos || end > kMaxLoopbackRequestBytes) {
    if (c.received.size() <= kMaxLoopbackRequestBytes) return false;
    sendPage(c.fd.get(), {431, "The request is too large.\n"});
    return true;
  }
  sendPage(c.fd.get(), answer(std::string_view(c.received).substr(0, end)));
  return true;
}

// For "GET /callback?code=a&state=b HTTP/1.1" the target splits into "/callback", compared with
// path undecoded, and "code=a&state=b", parsed for the handler. The path is checked before the
// method, so a POST elsewhere gets 404 and only one to the served path gets 405.
LoopbackPage RedirectServer::State::answer(std::string_view head) {
  std::string_view line = cut(head, "\n").before;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string> parts = split(line, " ");
  if (parts.size() != 3 || !startsWith(parts[2], "HTTP/1.")) return {400, "Bad request.\n"};
  const CutResult target = cut(parts[1], "?");
  if (target.before != path) return {404, "Not found.\n"};
  if (parts[0] != "GET") return {405, "Only GET is answered here.\n"};
  return handler(parseQueryLenient(target.after));
}

}  // namespace kivo::protocol::oauth
