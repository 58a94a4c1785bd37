// The test authorization server's HTTP face: authorization-server metadata and protected-resource
// metadata at the well-known paths, protected resources that answer 401 with a challenge, redirects and
// raw documents, all described by one JSON configuration that a test may replace while it runs.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::testauth {

class AuthServer {
 public:
  AuthServer();
  ~AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  // Binds 127.0.0.1 at the port (0: a free one) and returns the port, or -1.
  int bind(int port);
  // http://127.0.0.1:<port> (after bind).
  std::string baseUrl() const;
  // Replaces the configuration; an empty string, or the reason it is refused.
  std::string configure(const nlohmann::json& config);
  void setVerbose(bool verbose);
  // Serves until stop() is called.
  void run();
  // Asks run() to return; safe from any thread, at any time.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The configuration served when none is given: one authorization server whose issuer is the base URL
// (S256, authorization and device endpoints) and one protected resource at /agent.
nlohmann::json defaultConfig();

}  // namespace kivo::testauth
