// Sign-in by the authorization-code flow: in a browser with the loopback redirect server, or for hosts
// that receive the redirect themselves; the choice between it and the device flow; and revocation.
#include <condition_variable>
#include <mutex>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/loopback.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/signin.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {

// What must survive between sending the user to the authorization server and exchanging the code.
// The token request has to repeat the same redirect URI and prove knowledge of the verifier.
struct PendingSignIn::Request {
  std::string redirectUri;
  // Stays on this side until the token request; the authorization URL carries only its hash.
  std::string codeVerifier;
  Endpoints endpoints;
  SignInTarget target;
};

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Each character carries 5 bits, so 26 of them make 130 random bits.
constexpr size_t kStateLength = 26;

// Compares without stopping at the first difference, so the time taken tells nothing of the state.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// One shared object, so callers can recognize this error by identity even after beginSignIn wraps
// it in a longer message.
const Error& errNoAuthorizationEndpoint() {
  static const Error e = sentinel("the authorization server has no authorization endpoint");
  return e;
}

std::string randomState() {
  std::string bytes = randomBytes(kStateLength);
  std::string out;
  // The low five bits choose the character: byte 33 gives 33 & 31 = 1, which is B. As 256 is a
  // multiple of 32, every character is equally likely.
  for (char b : bytes) out += kBase32Alphabet[static_cast<unsigned char>(b) & 31];
  return out;
}

// The S256 method of PKCE: the server hashes the verifier from the token request in the same way
// and compares it with this value.
std::string pkceChallenge(std::string_view verifier) {
  return base64UrlEncode(sha256(verifier));
}

// The order of checks matters. State comes first, so nothing else in a response to some other
// request is believed; then the issuer; and only then the server's error or code. The OAuth error
// is the one failure returned as ResponseError, which answerRedirect uses to tell it from a stray
// request.
Result<std::string> authorizationCode(const QueryValues& query, std::string_view state, const Endpoints& endpoints) {
  // Without this check an empty expected state would match a response that has no state at all.
  if (state.empty()) return Error::msg("authorization request has no state");
  if (!equalConstantTime(query.get("state"), state)) return Error::msg("authorization response has an unexpected state");
  auto iss = query.all().find("iss");
  if (iss != query.all().end()) {
    // The parameter must occur exactly once and equal the issuer character for character. A
    // repeated iss is refused even if both values are right.
    if (iss->second.size() != 1 || iss->second.front() != endpoints.issuer) {
      return errorf("authorization response is from issuer {}, want {}", quote(joinStrings(iss->second, ", ")),
                    quote(endpoints.issuer));
    }
  } else if (endpoints.authorizationResponseIss) {
    // A missing iss is an error only if the server's endpoints say that it sends one; other
    // servers may leave it out.
    return errorf("authorization response from {} has no iss parameter", endpoints.issuer);
  }
  if (query.has("error")) return makeError<ResponseError>(query.get("error"), query.get("error_description"));
  std::string code = query.get("code");
  if (code.empty()) return Error::msg("authorization response has no code");
  return code;
}

Result<SignInTarget> chooseSignInTarget(const std::vector<Registration>& clients, std::string_view defaultClientId,
                                        const Requirement& requirement, const std::vector<std::string>& scopes) {
  auto choice = selectClient(clients, defaultClientId, requirement.endpoints);
  if (!choice.ok()) return clientError(choice.error());
  const Registration& client = choice->registration;
  // The first list that isn't empty wins: the caller's scopes, then the requirement's, then the
  // registration's. The lists are not merged.
  const auto& wanted = !scopes.empty() ? scopes : !requirement.scopes.empty() ? requirement.scopes : client.scopes;
  return SignInTarget{makeGrantKey(requirement.endpoints.issuer, client.clientId, requirement.resource, wanted),
                      client.omitResource};
}

Grant newGrant(const SignInTarget& target, const Endpoints& endpoints, const TokenResponse& answer, Timestamp now) {
  Grant grant;
  grant.issuer = target.key.issuer;
  grant.clientId = target.key.clientId;
  grant.resource = target.key.resource;
  // These are the scopes that were asked for. The token answer is applied last, on top of a grant
  // that already has its identity.
  grant.scopes = target.key.scopes;
  grant.endpoints = endpoints;
  grant.createdAt = now;
  grant.omitResource = target.omitResource;
  applyTokenResponse(grant, answer, now);
  return grant;
}

// The path goes unescaped into the redirect URI and is also what the loopback server listens for,
// so it may hold only characters that need no escaping. "/done" passes, while "/a?b" and "/a%20b"
// are refused for the ? and the %.
Result<std::string> checkRedirectPath(std::string_view path) {
  if (path.empty()) return std::string("/callback");
  if (path.front() != '/') return errorf("redirect path {} does not start with a slash", quote(path));
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  if (path.find_first_not_of(kPlain) != std::string_view::npos) {
    return errorf("redirect path {} is not a plain URL path", quote(path));
  }
  return std::string(path);
}

// Builds the authorization URL and the data needed to finish, without contacting the server.
// Everything is checked before the random values are made, so a failure leaves nothing to clean
// up.
Result<PendingSignIn> Manager::beginSignIn(const Context& ctx, const Requirement& requirement,
                                           const std::string& redirectUri, const std::vector<std::string>& scopes) {
  auto target = chooseSignInTarget(clients, defaultClientId, requirement, scopes);
  if (!target.ok()) return target.error();
  const GrantKey& key = target->key;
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
  // Two states in a row give 52 characters, within the 43 to 128 that PKCE demands and made only
  // of characters it allows.
  request->codeVerifier = randomState() + randomState();
  request->endpoints = e;
  request->target = *target;

  PendingSignIn pending;
  pending.state = randomState();
  // Starts from the query the endpoint already has, so a URL ending in ?tenant=x keeps that
  // parameter beside those of the flow.
  QueryValues params = parseQueryLenient(endpoint->rawQuery);
  params.set("response_type", "code");
  params.set("client_id", key.clientId);
  params.set("redirect_uri", redirectUri);
  params.set("state", pending.state);
  params.set("code_challenge", pkceChallenge(request->codeVerifier));
  params.set("code_challenge_method", "S256");
  if (!key.scopes.empty()) params.set("scope", joinStrings(key.scopes, " "));
  // The resource is left out for clients registered that way. exchangeCode applies the same
  // condition, so both requests agree.
  if (!target->omitResource && !key.resource.empty()) params.set("resource", key.resource);
  endpoint->rawQuery = params.encode();
  pending.url = endpoint->toString();
  pending.request = std::move(request);
  return pending;
}

Result<Grant> Manager::completeSignIn(const Context& ctx, const PendingSignIn& pending, const QueryValues& query) {
  // The request is set only by beginSignIn; a default-made PendingSignIn has none and is refused
  // here.
  if (!pending.request) return Error::msg("CompleteSignIn needs a PendingSignIn from BeginSignIn");
  auto code = authorizationCode(query, pending.state, pending.request->endpoints);
  if (!code.ok()) return code.error();
  return exchangeCode(ctx, pending, *code);
}

Result<Grant> Manager::exchangeCode(const Context& ctx, const PendingSignIn& pending, const std::string& code) {
  // Does not check the pointer itself. completeSignIn tests it first, and browserSignIn passes
  // what its own beginSignIn returned.
  const PendingSignIn::Request& r = *pending.request;
  QueryValues form;
  form.set("grant_type", "authorization_code");
  form.set("client_id", r.target.key.clientId);
  if (!r.target.omitResource && !r.target.key.resource.empty()) form.set("resource", r.target.key.resource);
  form.set("code", code);
  form.set("redirect_uri", r.redirectUri);
  form.set("code_verifier", r.codeVerifier);
  auto answer = requestToken(ctx, httpClient, r.endpoints.token, form);
  if (!answer.ok()) return answer.error();
  Grant grant = newGrant(r.target, r.endpoints, *answer, currentTime());
  // The grant is returned only once it is saved; if saving fails, the caller gets the error and no
  // grant.
  if (Error e = save(ctx, grant)) return e;
  return grant;
}

Result<Grant> Manager::signIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options) {
  if (!options.showUrl && !options.showCode) return Error::msg("SignInOptions sets neither ShowURL nor ShowCode");
  // With only showUrl the browser is used even if the requirement prefers the device flow, and
  // with only showCode the device flow is used. With both, the browser wins unless the device flow
  // is preferred or there is no authorization endpoint.
  const bool browser = !options.showCode || (options.showUrl && !requirement.preferDevice &&
                                             !requirement.endpoints.authorization.empty());
  return browser ? browserSignIn(ctx, requirement, options) : deviceSignIn(ctx, requirement, options);
}

Error Manager::sleepFor(const Context& ctx, Duration d) const {
  if (sleep) return sleep(ctx, d);
  // waitFor returning true means the context ended before the time was up, so its cause is
  // returned; a full wait gives an empty error.
  return ctx.waitFor(d) ? ctx.cause() : Error();
}

namespace {

// The first result the loopback handler delivers: the code, or the server's OAuth error.
struct RedirectOutcome {
  // Guards result, which the redirect handler writes and browserSignIn waits for.
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<Result<std::string>> result;

  void deliver(const Result<std::string>& r) {
    std::lock_guard lock(mu);
    // A browser may load the redirect page twice. The first outcome stays, so a later one can't
    // replace a code that is being exchanged.
    if (result) return;
    result = r;
    arrived.notify_all();
  }
};

// Answers one request to the redirect path, delivering what ends the sign-in.
LoopbackPage answerRedirect(RedirectOutcome& outcome, const QueryValues& query, const std::string& state,
                            const Endpoints& endpoints) {
  auto code = authorizationCode(query, state, endpoints);
  // A wrong state, a wrong issuer or a missing code answers only this request with 400. Nothing is
  // delivered, so the sign-in keeps waiting and the genuine redirect can still complete it.
  if (!code.ok() && !as<ResponseError>(code.error())) {
    return {400, fmt::format("Authorization failed: {}. You can close this tab.\n", code.error())};
  }
  outcome.deliver(code);
  if (!code.ok()) return {403, std::string(kNotGrantedPage)};
  return {200, std::string(kAuthorizedPage)};
}

}  // namespace

Result<Grant> Manager::browserSignIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options) {
  auto path = checkRedirectPath(options.redirectPath);
  if (!path.ok()) return path.error();
  // The server must be listening first, because its address becomes part of the redirect URI in
  // the authorization URL.
  auto server = RedirectServer::listen();
  if (!server.ok()) return server.error();
  auto pending = beginSignIn(ctx, requirement, "http://" + (*server)->address() + *path, options.scopes);
  if (!pending.ok()) return pending.error();

  // Shared with the request handler and the cancel callback, so it lives as long as either of
  // them. The handler also gets copies of the state and endpoints and does not lean on pending.
  auto outcome = std::make_shared<RedirectOutcome>();
  (*server)->serve(*path, [outcome, state = pending->state, endpoints = pending->request->endpoints](
                              const QueryValues& query) { return answerRedirect(*outcome, query, state, endpoints); });
  // Called only after the handler is in place, so even an immediate redirect finds the page.
  options.showUrl(pending->url);

  std::optional<Result<std::string>> result;
  {
    // Cancellation alone does not wake a condition variable. Taking the mutex before notifying
    // keeps the wake-up from slipping in between the waiter's check of ctx.done() and its going to
    // sleep.
    CancelGuard wake(ctx, [outcome] {
      std::lock_guard lock(outcome->mu);
      outcome->arrived.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    outcome->arrived.wait(lock, [&] { return outcome->result.has_value() || ctx.done(); });
    // Copied under the lock. The block then releases the mutex before the server is shut down, so
    // a handler still in deliver is not left blocked on it.
    result = outcome->result;
  }
  (*server)->shutdown();
  // Decided by the result and not by the context: if a redirect and a cancellation arrive
  // together, the delivered outcome is used. No result means that the context ended the wait.
  if (!result) {
    Error why = ctx.cause();
    return errorfWith(why, "waiting for authorization: {}", why);
  }
  if (!result->ok()) return result->error();
  return exchangeCode(ctx, *pending, **result);
}

Error Manager::revoke(const Context& ctx, const Grant& grant) {
  Grant target = grant;
  auto stored = activeStore().get(ctx, grant.id());
  // The stored copy is preferred, because a refresh may have changed the tokens since the caller
  // got its grant. If the store has none, the caller's copy is revoked.
  if (stored.ok()) {
    target = stored.take();
  } else if (!is(stored.error(), errGrantNotFound())) {
    return asFailure(wrap(stored.error(), "reading the grant store"));
  }
  // Sent before the lock is taken, so a slow server does not hold up other users of the store. The
  // outcome is kept for the end: the grant is deleted here even when the server could not be told.
  Error outcome = revokeGrantRequest(ctx, httpClient, target);

  // From here on the caller's cancellation no longer counts, so a revocation that has been sent is
  // still followed by the deletion.
  const Context detached = log::withLogger(Context::background(), log::from(ctx));
  auto unlock = lock(detached);
  if (!unlock.ok()) return unlock.error();
  auto [work, cancel] = withTimeout(detached, kLockedWorkTime);
  Error removed = activeStore().remove(work, grant.id());
  cancel();
  (*unlock)();
  // A failed deletion takes precedence over the server's answer, since the grant may then still be
  // in the store.
  if (removed) return asFailure(wrap(removed, "deleting the grant"));
  return outcome;
}

}  // namespace kivo::protocol::oauth
