// kivo's OAuth engine, discovery half: learning what an agent requires (which authorization server,
// which resource, which scopes, whether the device flow is preferred, whether OAuth is needed at all)
// from its Agent Card or from its answer to an unauthenticated request, and choosing the OAuth client
// that talks to an authorization server.
//
//   oauth::Manager manager;
//   manager.clients = registrations;                     // from --oauth-clients
//   manager.defaultClientId = "https://kivo.example/client.json";
//   auto found = manager.discover(ctx, "https://agent.example/a2a", &card);   // or nullptr: probe the URL
//   if (!found.ok()) ...                                  // as<oauth::NoClientError>(found.error()) etc.
//   else if (*found) use(**found);                        // a Requirement
//   else ...                                              // the agent needs no OAuth that can be found
//
// Every failure of the OAuth machinery reaches the caller as a FailureError (or as one of the client
// errors), so that it can be told apart from a failure of the agent call. A card is read within limits
// (at most five metadata fetches); each result is kept in a bounded cache of the Manager: a success for
// the Manager's life, a failure for 60 seconds. The Manager may be used from several threads; its lock
// guards only the caches and is never held during network traffic.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "protocol/http/http.hpp"
#include "protocol/model/card.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {

// What an agent requires. A plain record; every caller gets its own copy.
struct Requirement {
  Endpoints endpoints{};              // issuer and token endpoint set
  std::string resource{};             // normal form: the agent's URL, or the resource of its metadata
  std::vector<std::string> scopes{};  // may be empty
  bool preferDevice = false;        // the card names a device flow, or the server has no authorization endpoint
  bool oauthOptional = false;       // the card offers a way in without OAuth: a missing grant must not stop a call

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

// One configured OAuth client (an entry of --oauth-clients).
struct Registration {
  std::string authority{};  // issuer the client is registered with: https, or http to a loopback host
  std::string clientId{};   // a client ID, or the https URL of a Client ID Metadata Document
  std::vector<std::string> scopes{};  // asked for when neither the caller nor the requirement names any
  bool omitResource = false;        // never send the "resource" parameter to this server

  friend bool operator==(const Registration&, const Registration&) = default;
};

// The registration's members with their names, for messages: {authority:... client_id:... scopes:[...]
// omit_resource:false}.
std::string describeRegistration(const Registration& registration);

// How the client of a grant was chosen; stored in the grant.
using ClientSource = std::string;
inline constexpr std::string_view kClientSourceConfig = "config";             // a configured registration
inline constexpr std::string_view kClientSourceCimdDefault = "cimd-default";  // the default client ID

// ---- error kinds ----------------------------------------------------------------------------------

// Wraps every failure of the OAuth machinery; its message is the cause's, or "OAuth authorization
// failed" without one.
class FailureError final : public ErrorNode {
 public:
  explicit FailureError(Error cause) : cause(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override;

  Error cause;
};
// `cause` inside a FailureError.
Error asFailure(Error cause);

// The agent needs a grant the user has not given: "<resource> requires signing in at <issuer> for scopes
// a b: <reason>", or "sign-in required" without requirement.
class SignInRequiredError final : public ErrorNode {
 public:
  SignInRequiredError(std::optional<Requirement> requirement, std::string reason, Error cause)
      : requirement(std::move(requirement)), reason(std::move(reason)), cause(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override;

  std::optional<Requirement> requirement;
  std::string reason{};
  Error cause;  // may be empty
};

// "no client registration matches the authorization server <issuers>".
class NoClientError final : public ErrorNode {
 public:
  explicit NoClientError(std::vector<std::string> issuers) : issuers(std::move(issuers)) {}
  std::string message() const override;

  std::vector<std::string> issuers{};
};

// "several client registrations match the authorization server <issuer> (<client IDs>); keep one".
class AmbiguousClientError final : public ErrorNode {
 public:
  AmbiguousClientError(std::string issuer, std::vector<std::string> clientIds)
      : issuer(std::move(issuer)), clientIds(std::move(clientIds)) {}
  std::string message() const override;

  std::string issuer{};
  std::vector<std::string> clientIds{};
};

// NoClientError and AmbiguousClientError as they are, anything else inside a FailureError.
Error clientError(const Error& err);

// ---- challenges and clients -----------------------------------------------------------------------

// One challenge of a WWW-Authenticate header.
struct Challenge {
  std::string scheme{};                         // lower case
  std::map<std::string, std::string> params{};  // lower-case name -> value; a later one replaces an earlier

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Reads the challenges of one WWW-Authenticate value (RFC 7235): schemes with parameters or a token68,
// several per value, separated by commas. Never fails: what can't be read is skipped.
std::vector<Challenge> parseChallengeList(std::string_view value);
// The challenges of every WWW-Authenticate field of a response, in order.
std::vector<Challenge> responseChallenges(const http::Headers& headers);

// The check every registration passes: authority and client ID set, the authority secure (https, or
// http to a loopback host).
Error checkRegistration(const Registration& registration);

struct ClientChoice {
  Registration registration{};
  ClientSource source{};
};

// The client for an authorization server: the one registration whose authority is its issuer, or, for a
// server that accepts Client ID Metadata Documents, the default client ID. Every registration is
// checked first (authority and client ID set, authority secure), matching or not.
Result<ClientChoice> selectClient(const std::vector<Registration>& registrations, std::string_view defaultClientId,
                                  const Endpoints& endpoints);

class Store;
class Locker;
struct Grant;
struct GrantKey;

// The first half of an authorization-code sign-in: the URL to open and the state it carries; the rest
// (redirect URI, PKCE verifier, endpoints, grant key) stays private to the Manager.
struct PendingSignIn {
  std::string url{};
  std::string state{};

  struct Request;
  std::shared_ptr<const Request> request{};
};

// What the user needs for the device flow (RFC 8628); every text is the server's, to be shown with care.
struct DeviceCode {
  std::string userCode{};
  std::string verificationUri{};          // https, or http to a loopback host
  std::string verificationUriComplete{};  // the same with the code in it; may be empty
  std::optional<Timestamp> expiresAt{};   // unset when the server named no lifetime
};

// How Manager::signIn reaches the user. At least one callback is set; the browser flow runs when
// `showCode` is not set, or when `showUrl` is set, the requirement does not prefer the device flow and
// the server has an authorization endpoint; otherwise the device flow runs.
struct SignInOptions {
  std::vector<std::string> scopes{};                 // replace the requirement's when given
  std::function<void(const std::string& url)> showUrl{};  // the authorization URL to open in a browser
  std::function<void(const DeviceCode& code)> showCode{};
  std::string redirectPath{};                        // path of the loopback redirect; empty: "/callback"
};

// Waits `d` unless the context ends first; then gives the context's cause.
using SleepFunc = std::function<Error(const Context& ctx, Duration d)>;

// Releases a lock.
using UnlockFunc = std::function<void()>;

// The Manager waits this long for its lock, and gives the work after it at most kLockedWorkTime.
inline constexpr Duration kLockWaitTime = std::chrono::seconds(50);
inline constexpr Duration kLockedWorkTime = std::chrono::seconds(30);

// Resolved issuers of a card's inline flows and discovered card requirements are cached this far.
inline constexpr size_t kMaxCachedDiscoveries = 64;
inline constexpr Duration kFailureCacheTime = std::chrono::seconds(60);
// A card gets at most this many metadata fetches.
inline constexpr int kMaxSchemeMetadataFetches = 5;

// The OAuth engine's root object; one per process in the command line. Set the members before the first
// call; the caches are the Manager's own.
class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::vector<Registration> clients;
  std::string defaultClientId{};  // the https URL of a Client ID Metadata Document, or empty
  http::Client httpClient;      // all OAuth traffic; an empty client uses the default transport
  std::function<Timestamp()> now;  // empty: the system clock
  std::shared_ptr<Store> store;    // empty: grants kept in memory for the Manager's life
  std::shared_ptr<Locker> locker;  // a lock shared with other processes (the store's own), or empty
  SleepFunc sleep;                 // the wait between device polls; empty: a timer

  // What the agent at `agentUrl` requires: from its card when given, else by an unauthenticated GET of the
  // URL (no redirects followed) whose 401 leads to its protected-resource metadata. Nothing when the
  // agent needs no OAuth that can be found.
  Result<std::optional<Requirement>> discover(const Context& ctx, std::string_view agentUrl,
                                              const model::AgentCard* card);
  // The requirement of a card served for `baseUrl` (cached).
  Result<std::optional<Requirement>> requirementForCard(const Context& ctx, const model::AgentCard& card,
                                                        std::string_view baseUrl);
  // The requirement behind a 401 of `url` with these challenges: its protected-resource metadata and the
  // first of its authorization servers kivo has a client for.
  Result<std::optional<Requirement>> requirementForChallenge(const Context& ctx, std::string_view url,
                                                             const std::vector<Challenge>& challenges);
  // The authorization server of a card's inline flow (endpoints without issuer), cached: a configured
  // registration whose server the endpoints belong to, else, with a default client ID, the nearest
  // ancestor of the token endpoint that publishes metadata and accepts Client ID Metadata Documents.
  Result<Endpoints> resolveInlineIssuer(const Context& ctx, const Endpoints& inlineEndpoints);

  // Keeps a grant a sign-in obtained: its client source is recorded (in `grant` too) when the configured
  // client choice for its server names its client; then, under the lock, the grant is stored and every grant for the
  // same issuer, client and resource whose scopes it includes is removed. The caller can't cancel the wait
  // for the lock (at most 50 seconds) nor the work after it (at most 30 seconds), so that a grant the
  // server has issued is not lost. Failures are FailureErrors.
  Error save(const Context& ctx, Grant& grant);
  // Takes the in-process slot, then the locker's lock, within 50 seconds or the context's deadline if
  // earlier: "locking grants: <why>" or "locking the grant store: <why>", as FailureErrors. The unlock
  // releases the locker's lock first.
  Result<UnlockFunc> lock(const Context& ctx);

  // The usable grant for a requirement: the grant of its key (client choice and scopes), else the stored
  // grant that serves its resource for the same issuer and client with the scopes it needs; refreshed
  // when it expires within 60 seconds. Nothing when there is none (or it had to be given up).
  Result<std::optional<Grant>> grantFor(const Context& ctx, const Requirement& requirement);
  // The usable grant whose resource serves `url` best.
  Result<std::optional<Grant>> grantForUrl(const Context& ctx, std::string_view url);
  // Refreshes the grant of `key` under the lock, reading it again first (another process may have done
  // it). `force` is set when an agent has just rejected `rejectedToken`. A rejected refresh token, or a
  // rejected access token that can't be refreshed, removes the grant and gives nothing. The work after
  // the lock runs at most 30 seconds and is not cut short by the caller.
  Result<std::optional<Grant>> refresh(const Context& ctx, bool force, const std::string& rejectedToken,
                                       const GrantKey& key);
  // The access token to send to `url` (which must be a safe destination for it); SignInRequiredError when
  // the grant found can't be refreshed; "grant not found for <url>" when there is none.
  Result<std::string> token(const Context& ctx, std::string_view url);

  // Signs the user in and saves the grant. The browser flow listens on 127.0.0.1 (a port the system
  // chooses) for the redirect to "http://127.0.0.1:<port><redirect path>", shows the authorization URL
  // and waits for the redirect with the right state: a stray request is answered 400 and the wait goes
  // on; an OAuth error from the server ends it. The device flow shows the user code and polls the token
  // endpoint at the server's interval (5 seconds more after each "slow_down" or transient failure)
  // until the code is approved, refused or expired. Both end with the context (its deadline is the time
  // limit of the sign-in); no Manager lock is held while the user is waited for, and the loopback
  // listener is closed on every way out.
  Result<Grant> signIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options);

  // Starts an authorization-code sign-in for hosts that receive the redirect themselves: the
  // authorization URL with PKCE (S256), a fresh state, the redirect URI and, unless the client omits it,
  // the resource. `scopes` replace the requirement's when given.
  Result<PendingSignIn> beginSignIn(const Context& ctx, const Requirement& requirement, const std::string& redirectUri,
                                    const std::vector<std::string>& scopes);
  // Checks the redirect's query parameters (state, RFC 9207 "iss", an OAuth error), exchanges the code
  // and saves the grant.
  Result<Grant> completeSignIn(const Context& ctx, const PendingSignIn& pending, const QueryValues& query);
  // Revokes the grant at its server (the stored copy, which may hold newer tokens, when there is one) and
  // deletes it whatever the server said; gives the server's failure, if any.
  Error revoke(const Context& ctx, const Grant& grant);

  struct State;

 private:
  Timestamp currentTime() const;
  Result<std::optional<Requirement>> requirementFromCard(const Context& ctx, const model::AgentCard& card,
                                                         std::string_view baseUrl);
  Result<Endpoints> findInlineIssuer(const Context& ctx, const Endpoints& inlineEndpoints);
  Store& activeStore();
  Result<std::optional<Grant>> useGrant(const Context& ctx, const Grant& grant);
  Result<Grant> browserSignIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options);
  Result<Grant> deviceSignIn(const Context& ctx, const Requirement& requirement, const SignInOptions& options);
  Error sleepFor(const Context& ctx, Duration d) const;
  Result<Grant> exchangeCode(const Context& ctx, const PendingSignIn& pending, const std::string& code);

  std::unique_ptr<State> state_;
};

// The inline endpoints taken into an authorization server's metadata: its token endpoint (and any
// authorization or device endpoint both name) must be the inline ones; an endpoint the metadata lacks is
// taken from the inline flow when it lies under the issuer or beside the token endpoint.
Result<Endpoints> adoptInline(const AuthServerMetadata& meta, const Endpoints& inlineEndpoints);

// Whether some security requirement of the card can be met without OAuth: what makes a card's
// requirement optional (Requirement::oauthOptional).
bool offersWayWithoutOAuth(const model::AgentCard& card);

}  // namespace kivo::protocol::oauth
