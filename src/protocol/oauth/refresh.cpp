// The Manager's grant lookup and refresh: finding the grant for a requirement or a URL, refreshing it
// under the lock, and handing out an access token.
#include "base/format.hpp"
#include "base/log.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"
#include "protocol/oauth/token.hpp"

namespace kivo::protocol::oauth {

namespace {

// Time allowed for writing a refreshed grant, set apart from the limit for the whole locked
// section.
constexpr Duration kStoreRefreshedTime = std::chrono::seconds(10);

// The stored grant of `id`, nothing when there is none.
Result<std::optional<Grant>> readGrant(const Context& ctx, Store& store, const std::string& id) {
  auto g = store.get(ctx, id);
  if (g.ok()) return std::optional<Grant>(g.take());
  // Only the not-found error becomes an empty result. Every other store error stays an error, so a
  // store that can't be read is not mistaken for one without a grant.
  if (is(g.error(), errGrantNotFound())) return std::optional<Grant>();
  return asFailure(wrap(g.error(), "reading the grant store"));
}

}  // namespace

// Returns the grant unchanged while it is fresh, without taking the lock. Otherwise refresh gets
// only the key and reads the grant again; the empty rejected token is ignored because force is
// false.
Result<std::optional<Grant>> Manager::useGrant(const Context& ctx, const Grant& grant) {
  if (!grant.needsRefresh(currentTime())) return std::optional<Grant>(grant);
  return refresh(ctx, false, "", grant.key());
}

// Gives a usable grant, nothing when only a new sign-in can help, or an error. With force the
// caller reports that the agent refused rejectedToken, so that token is not returned even if it
// has not expired.
Result<std::optional<Grant>> Manager::refresh(const Context& ctx, bool force, const std::string& rejectedToken,
                                              const GrantKey& key) {
  auto unlock = lock(ctx);
  if (!unlock.ok()) return unlock.error();
  // The context may have ended while waiting for the lock, so it is checked once more. The lock
  // must be released by hand on this path.
  if (ctx.err()) {
    (*unlock)();
    return asFailure(wrap(ctx.cause(), "locking grants"));
  }
  // Cut off from the caller's cancellation: a server may replace the refresh token when it
  // answers, and stopping before the answer is stored would lose the new one. kLockedWorkTime
  // bounds the work instead, and the caller's logger is kept.
  const Context detached = log::withLogger(Context::background(), log::from(ctx));
  auto [work, cancel] = withTimeout(detached, kLockedWorkTime);
  // Wrapped in a lambda so that each of its many returns passes through the cancel and unlock
  // below.
  auto result = [&, &work = work]() -> Result<std::optional<Grant>> {
    Store& target = activeStore();
    // Read again under the lock, since another holder may have refreshed or removed the grant
    // after the caller looked it up.
    auto found = readGrant(work, target, key.id());
    if (!found.ok() || !*found) return found;
    const Grant stored = **found;
    if (stored.accessToken.empty() && stored.refreshToken.empty()) return std::optional<Grant>();
    const Timestamp now = currentTime();
    // With force, a stored token that differs from the rejected one is a newer one. If two calls
    // both sent token A and the first has already stored B, the second gets B here without another
    // request.
    if (!stored.needsRefresh(now) && (!force || stored.accessToken != rejectedToken)) {
      return std::optional<Grant>(stored);
    }
    // Tells whether the old token can still serve if no new one can be had. A grant without an
    // expiry time counts as usable.
    const bool currentUsable = !stored.accessToken.empty() && (!stored.expiresAt || now < *stored.expiresAt);
    auto dropGrant = [&]() -> Result<std::optional<Grant>> {
      if (Error e = target.remove(work, key.id())) return asFailure(wrap(e, "deleting the rejected grant"));
      return std::optional<Grant>();
    };
    if (stored.refreshToken.empty()) {
      if (force && stored.accessToken == rejectedToken) {
        log::from(ctx).debug("the agent rejected the OAuth access token, which can't be refreshed; deleting the grant",
                             {{"resource", stored.resource}});
        return dropGrant();
      }
      // With force, this point is reached only when the stored token differs from the rejected one
      // but is itself due for a refresh, so it is not offered for a retry.
      if (force || !currentUsable) return std::optional<Grant>();
      return std::optional<Grant>(stored);
    }
    log::from(ctx).debug("refreshing the OAuth access token", {{"resource", stored.resource}});
    auto refreshed = refreshGrantRequest(work, httpClient, stored, now);
    if (!refreshed.ok()) {
      const Error& e = refreshed.error();
      // invalid_grant is the server's final word on the refresh token, so the grant is deleted.
      // Other failures may pass, and the grant stays in the store.
      if (isResponseError(e, "invalid_grant")) {
        log::from(ctx).info("the OAuth refresh token was rejected; a new authorization is needed",
                            {{"resource", stored.resource}});
        return dropGrant();
      }
      // needsRefresh can be true before the token expires. A failed early refresh then falls back
      // to the current token, while a rejected or expired one makes the failure the result.
      if (force || !currentUsable) {
        return asFailure(errorfWith(e, "refreshing the access token for {}: {}", stored.resource, e));
      }
      log::from(ctx).warn("refreshing the OAuth access token failed; using the current one",
                          {{"resource", stored.resource}, {"error", e}});
      return std::optional<Grant>(stored);
    }
    auto [storing, stopStoring] = withTimeout(work, kStoreRefreshedTime);
    Error putFailed = target.put(storing, *refreshed);
    stopStoring();
    // A grant that could not be stored is not handed out, even though the server issued it.
    if (putFailed) return asFailure(wrap(putFailed, "storing the refreshed grant"));
    return std::optional<Grant>(refreshed.take());
  }();
  cancel();
  (*unlock)();
  return result;
}

Result<std::optional<Grant>> Manager::grantFor(const Context& ctx, const Requirement& requirement) {
  auto choice = selectClient(clients, defaultClientId, requirement.endpoints);
  if (!choice.ok()) return clientError(choice.error());
  // A requirement that names no scopes takes those of the client registration. The choice becomes
  // part of the key, so it also decides which stored grant matches exactly.
  const auto& scopes = requirement.scopes.empty() ? choice->registration.scopes : requirement.scopes;
  const GrantKey key =
      makeGrantKey(requirement.endpoints.issuer, choice->registration.clientId, requirement.resource, scopes);
  Store& target = activeStore();
  auto exact = readGrant(ctx, target, key.id());
  if (!exact.ok()) return exact;
  // An exact key match ends the search even if useGrant comes back empty; the wider search below
  // is only for a missing key.
  if (*exact) return useGrant(ctx, **exact);

  auto stored = target.list(ctx);
  if (!stored.ok()) return asFailure(wrap(stored.error(), "listing the grant store"));
  auto serves = [&](const Grant& g) {
    if (!sameIssuer(g.issuer, key.issuer) || g.clientId != key.clientId) return false;
    // If the server reported no granted scopes, the requested ones stand in for them.
    const auto& granted = g.grantedScopes.empty() ? g.scopes : g.grantedScopes;
    if (scopesInclude(granted, key.scopes)) return true;
    // Covers a server that granted less than was asked. If a and b were requested, only a was
    // granted, and a and b are needed again for the same resource, the grant still serves, since
    // repeating the same sign-in would ask for nothing new.
    return normalizeResource(g.resource) == key.resource && scopesInclude(g.scopes, key.scopes);
  };
  auto found = resolveGrant(ctx, *stored, key.resource, serves);
  if (!found) return std::optional<Grant>();
  return useGrant(ctx, *found);
}

Result<std::optional<Grant>> Manager::grantForUrl(const Context& ctx, std::string_view url) {
  auto stored = activeStore().list(ctx);
  if (!stored.ok()) return asFailure(wrap(stored.error(), "listing the grant store"));
  auto found = resolveGrant(ctx, *stored, url);
  if (!found) return std::optional<Grant>();
  return useGrant(ctx, *found);
}

Result<std::string> Manager::token(const Context& ctx, std::string_view url) {
  // The destination is checked before the store is read, so a refused URL never yields a token.
  if (Error e = checkHttpTokenDestination(url)) return asFailure(e);
  auto stored = activeStore().list(ctx);
  if (!stored.ok()) return asFailure(wrap(stored.error(), "listing the grant store"));
  auto found = resolveGrant(ctx, *stored, url);
  if (!found) return errorfWith(errGrantNotFound(), "{} for {}", errGrantNotFound(), redactUrlPassword(url));
  auto usable = useGrant(ctx, *found);
  if (!usable.ok()) return usable.error();
  // A grant can be found and still give no token, when useGrant returns nothing or the access
  // token is empty. Both lead to a sign-in error built from the stored grant's endpoints, resource
  // and scopes.
  if (*usable && !(*usable)->accessToken.empty()) return (*usable)->accessToken;
  Requirement again{.endpoints = found->endpoints, .resource = found->resource, .scopes = found->scopes};
  return makeError<SignInRequiredError>(std::move(again), "the stored grant can't be refreshed", Error());
}

}  // namespace kivo::protocol::oauth
