// A loopback HTTP server for card tests: cpp-httplib on 127.0.0.1 with an ephemeral port (or on a Unix
// socket), serving in a background thread and recording the requests it saw.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  httplib::Headers headers;
};

class TestServer {
 public:
  TestServer() : TestServer(std::make_unique<httplib::Server>()) {}
  // An HTTPS server with the certificate and key in these PEM files.
  TestServer(const std::string& certFile, const std::string& keyFile)
      : TestServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {}

  explicit TestServer(std::unique_ptr<httplib::Server> server) : owned_(std::move(server)), server_(*owned_) {
    // One request per connection, so stopping never waits for an idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
    // Recorded before routing, so a request is in seen() by the time its response arrives.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      seen_.push_back({req.method, req.path, query, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() { stop(); }

  httplib::Server& server() { return server_; }

  // Binds to 127.0.0.1 on a free port and serves until stop(); returns once the server accepts.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    run();
  }
  // Serves on a Unix socket at `path` instead.
  void startUnix(const std::string& path) {
    server_.set_address_family(AF_UNIX);
    if (!server_.bind_to_port(path, 80)) throw std::runtime_error("cannot bind the Unix socket " + path);
    run();
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string origin() const {
    return (dynamic_cast<httplib::SSLServer*>(&server_) ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(port_);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    if (!server_.is_valid()) throw std::runtime_error("server is not valid (certificate or key?)");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kivo::testing
