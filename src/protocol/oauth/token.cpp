// Form posts to an authorization server, token answers, refresh and revocation requests.
#include "protocol/oauth/token.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace kivo::protocol::oauth {

using nlohmann::json;

namespace {

// The parser's description of a document that isn't JSON, without the text it last read: the body
// may hold a token.
Error unreadableBody(const Error& parseFailure) {
  // Only what stands before the "; last read" marker goes into the new error. requestToken sends
  // parse failures through here before it puts them in its own message.
  return Error::msg(std::string(cut(parseFailure.message(), "; last read").before));
}

// The OAuth error a body carries: a JSON object with a non-empty "error".
std::optional<ResponseError> errorBody(const std::string& body) {
  auto doc = parseJsonDocument(body);
  // Not being a JSON object is no failure here. postForm then goes on to its status error, or
  // hands a 2xx body back for requestToken to parse and report.
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto code = doc->find("error");
  if (code == doc->end() || !code->is_string() || code->get<std::string>().empty()) return std::nullopt;
  std::string description;
  auto d = doc->find("error_description");
  // A description of another type is dropped, and the code is still reported without it.
  if (d != doc->end() && d->is_string()) description = d->get<std::string>();
  return ResponseError(code->get<std::string>(), description);
}

// A missing member and one of the wrong type both read as "". An answer with "access_token": 5
// therefore ends in requestToken's "returned no access_token" error.
std::string textOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ResponseError::message() const {
  std::string text = code.empty() ? "OAuth error response without an error code" : code;
  if (!description.empty()) text += ": " + description;
  return text;
}

bool isResponseError(const Error& err, std::string_view code) {
  const auto* e = as<ResponseError>(err);
  return e && e->code == code;
}

const Error& errNoRevocationEndpoint() {
  static const Error e = sentinel("the authorization server has no revocation endpoint");
  return e;
}

Result<int64_t> readSeconds(const json& value) {
  auto invalid = [&] { return errorf("invalid number {}", value.dump()); };
  double number = 0;
  // Null gives 0, which is also how requestToken passes on a missing "expires_in";
  // applyTokenResponse reads 0 as no known expiry.
  if (value.is_null()) return int64_t{0};
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text.empty()) return int64_t{0};
    auto parsed = parseDouble(text);
    if (!parsed) return invalid();
    number = *parsed;
  } else {
    return invalid();
  }
  // NaN has to be caught here: it compares false with both limits below and would reach the
  // integer cast, which is undefined for it.
  if (!std::isfinite(number)) return invalid();
  // Fractions are cut toward zero, so 3599.9 gives 3599 and 0.9 gives 0.
  number = std::trunc(number);
  // The limits are applied while the value is still a double, because casting something like 1e300
  // to int64_t is undefined. 1e300 gives 31536000, and the negative side mirrors it.
  if (number > static_cast<double>(kMaxSecondsValue)) return kMaxSecondsValue;
  if (number < -static_cast<double>(kMaxSecondsValue)) return -kMaxSecondsValue;
  return static_cast<int64_t>(number);
}

Result<std::string> postForm(const Context& ctx, const http::Client& client, const std::string& endpoint,
                             const QueryValues& form, bool needsResult) {
  // The destination is checked before the request is built, as the form can hold a refresh or
  // access token.
  if (Error e = checkSecureUrl(endpoint)) return e;
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = form.encode();
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  // This hands a 3xx answer back as it is, so the form and its tokens aren't sent on to wherever
  // the server points. The status check below turns it into an error.
  req.checkRedirect = [](const http::Request&, const std::vector<http::Request>&) { return http::errUseLastResponse(); };
  auto resp = client.send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  const int status = resp->statusCode;
  if (status >= 300 && status < 400) {
    resp->body->close();
    return errorf("POST {}: HTTP {} redirect not followed", endpoint, status);
  }
  const bool success = status >= 200 && status < 300;
  // A caller that needs no result, such as revokeGrantRequest, gets an empty string and the body
  // is closed unread.
  if (success && !needsResult) {
    resp->body->close();
    return std::string();
  }
  // The one extra byte tells a body of exactly the limit, which passes, from a larger one, which
  // fails below.
  auto body = http::readAll(*resp->body, kMaxMetadataBytes + 1);
  // Closing comes before the checks, so none of the returns below leaves the body open.
  resp->body->close();
  if (!body.ok()) return errorfWith(body.error(), "reading response from {}: {}", endpoint, body.error());
  if (body->size() > kMaxMetadataBytes) {
    return errorf("response from {} is larger than {} bytes", endpoint, kMaxMetadataBytes);
  }
  if (!success) {
    // The server's own code wins over the bare status, so that a caller can find "invalid_grant"
    // with isResponseError. The status is reported only when the body has no such code.
    if (auto oauthError = errorBody(*body)) return makeError<ResponseError>(*oauthError);
    return makeError<MetadataStatusError>("POST", endpoint, status);
  }
  if (trim(*body).empty()) return errorf("POST {}: empty response", endpoint);
  // An error object sent with a 2xx status fails here too, before requestToken looks for tokens in
  // it.
  if (auto oauthError = errorBody(*body)) return makeError<ResponseError>(*oauthError);
  return body;
}

Result<TokenResponse> requestToken(const Context& ctx, const http::Client& client, const std::string& endpoint,
                                   const QueryValues& form) {
  auto body = postForm(ctx, client, endpoint, form, true);
  if (!body.ok()) return body.error();
  auto doc = parseJsonDocument(*body);
  if (!doc.ok() || !doc->is_object()) {
    Error why = doc.ok() ? Error::msg("the answer is not a JSON object") : unreadableBody(doc.error());
    return errorfWith(why, "parsing response from {}: {}", endpoint, why);
  }
  TokenResponse r;
  r.accessToken = textOf(*doc, "access_token");
  r.tokenType = textOf(*doc, "token_type");
  r.refreshToken = textOf(*doc, "refresh_token");
  // scope stays unset unless the member is a string. applyTokenResponse needs the difference:
  // unset keeps the grant's scopes, while "" replaces them.
  if (doc->contains("scope") && (*doc)["scope"].is_string()) r.scope = textOf(*doc, "scope");
  auto expires = readSeconds(doc->value("expires_in", json()));
  // An unreadable expiry fails the whole answer, even if it carries a usable access token.
  if (!expires.ok()) return errorfWith(expires.error(), "parsing response from {}: {}", endpoint, expires.error());
  r.expiresIn = *expires;
  if (r.accessToken.empty()) return errorf("token endpoint {} returned no access_token", endpoint);
  if (!r.tokenType.empty() && !equalFold(r.tokenType, "bearer")) {
    return errorf("token endpoint {} returned unsupported token type {}", endpoint, quote(r.tokenType));
  }
  return r;
}

void applyTokenResponse(Grant& grant, const TokenResponse& response, Timestamp now) {
  grant.accessToken = response.accessToken;
  // A server may leave out the refresh token when the old one stays valid, so the old one is kept.
  // refreshable is worked out afterwards, from whichever token the grant now holds.
  if (!response.refreshToken.empty()) grant.refreshToken = response.refreshToken;
  grant.refreshable = !grant.refreshToken.empty();
  if (response.scope) grant.grantedScopes = normalizeScopes(fields(*response.scope));
  grant.tokenType = response.tokenType;
  if (response.expiresIn >= 1) {
    grant.expiresAt = now + std::chrono::seconds(response.expiresIn);
  } else {
    // The grant may be a copy that still has the previous token's expiry. Without the reset, the
    // new token would seem to run out at the old time.
    grant.expiresAt.reset();
  }
}

Result<Grant> refreshGrantRequest(const Context& ctx, const http::Client& client, const Grant& grant, Timestamp now) {
  if (grant.refreshToken.empty()) return Error::msg("the grant has no refresh token");
  QueryValues form;
  form.set("grant_type", "refresh_token");
  form.set("client_id", grant.clientId);
  const std::string resource = grant.key().resource;
  // The resource comes from the grant's key, and is left out when empty or when the grant's
  // omitResource flag says so.
  if (!grant.omitResource && !resource.empty()) form.set("resource", resource);
  form.set("refresh_token", grant.refreshToken);
  auto answer = requestToken(ctx, client, grant.endpoints.token, form);
  if (!answer.ok()) return answer.error();
  // The answer is applied to a copy, so the caller's grant is unchanged on success and failure
  // alike. Fields the answer doesn't set, such as the endpoints, carry over.
  Grant refreshed = grant;
  applyTokenResponse(refreshed, *answer, now);
  return refreshed;
}

Error revokeGrantRequest(const Context& ctx, const http::Client& client, const Grant& grant) {
  if (grant.endpoints.revocation.empty()) {
    return errorfWith(errNoRevocationEndpoint(), "{}: {}", errNoRevocationEndpoint(), grant.issuer);
  }
  QueryValues form;
  // One call sends one token. With both present the refresh token goes, and the access token isn't
  // sent.
  if (!grant.refreshToken.empty()) {
    form.set("token", grant.refreshToken);
    form.set("token_type_hint", "refresh_token");
  } else if (!grant.accessToken.empty()) {
    form.set("token", grant.accessToken);
    form.set("token_type_hint", "access_token");
  } else {
    return Error::msg("the grant has no token to revoke");
  }
  form.set("client_id", grant.clientId);
  // Passing false lets a 2xx answer with an empty body count as success, which is all a revocation
  // needs.
  auto answer = postForm(ctx, client, grant.endpoints.revocation, form, false);
  return answer.ok() ? Error() : answer.error();
}

}  // namespace kivo::protocol::oauth
