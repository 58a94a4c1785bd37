// The pieces of an authorization-code sign-in (RFC 6749 with PKCE, RFC 7636, and the "iss" check of
// RFC 9207) that the Manager's beginSignIn and completeSignIn are made of.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/url.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {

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
