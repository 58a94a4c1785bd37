// The loopback server that receives the redirect of a browser sign-in: an HTTP/1.1 listener on
// 127.0.0.1 with a port the system chooses, serving one path on a thread of its own.
//
//   auto server = oauth::RedirectServer::listen();        // "starting the loopback listener: <why>"
//   std::string uri = "http://" + (*server)->address() + "/callback";
//   (*server)->serve("/callback", [](const QueryValues& query) { return LoopbackPage{200, "Authorized.\n"}; });
//   ...                                                   // the browser is sent to uri
//   (*server)->shutdown();                                // also done by the destructor
//
// Everything a browser (or anything else on the machine) sends is hostile: a connection gets 10 seconds
// to send its request line and headers, at most 32 KiB of them, and at most 16 connections are open at
// once. Only GET of exactly the served path reaches the handler (with the decoded query); another path
// is answered 404, another method 405, a request too large 431, a malformed one 400. Every answer is plain
// text, is never cached, sends no referrer on, and closes the connection. The handler runs on the
// server's thread, one request at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/url.hpp"

namespace kivo::protocol::oauth {

// An answer of the loopback server: status and plain-text body.
struct LoopbackPage {
  int status = 200;
  std::string body{};
};

inline constexpr Duration kLoopbackHeaderTime = std::chrono::seconds(10);
inline constexpr size_t kMaxLoopbackRequestBytes = 32 << 10;
inline constexpr int kMaxLoopbackConnections = 16;

class RedirectServer {
 public:
  ~RedirectServer();
  RedirectServer(const RedirectServer&) = delete;
  RedirectServer& operator=(const RedirectServer&) = delete;

  // Listens on 127.0.0.1 with a port the system chooses.
  static Result<std::unique_ptr<RedirectServer>> listen();
  // "127.0.0.1:<port>".
  std::string address() const;
  // Starts answering on the server's thread; call once.
  void serve(std::string path, std::function<LoopbackPage(const QueryValues&)> handler);
  // Stops accepting, closes every connection and waits for the thread; an answer the thread is writing
  // is finished first, so the browser that brought the redirect still gets its page. Safe to call more
  // than once.
  void shutdown();

  struct State;

 private:
  explicit RedirectServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::protocol::oauth
