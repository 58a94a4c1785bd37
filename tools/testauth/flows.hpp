// The test authorization server's OAuth endpoints: the authorization endpoint with its consent page, the
// token endpoint (authorization code with PKCE, refresh token with rotation, device code), device
// authorization with its verification page, revocation (RFC 7009) and introspection (RFC 7662). Codes and
// tokens live in memory; their behaviour follows the members of the server's configuration entry.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::testauth {

class OAuthFlows {
 public:
  OAuthFlows();
  ~OAuthFlows();

  // Answers a request to one of the endpoints under `issuer` ("/authorize", "/authorize/decision",
  // "/token", "/device", "/device/verify", "/revoke", "/introspect"); false when `endpoint` is none of
  // them. `server` is the server's configuration entry, "{base}" already replaced.
  bool handle(const nlohmann::json& server, const std::string& issuer, const std::string& endpoint,
              const httplib::Request& req, httplib::Response& res);
  // How many requests of each kind were answered with a token, and how many tokens were revoked:
  // {"authorization_code": n, "refresh_token": n, "device_code": n, "revoked": n}.
  nlohmann::json counts();
  // Sets the counts, and the token failures already served, back to zero (codes and tokens stay valid).
  void resetCounts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::testauth
