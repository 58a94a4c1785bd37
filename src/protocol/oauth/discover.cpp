// Discovery: the requirement of an agent from its card or its 401 answer, the authorization server of a
// card's inline flow, and the Manager's bounded caches of both.
#include <deque>
#include <set>
#include <variant>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/model/json.hpp"
#include "protocol/oauth/grant.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {

namespace {

// The OAuth schemes of a card were unusable, but the card offers other ways in: carries the failures to
// the cache, and the Manager answers that no OAuth is required.
class SkippedOptionsError final : public ErrorNode {
 public:
  explicit SkippedOptionsError(Error cause) : cause(std::move(cause)) {}
  std::string message() const override { return cause.message(); }
  // Exposes the collected failures to searches through the error's causes, so a client error
  // inside can still be found. Code that treats skipped options specially therefore has to test
  // for this type as well.
  std::vector<Error> unwrap() const override { return {cause}; }

  Error cause;
};

// A first-in, first-out map of at most kMaxCachedDiscoveries entries: inserting a new key into a full
// cache drops the entry inserted earliest; a lookup does not refresh an entry. A failure is served for
// kFailureCacheTime after it was found, a success for the life of the cache.
template <class Key, class Value>
class DiscoveryCache {
 public:
  struct Entry {
    Result<Value> result;
    Timestamp found;
  };

  // Returns a copy, so the caller can use it after releasing the lock. The outer optional says
  // whether anything is cached; the result inside may itself be a failure.
  std::optional<Result<Value>> lookup(const Key& key, Timestamp now) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    // A stale failure counts as a miss but stays in the map until store overwrites or evicts it.
    // An age of exactly kFailureCacheTime is already stale.
    if (!e.result.ok() && now - e.found >= kFailureCacheTime) return std::nullopt;
    return e.result;
  }

  void store(const Key& key, Result<Value> result, Timestamp now) {
    auto it = entries_.find(key);
    // A known key keeps its place in order_. Pushing it again would list it twice, and a later
    // eviction would then remove an entry still counted by the second listing.
    if (it != entries_.end()) {
      it->second = Entry{std::move(result), now};
      return;
    }
    // entries_ and order_ hold the same keys, so the front of order_ names an entry that exists.
    // Both must be changed together.
    if (entries_.size() >= kMaxCachedDiscoveries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_.emplace(key, Entry{std::move(result), now});
    order_.push_back(key);
  }

 private:
  std::map<Key, Entry> entries_;
  // Keys by first insertion, earliest at the front.
  std::deque<Key> order_;
};

bool isOAuthScheme(const model::SecurityScheme& scheme) {
  return std::holds_alternative<model::OAuth2SecurityScheme>(scheme) ||
         std::holds_alternative<model::OpenIDConnectSecurityScheme>(scheme);
}

}  // namespace

// Some requirement entry of the card can be met without OAuth: every scheme it names exists and none is
// an OAuth scheme. An empty entry means no credentials at all.
bool offersWayWithoutOAuth(const model::AgentCard& card) {
  // A card with no requirement entries returns false. For {oauth, apiKey} alone the answer is
  // false, since both schemes are needed; adding a second entry {apiKey} makes it true. An empty
  // entry never enters the inner loop and stays usable.
  for (const auto& entry : card.securityRequirements) {
    bool usable = true;
    for (const auto& [name, scopes] : entry) {
      auto it = card.securitySchemes.find(name);
      if (it == card.securitySchemes.end() || isOAuthScheme(it->second)) {
        usable = false;
        break;
      }
    }
    if (usable) return true;
  }
  return false;
}

namespace {

// What one scheme gives before its inline issuer is resolved.
struct SchemeEndpoints {
  // An empty issuer marks an inline flow, which requirementFromCard still has to match to an
  // authorization server.
  Endpoints endpoints;
  bool preferDevice = false;
};

// The metadata URL a scheme needs fetched, or "" when it needs none.
std::string schemeMetadataUrl(const model::SecurityScheme& scheme) {
  if (const auto* o = std::get_if<model::OAuth2SecurityScheme>(&scheme)) return o->oauth2MetadataUrl;
  if (const auto* c = std::get_if<model::OpenIDConnectSecurityScheme>(&scheme)) return c->openIdConnectUrl;
  return {};
}

// Endpoints and device preference of an OAuth scheme; nothing for a scheme passed over silently (another
// type, an oauth2 flow other than authorization code or device code, OpenID Connect without URL).
std::optional<Result<SchemeEndpoints>> schemeEndpoints(const Context& ctx, const MetadataFetcher& fetcher,
                                                       const model::SecurityScheme& scheme) {
  // Fetches the metadata, reduces it to endpoints and checks those against the fetcher's loopback
  // rule; the first failure ends the chain.
  auto fromMetadata = [&](const std::string& url, bool flowPrefersDevice) -> Result<SchemeEndpoints> {
    auto meta = fetcher.metadataAt(ctx, url);
    if (!meta.ok()) return meta.error();
    auto e = usableEndpoints(*meta);
    if (!e.ok()) return e.error();
    if (Error err = fetcher.checkEndpoints(*e)) return err;
    // Without an authorization endpoint there is nothing to open in a browser, so the device grant
    // is preferred whatever the flow said.
    return SchemeEndpoints{*e, flowPrefersDevice || e->authorization.empty()};
  };
  if (const auto* c = std::get_if<model::OpenIDConnectSecurityScheme>(&scheme)) {
    if (c->openIdConnectUrl.empty()) return std::nullopt;
    return fromMetadata(c->openIdConnectUrl, false);
  }
  const auto* o = std::get_if<model::OAuth2SecurityScheme>(&scheme);
  if (!o) return std::nullopt;
  // Filled even when a metadata URL follows, because the flow type decides whether the scheme is
  // considered and whether the device grant is preferred. When metadata is fetched, its endpoints
  // are used and the inline ones are dropped.
  SchemeEndpoints inlineFlow;
  if (const auto* code = std::get_if<model::AuthorizationCodeOAuthFlow>(&o->flows)) {
    inlineFlow.endpoints.authorization = code->authorizationUrl;
    inlineFlow.endpoints.token = code->tokenUrl;
  } else if (const auto* device = std::get_if<model::DeviceCodeOAuthFlow>(&o->flows)) {
    inlineFlow.endpoints.deviceAuthorization = device->deviceAuthorizationUrl;
    inlineFlow.endpoints.token = device->tokenUrl;
    inlineFlow.preferDevice = true;
  } else {
    return std::nullopt;
  }
  if (!o->oauth2MetadataUrl.empty()) return fromMetadata(o->oauth2MetadataUrl, inlineFlow.preferDevice);
  // Both checks run before either result is tested, so one error can report both problems.
  Error checked = inlineFlow.endpoints.check("inline flow");
  Error loopback = fetcher.checkEndpoints(inlineFlow.endpoints);
  if (checked || loopback) return Result<SchemeEndpoints>(join({checked, loopback}));
  return Result<SchemeEndpoints>(inlineFlow);
}

void logSkipped(const Context& ctx, const std::vector<Error>& failures) {
  for (const auto& f : failures) {
    log::from(ctx).warn("skipping an unusable OAuth security scheme of an agent card", {{"error", f}});
  }
}

// The card's cache key: its name and what it says about security, with the URL it was served for. Two
// fetches of one unchanged card share an entry.
std::pair<std::string, std::string> cardKey(const model::AgentCard& card, std::string_view baseUrl) {
  // Other parts of the card are left out of the key, so changing them does not cause a new
  // discovery, while any change to the schemes or requirements does.
  std::string text = card.name + "\n" + model::dumpJson(model::toJson(card.securitySchemes)) + "\n" +
                     model::dumpJson(model::toJson(card.securityRequirements));
  return {std::move(text), std::string(baseUrl)};
}

// Whether a URL is a bare origin: scheme, host and optional port, nothing else but a trailing "/".
bool isBareOrigin(std::string_view url) {
  auto u = parseUrl(url);
  if (!u.ok() || u->host.empty() || u->hasUser || !u->rawQuery.empty() || u->forceQuery) return false;
  if (!u->fragment.empty()) return false;
  return u->path.empty() || u->path == "/";
}

// The issuers a token endpoint may belong to, most specific first: its origin and up to four leading path
// segments (never the whole path), then the origin alone.
std::vector<std::string> tokenEndpointAncestors(std::string_view token) {
  auto u = parseUrl(token);
  std::string origin = urlOrigin(token);
  if (!u.ok() || origin.empty()) return {};
  // Splitting the escaped path keeps an encoded slash (%2F) inside its segment.
  std::string path(trimLeft(u->escapedPath(), "/"));
  std::vector<std::string> segments = path.empty() ? std::vector<std::string>{} : split(path, "/");
  std::vector<std::string> out;
  // A path of one segment, such as /token, yields the origin alone. The test also keeps size() - 1
  // from wrapping around when there are no segments.
  if (segments.size() > 1) {
    for (size_t n = std::min<size_t>(segments.size() - 1, 4); n >= 1; --n) {
      std::vector<std::string> first(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back(origin + "/" + joinStrings(first, "/"));
    }
  }
  out.push_back(origin);
  return out;
}

}  // namespace

struct Manager::State {
  std::mutex mu;  // guards the caches and the fallback store, never held during network traffic
  // An empty optional is an answer too: the card was examined and needs no OAuth.
  DiscoveryCache<std::pair<std::string, std::string>, std::optional<Requirement>> cards;
  // Keyed by the endpoints as the card gave them; the value is the same flow with its issuer
  // resolved.
  DiscoveryCache<Endpoints, Endpoints> inlineIssuers;
  std::shared_ptr<MemoryStore> fallbackStore;
  SlotSemaphore slot;
};

Manager::Manager() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State type.
Manager::~Manager() = default;

Timestamp Manager::currentTime() const {
  // An injected clock wins over the system's; the cache ages are measured on it too.
  return now ? now() : std::chrono::system_clock::now();
}

// ---- adopting an inline flow ----------------------------------------------------------------------

Result<Endpoints> adoptInline(const AuthServerMetadata& meta, const Endpoints& inlineEndpoints) {
  // Two endpoints clash when both are given and differ; one that either side leaves out is no
  // contradiction.
  auto clash = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && !sameEndpoint(a, b);
  };
  // The token endpoint has to match in any case, since it is what ties the card's flow to this
  // server.
  if (!sameEndpoint(meta.tokenEndpoint, inlineEndpoints.token) ||
      clash(meta.authorizationEndpoint, inlineEndpoints.authorization) ||
      clash(meta.deviceAuthorizationEndpoint, inlineEndpoints.deviceAuthorization)) {
    return errorf("the endpoints of {} are not the card's", meta.issuer);
  }
  const std::string tokenDirectory = parentUrl(meta.tokenEndpoint);
  auto underServer = [&](const std::string& endpoint) {
    return resourceCovers(meta.issuer, endpoint) || resourceCovers(tokenDirectory, endpoint);
  };
  // The card fills gaps in the metadata but does not replace what the server published, and an
  // endpoint outside the server's own area is left out. The merged copy then passes the same
  // usability test as fetched metadata.
  AuthServerMetadata merged = meta;
  if (merged.authorizationEndpoint.empty() && underServer(inlineEndpoints.authorization)) {
    merged.authorizationEndpoint = inlineEndpoints.authorization;
  }
  if (merged.deviceAuthorizationEndpoint.empty() && underServer(inlineEndpoints.deviceAuthorization)) {
    merged.deviceAuthorizationEndpoint = inlineEndpoints.deviceAuthorization;
  }
  return usableEndpoints(merged);
}

// ---- inline issuers -------------------------------------------------------------------------------

Result<Endpoints> Manager::resolveInlineIssuer(const Context& ctx, const Endpoints& inlineEndpoints) {
  {
    // The lock ends with this block, before any network traffic. Two callers may therefore miss
    // together and both search; the later store overwrites the earlier one.
    std::lock_guard lock(state_->mu);
    if (auto hit = state_->inlineIssuers.lookup(inlineEndpoints, currentTime())) return *hit;
  }
  auto result = findInlineIssuer(ctx, inlineEndpoints);
  // A failure after the caller's context ended says nothing about the servers, so it is not kept;
  // otherwise other callers would be served it until it goes stale.
  if (result.ok() || !ctx.err()) {
    std::lock_guard lock(state_->mu);
    state_->inlineIssuers.store(inlineEndpoints, result, currentTime());
  }
  return result;
}

// Tries three sources in turn: registrations whose server publishes metadata, registrations for a
// bare origin without metadata, and last the default client. The first match wins, so an explicit
// registration takes precedence over the default client.
Result<Endpoints> Manager::findInlineIssuer(const Context& ctx, const Endpoints& inlineEndpoints) {
  // These URLs come from the configured registrations and not from the card, so loopback servers
  // are permitted.
  const MetadataFetcher trusted{.client = httpClient, .noLoopback = false};
  std::vector<Error> failures;
  // Points into clients, which must not change during this call.
  std::vector<const Registration*> bare;
  for (const auto& r : clients) {
    auto meta = trusted.serverMetadata(ctx, r.authority);
    if (!meta.ok()) {
      // A server without metadata may still match by origin below. Any other error is kept,
      // because that server might have been the right one.
      if (is(meta.error(), errNoServerMetadata())) {
        bare.push_back(&r);
      } else {
        failures.push_back(meta.error());
      }
      continue;
    }
    auto adopted = adoptInline(*meta, inlineEndpoints);
    if (adopted.ok()) return adopted;
    // A server that simply is not the card's is no failure, so it is logged but not added to
    // failures.
    log::from(ctx).debug("skipping a client registration for an inline OAuth flow",
                         {{"authority", r.authority}, {"error", adopted.error()}});
  }

  // Runs after the first loop has finished, so a match by metadata wins even over a bare
  // registration listed earlier.
  for (const auto* r : bare) {
    if (!isBareOrigin(r->authority)) continue;
    const std::string origin = urlOrigin(r->authority);
    bool sameOrigin = true;
    // With no metadata to compare against, the origin is the sole evidence, so each endpoint the
    // card gives must share it. One endpoint on another host rules the registration out.
    for (const std::string* e :
         {&inlineEndpoints.authorization, &inlineEndpoints.token, &inlineEndpoints.deviceAuthorization}) {
      if (!e->empty() && urlOrigin(*e) != origin) sameOrigin = false;
    }
    if (!sameOrigin || inlineEndpoints.check("authorization server " + r->authority)) continue;
    Endpoints resolved = inlineEndpoints;
    // The authority as configured becomes the issuer, since no metadata supplies one.
    resolved.issuer = r->authority;
    return resolved;
  }

  if (!defaultClientId.empty()) {
    // Loopback is allowed here when the card's token endpoint is itself on loopback.
    const MetadataFetcher fetcher{.client = httpClient, .noLoopback = !isLoopbackUrl(inlineEndpoints.token)};
    auto tryIssuer = [&](const std::string& issuer) -> Result<Endpoints> {
      auto meta = fetcher.serverMetadata(ctx, issuer);
      if (!meta.ok()) return meta.error();
      auto adopted = adoptInline(*meta, inlineEndpoints);
      if (!adopted.ok()) return adopted;
      // The default client has no registration to match, so it can be used just with a server that
      // accepts metadata documents as client ids.
      if (!adopted->cimdSupported) return Error::msg("the server does not support Client ID Metadata Documents");
      // Repeated on the adopted set because it can hold endpoints from the metadata that the card
      // did not list.
      if (Error e = fetcher.checkEndpoints(*adopted)) return e;
      return adopted;
    };
    // The most specific issuer comes first, so a tenant under a path is found before a server at
    // the bare origin.
    for (const auto& issuer : tokenEndpointAncestors(inlineEndpoints.token)) {
      auto adopted = tryIssuer(issuer);
      if (adopted.ok()) return adopted;
      log::from(ctx).debug("not using the default client for an inline OAuth flow",
                           {{"issuer", issuer}, {"error", adopted.error()}});
      // Once the context has ended, the remaining candidates could not be fetched either.
      if (ctx.err()) break;
    }
  }

  // Fetch failures are reported ahead of a missing client, because one of the unreachable servers
  // might have matched.
  if (!failures.empty()) {
    Error joined = join(failures);
    return errorfWith(joined, "finding the authorization server of an inline OAuth flow: {}", joined);
  }
  // No issuer was established, so the origin of the token endpoint stands in for it in the error.
  return makeError<NoClientError>(std::vector<std::string>{urlOrigin(inlineEndpoints.token)});
}

// ---- requirement from a card ----------------------------------------------------------------------

Result<std::optional<Requirement>> Manager::requirementFromCard(const Context& ctx, const model::AgentCard& card,
                                                                std::string_view baseUrl) {
  // Takes the first entry that leads to usable endpoints with a known issuer. Failures along the
  // way are collected and reach the caller or the log depending on how the search ends.
  const bool oauthOptional = offersWayWithoutOAuth(card);
  const MetadataFetcher fetcher{.client = httpClient, .noLoopback = !isLoopbackUrl(baseUrl)};
  std::vector<Error> failures;
  Error clientFailure;
  // A scheme named by several entries is tried once, so the scopes of its first single-scheme
  // entry are the ones used.
  std::set<std::string> tried;
  int fetches = 0;
  for (const auto& entry : card.securityRequirements) {
    // An entry with several schemes needs all of them at once, and an empty one needs none;
    // neither can be met by a single OAuth grant.
    if (entry.size() != 1) continue;
    const auto& [name, scopes] = *entry.begin();
    auto it = card.securitySchemes.find(name);
    if (it == card.securitySchemes.end() || !tried.insert(name).second) continue;
    const model::SecurityScheme& scheme = it->second;
    if (!isOAuthScheme(scheme)) continue;
    if (!schemeMetadataUrl(scheme).empty()) {
      // Bounds the requests one card can cause. The loop goes on instead of stopping, because
      // later schemes with an inline flow need no metadata URL fetched.
      if (fetches >= kMaxSchemeMetadataFetches) {
        failures.push_back(errorf("security scheme {}: not fetching the metadata of more than {} schemes",
                                  quote(name), kMaxSchemeMetadataFetches));
        continue;
      }
      ++fetches;
    }
    auto found = schemeEndpoints(ctx, fetcher, scheme);
    if (!found) continue;
    if (!found->ok()) {
      failures.push_back(errorfWith(found->error(), "security scheme {}: {}", quote(name), found->error()));
      continue;
    }
    SchemeEndpoints se = found->take();
    // Endpoints from a scheme's own flow arrive without an issuer, and a client cannot be chosen
    // until one is known.
    if (se.endpoints.issuer.empty()) {
      auto resolved = resolveInlineIssuer(ctx, se.endpoints);
      if (!resolved.ok()) {
        const Error& e = resolved.error();
        // Keeps the first client error apart, so that it can be returned with its type intact if
        // no scheme works out.
        if (!clientFailure && (as<NoClientError>(e) || as<AmbiguousClientError>(e))) clientFailure = e;
        failures.push_back(errorfWith(e, "security scheme {}: {}", quote(name), e));
        continue;
      }
      se.endpoints = resolved.take();
    }
    // The earlier failures no longer matter to the caller, but they are logged so that a broken
    // scheme is noticed.
    logSkipped(ctx, failures);
    return std::optional<Requirement>(Requirement{.endpoints = se.endpoints,
                                                  .resource = normalizeResource(baseUrl),
                                                  .scopes = std::vector<std::string>(scopes.begin(), scopes.end()),
                                                  .preferDevice = se.preferDevice,
                                                  .oauthOptional = oauthOptional});
  }
  if (!failures.empty() && !oauthOptional) {
    // A client error is returned alone because callers tell it apart by type; the full list goes
    // to the log. Without one, all the failures are joined.
    if (clientFailure) {
      logSkipped(ctx, failures);
      return clientFailure;
    }
    return join(failures);
  }
  logSkipped(ctx, failures);
  // With nothing failed, the card offers no OAuth scheme that this code handles, and that is an
  // ordinary success.
  if (failures.empty()) return std::optional<Requirement>();
  return makeError<SkippedOptionsError>(join(failures));
}

Result<std::optional<Requirement>> Manager::requirementForCard(const Context& ctx, const model::AgentCard& card,
                                                               std::string_view baseUrl) {
  const auto key = cardKey(card, baseUrl);
  // The outer optional tells a cache miss from a hit; the inner one tells a card that needs OAuth
  // from one that does not.
  std::optional<Result<std::optional<Requirement>>> cached;
  {
    std::lock_guard lock(state_->mu);
    cached = state_->cards.lookup(key, currentTime());
  }
  Result<std::optional<Requirement>> result = cached ? *cached : requirementFromCard(ctx, card, baseUrl);
  if (!cached && !result.ok()) {
    const Error& e = result.error();
    // Client errors and skipped options pass unchanged for the type checks that follow. Wrapping
    // happens before the store, so a cached failure already carries the card's name and is not
    // wrapped again on a hit.
    if (!as<NoClientError>(e) && !as<AmbiguousClientError>(e) && !as<SkippedOptionsError>(e)) {
      result = asFailure(errorfWith(e, "reading the authorization requirements of {}: {}", card.name, e));
    }
  }
  if (!cached && (result.ok() || !ctx.err())) {
    std::lock_guard lock(state_->mu);
    state_->cards.store(key, result, currentTime());
  }
  // Turned into "no OAuth required" after the store, not before. The cache thus holds a failure,
  // which goes stale and is retried; a stored success would hide the OAuth schemes for the life of
  // the cache.
  if (!result.ok() && as<SkippedOptionsError>(result.error())) return std::optional<Requirement>();
  if (result.ok() && *result) {
    log::from(ctx).debug("agent card requires OAuth authorization",
                         {{"issuer", (*result)->endpoints.issuer}, {"resource", (*result)->resource}});
  }
  return result;
}

// ---- requirement from a challenge -----------------------------------------------------------------

Result<std::optional<Requirement>> Manager::requirementForChallenge(const Context& ctx, std::string_view url,
                                                                    const std::vector<Challenge>& challenges) {
  const std::string target(url);
  const MetadataFetcher fetcher{.client = httpClient, .noLoopback = !isLoopbackUrl(target)};
  std::map<std::string, std::string> params;
  for (const auto& c : challenges) {
    // The first bearer challenge supplies the parameters and later ones are ignored. With none,
    // params stays empty and the lookups below yield empty strings.
    if (c.scheme == "bearer") {
      params = c.params;
      break;
    }
  }
  auto discovering = [&](const Error& e) {
    return asFailure(errorfWith(e, "discovering authorization for {}: {}", redactUrlPassword(target), e));
  };
  auto meta = fetcher.resourceMetadata(ctx, target, params["resource_metadata"]);
  if (!meta.ok()) {
    // A resource that publishes no metadata is taken as not using OAuth, which is an answer and
    // not an error.
    if (is(meta.error(), errNoResourceMetadata())) return std::optional<Requirement>();
    return discovering(meta.error());
  }
  auto servers = fetcher.authorizationServers(ctx, *meta);
  if (!servers.ok()) return discovering(servers.error());
  // The scopes come from the challenge, not from the resource metadata.
  const std::vector<std::string> scopes = fields(params["scope"]);
  log::from(ctx).debug("found protected resource metadata",
                       {{"resource", meta->resource}, {"authorization_servers", *servers}});

  std::vector<Error> failures;
  std::vector<std::string> withoutClient;
  // Servers are tried in the order given, and the first with usable endpoints and a matching
  // client is taken. A server that fails does not stop the search.
  for (const auto& issuer : *servers) {
    auto serverMeta = fetcher.serverMetadata(ctx, issuer);
    Result<Endpoints> endpoints = serverMeta.ok() ? usableEndpoints(*serverMeta) : Result<Endpoints>(serverMeta.error());
    if (endpoints.ok()) {
      if (Error e = fetcher.checkEndpoints(*endpoints)) endpoints = e;
    }
    if (!endpoints.ok()) {
      failures.push_back(endpoints.error());
      continue;
    }
    auto choice = selectClient(clients, defaultClientId, *endpoints);
    if (choice.ok()) {
      return std::optional<Requirement>(Requirement{.endpoints = *endpoints,
                                                    .resource = normalizeResource(meta->resource),
                                                    .scopes = scopes});
    }
    // A missing client moves on to the next server; any other choice error, such as an ambiguous
    // one, ends the discovery.
    if (!as<NoClientError>(choice.error())) return clientError(choice.error());
    withoutClient.push_back(endpoints->issuer);
  }
  // At least one server was usable and lacked just a client, so that is reported in preference to
  // the failures of the others.
  if (!withoutClient.empty()) return makeError<NoClientError>(std::move(withoutClient));
  Error joined = join(failures);
  return asFailure(errorfWith(joined, "no usable authorization server for {}: {}", meta->resource, joined));
}

// ---- discovery by URL -----------------------------------------------------------------------------

Result<std::optional<Requirement>> Manager::discover(const Context& ctx, std::string_view agentUrl,
                                                     const model::AgentCard* card) {
  // With a card at hand its declarations decide, and no request is sent to the agent.
  if (card) return requirementForCard(ctx, *card, agentUrl);
  const std::string url(agentUrl);
  if (Error e = checkSecureUrl(url)) return asFailure(e);
  http::Request req;
  req.url = url;
  // Redirects are not followed: the first answer itself is examined, so a 302 counts as a status
  // other than 401 and yields no requirement.
  req.checkRedirect = [](const http::Request&, const std::vector<http::Request>&) { return http::errUseLastResponse(); };
  auto resp = httpClient.send(ctx, std::move(req));
  if (!resp.ok()) {
    // The transport's error names the URL as given; the message names it redacted.
    Error why = resp.error();
    // The outer error still wraps the original, so matching by type or cause keeps working; just
    // the text is taken from the inner cause.
    if (const auto* failed = dynamic_cast<const http::UrlError*>(why.node())) why = failed->cause();
    return asFailure(errorfWith(resp.error(), "requesting {}: {}", redactUrlPassword(url), why));
  }
  const int status = resp->statusCode;
  const auto challenges = responseChallenges(resp->headers);
  drain(ctx, *resp->body);
  if (status != 401) return std::optional<Requirement>();
  // A 401 without any challenge is treated as bearer, since the resource metadata may still be
  // found. One offering just Basic yields no requirement, while Basic together with Bearer goes
  // on.
  bool bearer = challenges.empty();
  for (const auto& c : challenges) bearer = bearer || c.scheme == "bearer";
  if (!bearer) return std::optional<Requirement>();
  return requirementForChallenge(ctx, url, challenges);
}

}  // namespace kivo::protocol::oauth
