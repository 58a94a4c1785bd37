// Fixtures of the discovery tests: a loopback site that serves fixed documents, Agent Card and AI
// Catalog texts, and an in-memory card cache.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cardcache/cardcache.hpp"

namespace kivo::discover::testing {

// Gives the discovery tests their card texts, a real HTTP server to probe and a count of cached
// entries. A Site listens on its own thread, so its handler and the test share the page table and
// the request counter under one mutex. It is already bound when the constructor returns, and pages
// can be set or replaced while it runs.
inline std::string cardJson(const std::string& name, const std::string& description = "An agent") {
  // Both texts are pasted in unescaped, so they must not contain quotes or backslashes.
  return R"({"name": ")" + name + R"(", "description": ")" + description + R"(", "version": "1",
    "supportedInterfaces": [{"url": "http://127.0.0.1:1/rpc", "protocolBinding": "JSONRPC", "protocolVersion": "1.0"}],
    "capabilities": {}, "defaultInputModes": [], "defaultOutputModes": [], "skills": []})";
}

// A site on a loopback address: serves what the test set per path (404 elsewhere), counts requests.
class Site {
 public:
  struct Page {
    int status = 200;
    std::string body{};
    std::string location{};
  };

  explicit Site(const std::string& address = "127.0.0.1") {
    // One request per connection, so every request needs a connection of its own and shows up as a
    // separate dial.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // Counted before the lookup, so requests answered with 404 are included.
      ++requests_;
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/json");
    });
    // Binding here, not on the thread, makes the port known at once and lets a failure reach the
    // caller as an exception.
    port_ = server_.bind_to_any_port(address);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + address);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 500 × 10 ms, or 5 seconds, for the thread to start serving.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    address_ = address;
  }
  ~Site() {
    // Stopping makes the listening call return; without it the join would not end.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void set(const std::string& path, Page page) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(page);
  }
  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Page> pages_;
  int requests_ = 0;
  int port_ = 0;
  std::string address_;
};

// The number of entries a card cache holds.
inline size_t cacheEntries(const cardcache::Cache& cache) {
  // With the error code a cache directory that does not exist counts as 0 entries instead of
  // throwing.
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(cache.dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace kivo::discover::testing
