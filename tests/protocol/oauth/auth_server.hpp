// kivo-testauth run from a test: started on a free port of 127.0.0.1, configured over its control
// endpoint, and asked which paths it was sent.
//
//   TestAuthServer as;
//   as.configure({{"servers", {{{"path", "/tenant"}, {"publish", {"openid"}}}}}});
//   ... fetch as.url("/tenant") ...
//   EXPECT_EQ(as.requestedPaths(), (std::vector<std::string>{...}));
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testagent/agent_process.hpp"

namespace kivo::testing {

class TestAuthServer {
 public:
  TestAuthServer() : process_({KIVO_TESTAUTH_PATH, "--exit-on-stdin-eof"}) {}

  // http://127.0.0.1:<port>
  const std::string& base() const { return process_.readyLine(); }
  std::string url(const std::string& path) const { return base() + path; }

  // Replaces the server's configuration ("{base}" in its texts stands for base()) and clears the log.
  void configure(const nlohmann::json& config) {
    auto res = control().Put("/_testauth/config", config.dump(), "application/json");
    if (!res || res->status != 204) throw std::runtime_error("kivo-testauth refused the configuration");
    clearRequests();
  }

  // The paths of the requests received since the last clear, in order.
  std::vector<std::string> requestedPaths() {
    auto res = control().Get("/_testauth/requests");
    if (!res || res->status != 200) throw std::runtime_error("kivo-testauth gave no request log");
    std::vector<std::string> out;
    for (const auto& entry : nlohmann::json::parse(res->body)) out.push_back(entry["path"].get<std::string>());
    return out;
  }

  void clearRequests() { control().Delete("/_testauth/requests"); }

  // The tokens issued per grant type and the tokens revoked (GET /_testauth/counts).
  nlohmann::json counts() {
    auto res = control().Get("/_testauth/counts");
    if (!res || res->status != 200) throw std::runtime_error("kivo-testauth gave no counts");
    return nlohmann::json::parse(res->body);
  }

  // The introspection answer (RFC 7662) for a token of the server at `issuerPath`.
  nlohmann::json introspect(const std::string& token, const std::string& issuerPath = "") {
    httplib::Params form{{"token", token}};
    auto res = control().Post(issuerPath + "/introspect", form);
    if (!res || res->status != 200) throw std::runtime_error("kivo-testauth gave no introspection answer");
    return nlohmann::json::parse(res->body);
  }

 private:
  httplib::Client control() const { return httplib::Client(base()); }

  ServerProcess process_;
};

}  // namespace kivo::testing
