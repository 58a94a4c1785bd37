// The pieces of an authorization-code sign-in (RFC 6749 with PKCE, RFC 7636, and the "iss" check of
// RFC 9207) that the Manager's beginSignIn and completeSignIn are made of.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "protocol/oauth/endpoints.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {

// The client and grant key of one sign-in.
struct SignInTarget {
  GrantKey key{};
  bool omitResource = false;  // the registration's: requests leave out "resource"
};

// The client for the requirement's server (errors pass through clientError) and the key: the requirement's
// issuer and resource, the client ID, and `scopes`, else the requirement's, else the registration's.
Result<SignInTarget> chooseSignInTarget(const std::vector<Registration>& clients, std::string_view defaultClientId,
                                        const Requirement& requirement, const std::vector<std::string>& scopes);

// The grant a sign-in obtained: the target's key, the requirement's endpoints, created `now`, with the
// token answer applied.
Grant newGrant(const SignInTarget& target, const Endpoints& endpoints, const TokenResponse& answer, Timestamp now);

// The redirect path of a browser sign-in: "/callback" for an empty one; it must start with "/" and be a
// plain URL path (no "?", "#", "{", "}", blank or tab, nothing to escape).
Result<std::string> checkRedirectPath(std::string_view path);

// The loopback pages of a browser sign-in.
inline constexpr std::string_view kAuthorizedPage = "Authorized. You can close this tab.\n";
inline constexpr std::string_view kNotGrantedPage = "Authorization was not granted. You can close this tab.\n";

// "the authorization server has no authorization endpoint".
const Error& errNoAuthorizationEndpoint();

// 26 characters of the RFC 4648 base32 alphabet from 130 random bits; a PKCE verifier is two of them.
std::string randomState();
// The S256 challenge of a verifier: base64url of its SHA-256, without padding.
std::string pkceChallenge(std::string_view verifier);

// The code of an authorization response, after its checks: the state equals `state` (compared in
// constant time); an "iss" is exactly the server's issuer, and is present when the server announced it;
// an "error" is an OAuth ResponseError.
Result<std::string> authorizationCode(const QueryValues& query, std::string_view state, const Endpoints& endpoints);

}  // namespace kivo::protocol::oauth
