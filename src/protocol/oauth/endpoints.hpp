// What every step of kivo's OAuth engine stands on: the Endpoints of one authorization server, the
// rules for the URLs it meets (normal form of a resource, coverage, secure and loopback destinations),
// and the MetadataFetcher that reads authorization-server metadata (RFC 8414, with the OpenID Connect
// document as a fallback) and protected-resource metadata (RFC 9728) within limits.
//
//   oauth::MetadataFetcher fetcher{.client = client, .noLoopback = !oauth::isLoopbackUrl(agentUrl)};
//   auto meta = fetcher.serverMetadata(ctx, "https://login.example/tenant");
//   if (!meta.ok()) ...                     // is(err, oauth::errNoServerMetadata()) when none is published
//   auto endpoints = oauth::usableEndpoints(*meta);
//   if (endpoints.ok()) err = fetcher.checkEndpoints(*endpoints);
//
// Every document is read from a server kivo does not trust: at most 1 MiB, nested no deeper than the
// JSON limit, at most four redirects, each redirect target checked as the first URL was (https, or http
// to a loopback host; no loopback URL at all when the agent itself is not on a loopback host), and for
// protected-resource metadata never to another origin. Nothing here keeps state; any thread may call it.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/http/http.hpp"

namespace kivo::protocol::oauth {

// One authorization server as the engine uses it; compared member by member. Stored in every grant.
struct Endpoints {
  std::string issuer{};  // empty only while the authorization server of a card's inline flow is unknown
  std::string authorization{};
  std::string token{};
  std::string deviceAuthorization{};
  std::string revocation{};
  bool cimdSupported = false;             // accepts Client ID Metadata Document URLs as client IDs
  bool authorizationResponseIss = false;  // puts "iss" in authorization responses (RFC 9207)

  // Nothing, or why these endpoints can't be used: no token endpoint ("<label> has no token endpoint"),
  // an endpoint that fails checkSecureUrl ("<label>: <why>"), or neither an authorization nor a device
  // authorization endpoint.
  Error check(std::string_view label) const;

  friend auto operator<=>(const Endpoints&, const Endpoints&) = default;
};

// The JSON form kept inside every grant: {"issuer", "authorization", "token", "device_authorization",
// "revocation", "cimd_supported", "authorization_response_iss"}, empty and false members left out (but
// for "issuer" and "token", always written). Reading ignores unknown members and refuses wrong types.
nlohmann::ordered_json endpointsToJson(const Endpoints& endpoints);
Result<Endpoints> endpointsFromJson(const nlohmann::json& value);

// ---- URL rules ------------------------------------------------------------------------------------

// The normal form of a resource URL: "https://" added when there is no "://", scheme and host lower
// case, the default port dropped, one trailing "/" removed; user information, query and fragment
// dropped. A text that does not parse with a host comes back unchanged.
std::string normalizeResource(std::string_view url);
// Equal but for one trailing "/" on each side.
bool sameIssuer(std::string_view a, std::string_view b);
// Equal in normal form.
bool sameEndpoint(std::string_view a, std::string_view b);
// Scheme, "://" and host (with a port that is not the default) of the normal form; "" when it has none.
std::string urlOrigin(std::string_view url);
// Whether a grant for `resource` may be sent to `target`: one origin, no dot segment in either path
// (also none hidden behind percent-encoding), and the target path equal to the resource path or under
// it at a "/" ("/a" covers "/a/b", not "/ab"). An empty resource path covers the whole origin.
bool resourceCovers(std::string_view resource, std::string_view target);

// Nothing for an https URL with a host, or an http URL to a loopback host; otherwise why not.
Error checkSecureUrl(std::string_view url);
// "localhost", names under ".localhost", 127.0.0.0/8, ::1 and the unspecified addresses (also in
// IPv4-mapped form), after one trailing "." is removed.
bool isLoopback(std::string_view host);
// isLoopback of the URL's host, and also yes for a numeric host that is not a plain IP address (such
// as "2130706433" or "0x7f.1"), since resolvers may map those to loopback addresses.
bool isLoopbackUrl(std::string_view url);
// Nothing when an access token may be sent to `url`; otherwise "refusing to send an OAuth token to
// <url> over plain HTTP".
Error checkHttpTokenDestination(std::string_view url);
// checkHttpTokenDestination for calls of an http or https base URL over any binding but "GRPC".
Error checkTokenDestination(std::string_view baseUrl, std::string_view binding);
// The URL for a message: the fragment dropped and a password shown as "xxxxx"; "the URL" when it
// does not parse.
std::string redactUrlPassword(std::string_view url);

// Where an issuer may publish its metadata, in the order tried: the RFC 8414 path inserted after the
// host, then (for an issuer with a path) appended to the issuer, then the OpenID Connect document.
std::vector<std::string> serverMetadataUrls(std::string_view issuer);
// Where the metadata of a protected resource may be, in the order tried: the well-known path followed by
// the first four path segments, then three, down to one, then the well-known path alone (at most five).
std::vector<std::string> resourceMetadataUrls(std::string_view resourceUrl);
// The URL prefix a metadata document at `metadataUrl` speaks for: origin and the path before
// "/.well-known/", or the path up to its last "/" when it has none; "" without host.
std::string metadataScope(std::string_view metadataUrl);
// The URL with its path cut after the last "/", without query and fragment; "" when it does not parse.
std::string parentUrl(std::string_view url);

// ---- metadata documents ---------------------------------------------------------------------------

// The members kivo reads from authorization-server metadata; others are ignored.
struct AuthServerMetadata {
  std::string issuer{};
  std::string authorizationEndpoint{};
  std::string tokenEndpoint{};
  std::string deviceAuthorizationEndpoint{};
  std::string revocationEndpoint{};
  std::optional<std::vector<std::string>> codeChallengeMethods{};  // absent: PKCE support assumed
  bool cimdSupported = false;
  bool authorizationResponseIss = false;
};

// The members kivo reads from protected-resource metadata.
struct ResourceMetadata {
  std::string resource{};
  std::vector<std::string> authorizationServers{};
};

// A metadata document is read up to 1 MiB; at most four redirects are followed; at most five
// authorization servers of one resource are tried.
inline constexpr size_t kMaxMetadataBytes = 1 << 20;
inline constexpr int kMaxMetadataRedirects = 4;
inline constexpr size_t kMaxAuthorizationServers = 5;
// A body that is not needed is read this far before closing, so that its connection can be reused.
inline constexpr size_t kMaxDrainBytes = 64 << 10;

// "the authorization server publishes no metadata": every candidate URL answered 404 or 410 or with a
// document that is not JSON.
const Error& errNoServerMetadata();
// "no protected resource metadata": the resource publishes none, so it needs no OAuth that can be found.
const Error& errNoResourceMetadata();

// A GET answered with a status other than 200: "GET <url>: HTTP <status>".
class MetadataStatusError final : public ErrorNode {
 public:
  MetadataStatusError(std::string method, std::string url, int status)
      : method(std::move(method)), url(std::move(url)), status(status) {}
  std::string message() const override;

  std::string method{};  // empty means GET
  std::string url{};
  int status;
};

// A document that could not be read: "parsing <url>: <cause>". notJson is set when the response named a
// media type that is neither application/json nor "+json".
class MetadataParseError final : public ErrorNode {
 public:
  MetadataParseError(std::string url, Error cause, bool notJson)
      : url(std::move(url)), cause(std::move(cause)), notJson(notJson) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override { return {cause}; }

  std::string url{};
  Error cause;
  bool notJson;
};

// Reads metadata documents for one agent. Each request carries its own redirect policy, so concurrent
// fetches never affect each other.
struct MetadataFetcher {
  http::Client client{};    // an empty client uses the default transport
  bool noLoopback = false;  // the agent is not on a loopback host: refuse every loopback URL

  // Fetches one JSON document with GET (Accept: application/json) and hands it to `decode`. The URL and
  // every redirect target must be secure (and not loopback under noLoopback); at most four redirects;
  // with `sameOrigin`, none to another origin. Only status 200 is read, up to 1 MiB.
  Error getJson(const Context& ctx, const std::string& url, bool sameOrigin,
                const std::function<Error(const nlohmann::json&)>& decode) const;
  // The metadata of an issuer, from the first candidate URL whose document names that issuer.
  Result<AuthServerMetadata> serverMetadata(const Context& ctx, const std::string& issuer) const;
  // The metadata at a given URL (a card's metadata URL), which must be one of the URLs where the issuer
  // it names publishes.
  Result<AuthServerMetadata> metadataAt(const Context& ctx, const std::string& url) const;
  // The protected-resource metadata of `resourceUrl`: from `explicitUrl` alone when given (a challenge's
  // "resource_metadata"), else from the first candidate that answers with a document.
  Result<ResourceMetadata> resourceMetadata(const Context& ctx, const std::string& resourceUrl,
                                            const std::string& explicitUrl) const;
  // The listed issuers that pass the URL checks, at most five.
  Result<std::vector<std::string>> authorizationServers(const Context& ctx, const ResourceMetadata& meta) const;
  // Under noLoopback, refuses an endpoint on a loopback host.
  Error checkEndpoints(const Endpoints& endpoints) const;
  // Refuses a URL as getJson does before sending.
  Error checkUrl(std::string_view url) const;
};

// The Endpoints of metadata: the PKCE rule (a server without S256 keeps only its device flow, or is
// refused), an issuer, and Endpoints::check.
Result<Endpoints> usableEndpoints(const AuthServerMetadata& meta);

// Reads and discards up to 64 KiB of the rest of a body, then closes it.
void drain(const Context& ctx, http::Body& body);

}  // namespace kivo::protocol::oauth
