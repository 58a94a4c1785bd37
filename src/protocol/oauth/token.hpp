// The token client's requests to an authorization server: form posts (RFC 6749) that never follow
// redirects and read at most 1 MiB, token responses with their checks, the refresh request and the
// revocation request (RFC 7009).
//
//   auto refreshed = oauth::refreshGrantRequest(ctx, client, grant, now);
//   if (!refreshed.ok() && oauth::isResponseError(refreshed.error(), "invalid_grant")) ...   // sign in again
//
// No token, code or response body ever appears in an error: a body that can't be read is described by
// its position, not its content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "protocol/http/http.hpp"
#include "protocol/oauth/grant.hpp"

namespace kivo::protocol::oauth {

// An OAuth error response: "<code>: <description>", or "OAuth error response without an error code".
class ResponseError final : public ErrorNode {
 public:
  ResponseError(std::string code, std::string description)
      : code(std::move(code)), description(std::move(description)) {}
  std::string message() const override;

  std::string code;
  std::string description;
};

// Whether err is or wraps an OAuth error response with this code.
bool isResponseError(const Error& err, std::string_view code);

// "the authorization server has no revocation endpoint".
const Error& errNoRevocationEndpoint();

// A number of seconds is never taken as more than 365 days.
inline constexpr int64_t kMaxSecondsValue = 365LL * 24 * 3600;

// "expires_in" or "interval": a JSON number or a number in a JSON string; "" and null are 0; anything
// else fails with "invalid number <json>".
Result<int64_t> readSeconds(const nlohmann::json& value);

// The members kivo reads from a token endpoint's answer.
struct TokenResponse {
  std::string accessToken{};
  std::string tokenType{};
  int64_t expiresIn = 0;
  std::string refreshToken{};
  std::optional<std::string> scope{};
};

// Posts `form` (encoded in key order) to `endpoint`, which must be secure, with Accept: application/json.
// A redirect is not followed; a body over 1 MiB, an OAuth error body (whatever the status) or another
// status outside 2xx fails. With `needsResult`, an empty 2xx body fails too. Gives the body.
Result<std::string> postForm(const Context& ctx, const http::Client& client, const std::string& endpoint,
                             const QueryValues& form, bool needsResult);

// A token request: the answer must carry an access token of type bearer (any case) or none.
Result<TokenResponse> requestToken(const Context& ctx, const http::Client& client, const std::string& endpoint,
                                   const QueryValues& form);

// Applies a token answer: the access token, the refresh token only when a new one came, the granted
// scopes when the answer names them, the token type, and the expiry (unset unless at least 1 second).
void applyTokenResponse(Grant& grant, const TokenResponse& response, Timestamp now);

// A copy of the grant refreshed with its refresh token ("the grant has no refresh token" without one).
Result<Grant> refreshGrantRequest(const Context& ctx, const http::Client& client, const Grant& grant, Timestamp now);

// Revokes the refresh token, else the access token, at the server's revocation endpoint.
Error revokeGrantRequest(const Context& ctx, const http::Client& client, const Grant& grant);

}  // namespace kivo::protocol::oauth
