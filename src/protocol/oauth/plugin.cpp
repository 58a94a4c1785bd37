// The Manager's call plugin: prepare a grant, hold back the agent's first error, answer a 401 with a
// refresh or a discovery and one retry.
#include "protocol/oauth/plugin.hpp"

#include <optional>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/oauth/grant.hpp"

namespace kivo::protocol::oauth {

namespace {

using client::CallHandler;
using client::Payload;
using client::Request;

// What Prepare decides: no token, a grant to send, or an error that is the call's only result.
using PreparedGrant = Result<std::optional<Grant>>;

// The Bearer challenge of an agent's error and whether it asks for more scopes.
struct AgentChallenge {
  // Kept whole besides bearer, because discovery hands the complete list to
  // requirementForChallenge.
  std::vector<Challenge> all;
  std::optional<Challenge> bearer;
  bool insufficientScope = false;
};

// Reads every "www-authenticate" service parameter of a ProtocolError. Any other kind of error
// gives an empty result, which the callers take as no reason to touch the stored grant.
AgentChallenge challengeOf(const Error& agentError) {
  AgentChallenge out;
  if (const auto* pe = as<model::ProtocolError>(agentError)) {
    for (const auto& value : pe->serviceParams.get("www-authenticate")) {
      for (auto& c : parseChallengeList(value)) out.all.push_back(std::move(c));
    }
  }
  // The first Bearer challenge in arrival order wins and later ones are ignored. It is copied, so
  // out.all stays complete.
  for (const auto& c : out.all) {
    if (c.scheme == "bearer") {
      out.bearer = c;
      break;
    }
  }
  if (out.bearer) {
    auto error = out.bearer->params.find("error");
    // The word insufficient_scope counts only on an error that is itself unauthorized or
    // unauthenticated. Since the flag is set only inside this branch, a true insufficientScope
    // means bearer holds a value, and rejectedGrant relies on that.
    out.insufficientScope = error != out.bearer->params.end() && error->second == "insufficient_scope" &&
                            (is(agentError, model::kUnauthorized) || is(agentError, model::kUnauthenticated));
  }
  return out;
}

// The sign-in that would replace a grant the agent turned down.
Error rejectedGrant(const Grant& grant, const AgentChallenge& challenge, const Error& agentError) {
  Requirement again{.endpoints = grant.endpoints, .resource = grant.resource, .scopes = grant.scopes};
  if (challenge.insufficientScope) {
    auto scope = challenge.bearer->params.find("scope");
    if (scope != challenge.bearer->params.end()) {
      // The asked scopes are added to those the grant was requested with, so a new sign-in does
      // not lose the old ones: a grant for "read" and a challenge for "write" give read and write.
      // A challenge without a scope parameter leaves the grant's list as it was.
      for (auto& s : fields(scope->second)) again.scopes.push_back(std::move(s));
    }
    again.scopes = normalizeScopes(std::move(again.scopes));
    return makeError<SignInRequiredError>(std::move(again), "the agent asked for more scopes than the stored grant has",
                                          agentError);
  }
  return makeError<SignInRequiredError>(std::move(again), "the agent rejected the stored grant", agentError);
}

// Works on a copy, because append adds a value rather than replacing one. The caller's request
// stays free of a token, and the retry can start from it and carry just the new one.
Request withGrant(const Request& req, const std::optional<Grant>& grant) {
  if (!grant) return req;
  Request out = req;
  out.serviceParams.append("Authorization", "Bearer " + grant->accessToken);
  return out;
}

// ---- before the call ----------------------------------------------------------------------------------

PreparedGrant prepare(const Context& ctx, Manager& manager, const Request& req) {
  const log::Logger logger = log::from(ctx);
  std::optional<Requirement> requirement;
  // Without a card the requirement stays empty, and only the lookup by URL further down can find a
  // grant.
  if (req.card) {
    auto found = manager.requirementForCard(ctx, *req.card, req.baseUrl);
    if (found.ok()) {
      // A card whose requirement can't be worked out ends the call only if OAuth is its sole way
      // in. Otherwise the requirement stays empty and the call goes on as if OAuth were optional.
      requirement = *found;
    } else if (offersWayWithoutOAuth(*req.card)) {
      logger.warn("not using OAuth for an agent that accepts other credentials",
                  {{"url", redactUrlPassword(req.baseUrl)}, {"error", found.error()}});
    } else {
      return found.error();
    }
  }
  const bool required = requirement && !requirement->oauthOptional;
  // Runs before any grant is looked up, so no token is picked or refreshed for a destination that
  // may not receive one. A card that insists on OAuth makes the refusal the call's result;
  // otherwise the call goes out without a token.
  if (Error refused = checkTokenDestination(req.baseUrl, req.protocolBinding)) {
    if (required) return asFailure(refused);
    logger.debug("not looking for a stored OAuth grant", {{"url", redactUrlPassword(req.baseUrl)}, {"reason", refused}});
    return std::optional<Grant>();
  }
  if (required) {
    auto grant = manager.grantFor(ctx, *requirement);
    // Both a lookup error and a found grant are returned as they are. Only an empty lookup reaches
    // the sign-in error, and the lookup by URL is not tried for a card that insists on OAuth.
    if (!grant.ok() || *grant) return grant;
    return makeError<SignInRequiredError>(std::move(requirement), "", Error());
  }
  PreparedGrant grant = std::optional<Grant>();
  if (requirement) grant = manager.grantFor(ctx, *requirement);
  // The URL lookup runs only when the first lookup succeeded and found nothing. If that one
  // failed, its error is kept for the warning below, and the call goes out without a token because
  // OAuth is optional here.
  if (grant.ok() && !*grant) grant = manager.grantForUrl(ctx, req.baseUrl);
  if (!grant.ok()) {
    logger.warn("not using a stored OAuth grant", {{"url", redactUrlPassword(req.baseUrl)}, {"error", grant.error()}});
    return std::optional<Grant>();
  }
  return grant;
}

// ---- after a first error --------------------------------------------------------------------------------

// A refreshed grant for a token the agent rejected, or the call's result.
Result<Grant> refreshRejected(const Context& ctx, Manager& manager, const Grant& sent, const AgentChallenge& challenge,
                              const Error& agentError) {
  log::from(ctx).debug("the agent rejected the OAuth access token; refreshing", {{"resource", sent.resource}});
  // Passing the token that was sent lets refresh see whether another call has already replaced it.
  // In that case it can return the stored grant without asking the authorization server again.
  auto refreshed = manager.refresh(ctx, true, sent.accessToken, sent.key());
  if (!refreshed.ok()) {
    const Error& failed = refreshed.error();
    // Only a FailureError is joined with the agent's error, so that the caller sees both causes.
    // Other errors, such as one from taking the lock, may pass through unchanged.
    if (!as<FailureError>(failed)) return failed;
    Error both = join({failed, agentError});
    return asFailure(errorfWith(both, "the agent rejected the OAuth access token, and refreshing it failed: {}", both));
  }
  // An empty result means no usable grant is left, for example because the refresh token was
  // turned down and the grant deleted. Only a new sign-in helps then.
  if (!*refreshed) return rejectedGrant(sent, challenge, agentError);
  return **refreshed;
}

// A stored grant for the requirement a challenge names, or the call's result.
Result<Grant> discoverFromChallenge(const Context& ctx, Manager& manager, const Request& req,
                                    const AgentChallenge& challenge, const Error& agentError) {
  const log::Logger logger = log::from(ctx);
  const std::string url = redactUrlPassword(req.baseUrl);
  // Discovery starts only from a URL that parses and passes the secure-URL check. For others the
  // agent's own error stays the result.
  if (!parseUrl(req.baseUrl).ok() || checkSecureUrl(req.baseUrl)) return agentError;
  auto found = manager.requirementForChallenge(ctx, req.baseUrl, challenge.all);
  if (!found.ok()) {
    const Error& e = found.error();
    // Problems with choosing a client registration are shown together with the agent's error,
    // since the caller's configuration decides them. Other discovery failures are only logged, and
    // the agent's error stands.
    if (as<NoClientError>(e) || as<AmbiguousClientError>(e)) {
      return withCauses(fmt::format("{}: {}", e, agentError), {e, agentError});
    }
    logger.debug("not using OAuth for an unauthenticated call", {{"url", url}, {"error", e}});
    return agentError;
  }
  if (!*found) return agentError;
  auto grant = manager.grantFor(ctx, **found);
  // A failed lookup is logged and then treated like a missing grant: both end in the sign-in error
  // below, which names the discovered requirement.
  if (!grant.ok()) {
    logger.info("not using a stored OAuth grant for an unauthenticated call", {{"url", url}, {"error", grant.error()}});
  } else if (*grant) {
    return **grant;
  }
  return makeError<SignInRequiredError>(std::move(*found), "", agentError);
}

// The grant to retry with, or the call's result.
Result<Grant> answerUnauthenticated(const Context& ctx, Manager& manager, const Request& req,
                                    const std::optional<Grant>& sent, const Error& agentError) {
  const AgentChallenge challenge = challengeOf(agentError);
  // Comes first because refreshing would not add scopes, and because such an error may be
  // kUnauthorized, which the next check would hand back unchanged.
  if (sent && challenge.insufficientScope) return rejectedGrant(*sent, challenge, agentError);
  if (!is(agentError, model::kUnauthenticated) || !challenge.bearer) return agentError;
  if (!sent) return discoverFromChallenge(ctx, manager, req, challenge, agentError);
  auto named = challenge.bearer->params.find("error");
  // A Bearer challenge without an error parameter, or with invalid_token, leads to a refresh. Any
  // other value, such as invalid_request, says the token is not the problem, so the agent's error
  // is returned.
  if (named != challenge.bearer->params.end() && named->second != "invalid_token") return agentError;
  return refreshRejected(ctx, manager, *sent, challenge, agentError);
}

// Judges the first error of the second attempt. It never refreshes: a further authentication
// challenge means the grant just sent is no use, so it becomes a sign-in error, and everything
// else passes unchanged.
Error answerAfterRetry(const Grant& sent, const Error& agentError) {
  const AgentChallenge challenge = challengeOf(agentError);
  if (challenge.insufficientScope || (is(agentError, model::kUnauthenticated) && challenge.bearer)) {
    return rejectedGrant(sent, challenge, agentError);
  }
  return agentError;
}

// ---- the call --------------------------------------------------------------------------------------------

Stream<Payload> oauthCall(std::shared_ptr<Manager> manager, CallHandler next, Context ctx, Request req) {
  // The parameters are taken by value because this is a coroutine: its frame must own them while
  // the caller pulls results, long after the call expression has ended.
  PreparedGrant prepared = prepare(ctx, *manager, req);
  if (!prepared.ok()) {
    co_yield prepared.error();
    co_return;
  }
  std::optional<Grant> sent = prepared.take();
  Stream<Payload> results = next(ctx, withGrant(req, sent));
  // Only this first result is held back. Until it is known to be good nothing has reached the
  // caller, which is what makes sending the call again invisible.
  auto first = results.next();
  if (!first) co_return;
  if (!first->ok()) {
    // The failed attempt's stream is dropped before the refresh or discovery, which may take a
    // while, and before the second attempt starts.
    results.reset();
    auto retryGrant = answerUnauthenticated(ctx, *manager, req, sent, first->error());
    if (!retryGrant.ok()) {
      co_yield retryGrant.error();
      co_return;
    }
    // Built from req, not from the request sent before, so the retry carries one Authorization
    // value.
    results = next(ctx, withGrant(req, *retryGrant));
    first = results.next();
    if (!first) co_return;
    if (!first->ok()) {
      co_yield answerAfterRetry(*retryGrant, first->error());
      co_return;
    }
  }
  co_yield std::move(*first);
  while (auto item = results.next()) co_yield std::move(*item);
}

class CallPlugin final : public client::Plugin {
 public:
  explicit CallPlugin(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::string name() const override { return std::string(kCallPluginName); }
  CallHandler wrapCall(CallHandler next) override {
    // The handler holds its own share of the manager and its own next, so it does not depend on
    // the plugin object. Each call passes next on as a copy, because the same handler can run many
    // times.
    return [manager = manager_, next = std::move(next)](Context ctx, Request req) {
      // Explicit credentials (the user's, a credential helper's) always win.
      if (req.serviceParams.has("authorization")) return next(std::move(ctx), std::move(req));
      return oauthCall(manager, next, std::move(ctx), std::move(req));
    };
  }

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace

client::PluginPtr newCallPlugin(std::shared_ptr<Manager> manager) {
  return std::make_shared<CallPlugin>(std::move(manager));
}

}  // namespace kivo::protocol::oauth
