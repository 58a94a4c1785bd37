// The authorization-code sign-in for hosts that receive the redirect themselves, and revocation.
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/signin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {

struct PendingSignIn::Request {
  std::string redirectUri;
  std::string codeVerifier;
  Endpoints endpoints;
  GrantKey key;
  bool omitResource = false;
};

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kStateLength = 26;

// Compares without stopping at the first difference, so the time taken tells nothing of the state.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

const Error& errNoAuthorizationEndpoint() {
  static const Error e = sentinel("the authorization server has no authorization endpoint");
  return e;
}

std::string randomState() {
  std::string bytes = randomBytes(kStateLength);
  std::string out;
  for (char b : bytes) out += kBase32Alphabet[static_cast<unsigned char>(b) & 31];
  return out;
}

std::string pkceChallenge(std::string_view verifier) {
  return base64UrlEncode(sha256(verifier));
}

Result<std::string> authorizationCode(const QueryValues& query, std::string_view state, const Endpoints& endpoints) {
  if (state.empty()) return Error::msg("authorization request has no state");
  if (!equalConstantTime(query.get("state"), state)) return Error::msg("authorization response has an unexpected state");
  auto iss = query.all().find("iss");
  if (iss != query.all().end()) {
    if (iss->second.size() != 1 || iss->second.front() != endpoints.issuer) {
      return errorf("authorization response is from issuer {}, want {}", quote(joinStrings(iss->second, ", ")),
                    quote(endpoints.issuer));
    }
  } else if (endpoints.authorizationResponseIss) {
    return errorf("authorization response from {} has no iss parameter", endpoints.issuer);
  }
  if (query.has("error")) return makeError<ResponseError>(query.get("error"), query.get("error_description"));
  std::string code = query.get("code");
  if (code.empty()) return Error::msg("authorization response has no code");
  return code;
}

Result<PendingSignIn> Manager::beginSignIn(const Context& ctx, const Requirement& requirement,
                                           const std::string& redirectUri, const std::vector<std::string>& scopes) {
  auto choice = selectClient(clients, defaultClientId, requirement.endpoints);
  if (!choice.ok()) return clientError(choice.error());
  const Registration& client = choice->registration;
  const auto& wanted = !scopes.empty() ? scopes : !requirement.scopes.empty() ? requirement.scopes : client.scopes;
  const GrantKey key = makeGrantKey(requirement.endpoints.issuer, client.clientId, requirement.resource, wanted);
  log::from(ctx).debug("starting the authorization code flow",
                       {{"resource", key.resource}, {"issuer", key.issuer}, {"client_id", key.clientId}});
  const Endpoints& e = requirement.endpoints;
  if (!sameIssuer(key.issuer, e.issuer)) {
    return errorf("grant key for issuer {} used with authorization server {}", quote(key.issuer), e.issuer);
  }
  if (e.authorization.empty()) return errorfWith(errNoAuthorizationEndpoint(), "{}: {}", errNoAuthorizationEndpoint(), e.issuer);
  if (Error err = checkSecureUrl(e.authorization)) return errorfWith(err, "invalid authorization endpoint: {}", err);
  auto endpoint = parseUrl(e.authorization);
  if (!endpoint.ok()) return errorfWith(endpoint.error(), "invalid authorization endpoint: {}", endpoint.error());
  if (redirectUri.empty()) return Error::msg("no redirect URI");

  auto request = std::make_shared<PendingSignIn::Request>();
  request->redirectUri = redirectUri;
  request->codeVerifier = randomState() + randomState();
  request->endpoints = e;
  request->key = key;
  request->omitResource = client.omitResource;

  PendingSignIn pending;
  pending.state = randomState();
  QueryValues params = parseQueryLenient(endpoint->rawQuery);
  params.set("response_type", "code");
  params.set("client_id", key.clientId);
  params.set("redirect_uri", redirectUri);
  params.set("state", pending.state);
  params.set("code_challenge", pkceChallenge(request->codeVerifier));
  params.set("code_challenge_method", "S256");
  if (!key.scopes.empty()) params.set("scope", joinStrings(key.scopes, " "));
  if (!client.omitResource && !key.resource.empty()) params.set("resource", key.resource);
  endpoint->rawQuery = params.encode();
  pending.url = endpoint->toString();
  pending.request = std::move(request);
  return pending;
}

Result<Grant> Manager::completeSignIn(const Context& ctx, const PendingSignIn& pending, const QueryValues& query) {
  if (!pending.request) return Error::msg("CompleteSignIn needs a PendingSignIn from BeginSignIn");
  const PendingSignIn::Request& r = *pending.request;
  auto code = authorizationCode(query, pending.state, r.endpoints);
  if (!code.ok()) return code.error();
  QueryValues form;
  form.set("grant_type", "authorization_code");
  form.set("client_id", r.key.clientId);
  if (!r.omitResource && !r.key.resource.empty()) form.set("resource", r.key.resource);
  form.set("code", *code);
  form.set("redirect_uri", r.redirectUri);
  form.set("code_verifier", r.codeVerifier);
  auto answer = requestToken(ctx, httpClient, r.endpoints.token, form);
  if (!answer.ok()) return answer.error();

  Grant grant;
  grant.issuer = r.key.issuer;
  grant.clientId = r.key.clientId;
  grant.resource = r.key.resource;
  grant.scopes = r.key.scopes;
  grant.endpoints = r.endpoints;
  grant.createdAt = currentTime();
  grant.omitResource = r.omitResource;
  applyTokenResponse(grant, *answer, currentTime());
  if (Error e = save(ctx, grant)) return e;
  return grant;
}

Error Manager::revoke(const Context& ctx, const Grant& grant) {
  Grant target = grant;
  auto stored = activeStore().get(ctx, grant.id());
  if (stored.ok()) {
    target = stored.take();
  } else if (!is(stored.error(), errGrantNotFound())) {
    return asFailure(wrap(stored.error(), "reading the grant store"));
  }
  Error outcome = revokeGrantRequest(ctx, httpClient, target);

  const Context detached = log::withLogger(Context::background(), log::from(ctx));
  auto unlock = lock(detached);
  if (!unlock.ok()) return unlock.error();
  auto [work, cancel] = withTimeout(detached, kLockedWorkTime);
  Error removed = activeStore().remove(work, grant.id());
  cancel();
  (*unlock)();
  if (removed) return asFailure(wrap(removed, "deleting the grant"));
  return outcome;
}

}  // namespace kivo::protocol::oauth
