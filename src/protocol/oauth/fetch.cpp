// Reading authorization-server and protected-resource metadata, and turning metadata into Endpoints.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "protocol/oauth/endpoints.hpp"

namespace kivo::protocol::oauth {

using nlohmann::json;

namespace {

// A string member, "" when absent or null.
Result<std::string> textMember(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("member {} is not a string", quote(key));
  return it->get<std::string>();
}

Result<bool> flagMember(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (!it->is_boolean()) return errorf("member {} is not a boolean", quote(key));
  return it->get<bool>();
}

// A list of strings; nothing when absent or null.
Result<std::optional<std::vector<std::string>>> textListMember(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return errorf("member {} is not a list", quote(key));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return errorf("member {} holds a value that is not a string", quote(key));
    out.push_back(item.get<std::string>());
  }
  // An empty list stays a present value, distinct from an absent one: usableEndpoints takes an
  // absent "code_challenge_methods_supported" as PKCE support, but [] as a server without S256.
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Reads the named text and boolean members of `doc` into the fields of `out`.
template <class Record>
Error readMembers(const json& doc, Record& out,
                  std::initializer_list<std::pair<const char*, std::string Record::*>> texts,
                  std::initializer_list<std::pair<const char*, bool Record::*>> flags) {
  // Members are written one by one, so an error can leave `out` half filled; callers must discard
  // the record when this fails.
  for (const auto& [key, field] : texts) {
    auto v = textMember(doc, key);
    if (!v.ok()) return v.error();
    out.*field = v.take();
  }
  for (const auto& [key, field] : flags) {
    auto v = flagMember(doc, key);
    if (!v.ok()) return v.error();
    out.*field = *v;
  }
  return {};
}

// Runs as the `decode` step of getJson, so an error returned here reaches the caller as a
// MetadataParseError. Missing members are accepted at this point.
Error readServerMetadata(const json& doc, AuthServerMetadata& out) {
  // find on a JSON array or number returns end(), so without this test such a document would read
  // as a record with every member empty.
  if (!doc.is_object()) return Error::msg("the document is not a JSON object");
  using M = AuthServerMetadata;
  if (Error e = readMembers(doc, out,
                            {{"issuer", &M::issuer},
                             {"authorization_endpoint", &M::authorizationEndpoint},
                             {"token_endpoint", &M::tokenEndpoint},
                             {"device_authorization_endpoint", &M::deviceAuthorizationEndpoint},
                             {"revocation_endpoint", &M::revocationEndpoint}},
                            {{"client_id_metadata_document_supported", &M::cimdSupported},
                             {"authorization_response_iss_parameter_supported", &M::authorizationResponseIss}})) {
    return e;
  }
  auto methods = textListMember(doc, "code_challenge_methods_supported");
  if (!methods.ok()) return methods.error();
  out.codeChallengeMethods = methods.take();
  return {};
}

Error readResourceMetadata(const json& doc, ResourceMetadata& out) {
  if (!doc.is_object()) return Error::msg("the document is not a JSON object");
  auto resource = textMember(doc, "resource");
  if (!resource.ok()) return resource.error();
  out.resource = resource.take();
  auto servers = textListMember(doc, "authorization_servers");
  if (!servers.ok()) return servers.error();
  out.authorizationServers = servers->value_or(std::vector<std::string>{});
  return {};
}

// A media type that says the body is not JSON; no media type at all may still be JSON.
bool declaresNotJson(const http::Response& resp) {
  // The answer only labels failures: getJson still accepts a valid document sent as "text/html".
  // "application/problem+json" counts as JSON through its suffix.
  std::string type = http::mediaType(resp.headers.get("Content-Type"));
  if (type.empty()) return false;
  return type != "application/json" && !endsWith(type, "+json");
}

// A failure that means nothing is published at that URL.
bool meansNothingPublished(const Error& err) {
  // 404 and 410 say that the URL holds nothing, while 403 or 500 may hide a document. A body that
  // fails to parse counts as nothing published only when its media type is not JSON, as with an
  // HTML page; broken "application/json" is a real failure. Errors of other types, such as an
  // issuer mismatch, fall through to false.
  if (const auto* status = as<MetadataStatusError>(err)) return status->status == 404 || status->status == 410;
  if (const auto* parse = as<MetadataParseError>(err)) return parse->notJson;
  return false;
}

std::string trimmedUrl(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

const Error& errNoServerMetadata() {
  static const Error e = sentinel("the authorization server publishes no metadata");
  return e;
}

const Error& errNoResourceMetadata() {
  static const Error e = sentinel("no protected resource metadata");
  return e;
}

std::string MetadataStatusError::message() const {
  return fmt::format("{} {}: HTTP {}", method.empty() ? "GET" : method, url, status);
}

std::string MetadataParseError::message() const {
  return fmt::format("parsing {}: {}", url, cause);
}

Error Endpoints::check(std::string_view label) const {
  if (token.empty()) return errorf("{} has no token endpoint", label);
  for (const std::string* endpoint : {&authorization, &token, &deviceAuthorization, &revocation}) {
    if (endpoint->empty()) continue;
    if (Error e = checkSecureUrl(*endpoint)) return errorfWith(e, "{}: {}", label, e);
  }
  if (authorization.empty() && deviceAuthorization.empty()) {
    return errorf("{} has neither an authorization nor a device authorization endpoint", label);
  }
  return {};
}

nlohmann::ordered_json endpointsToJson(const Endpoints& endpoints) {
  nlohmann::ordered_json out;
  out["issuer"] = endpoints.issuer;
  // Left-out members read back as "" or false, so endpointsFromJson restores an equal value.
  if (!endpoints.authorization.empty()) out["authorization"] = endpoints.authorization;
  out["token"] = endpoints.token;
  if (!endpoints.deviceAuthorization.empty()) out["device_authorization"] = endpoints.deviceAuthorization;
  if (!endpoints.revocation.empty()) out["revocation"] = endpoints.revocation;
  if (endpoints.cimdSupported) out["cimd_supported"] = true;
  if (endpoints.authorizationResponseIss) out["authorization_response_iss"] = true;
  return out;
}

Result<Endpoints> endpointsFromJson(const json& value) {
  if (!value.is_object()) return Error::msg("endpoints are not a JSON object");
  // Only the JSON types are checked. Endpoints::check does not run, so a record without "token"
  // loads with an empty one.
  Endpoints e;
  if (Error err = readMembers(value, e,
                              {{"issuer", &Endpoints::issuer},
                               {"authorization", &Endpoints::authorization},
                               {"token", &Endpoints::token},
                               {"device_authorization", &Endpoints::deviceAuthorization},
                               {"revocation", &Endpoints::revocation}},
                              {{"cimd_supported", &Endpoints::cimdSupported},
                               {"authorization_response_iss", &Endpoints::authorizationResponseIss}})) {
    return err;
  }
  return e;
}

Error MetadataFetcher::checkUrl(std::string_view url) const {
  if (Error e = checkSecureUrl(url)) return e;
  // checkSecureUrl admits loopback hosts, even over plain http, so a URL on localhost gets this
  // far and is refused only when noLoopback is set.
  if (noLoopback && isLoopbackUrl(url)) {
    return errorf("refusing loopback URL {} for an agent that is not on a loopback host", quote(url));
  }
  return {};
}

Error MetadataFetcher::getJson(const Context& ctx, const std::string& url, bool sameOrigin,
                               const std::function<Error(const json&)>& decode) const {
  if (Error e = checkUrl(url)) return e;
  http::Request req;
  req.url = url;
  req.headers.set("Accept", "application/json");
  // `via` begins with the original request, so it has one entry at the first redirect and five at
  // the fifth, which is the first one refused as too many.
  req.checkRedirect = [this, sameOrigin](const http::Request& next, const std::vector<http::Request>& via) {
    if (via.size() > static_cast<size_t>(kMaxMetadataRedirects)) return Error::msg("too many redirects");
    // The origin is compared with that of the first request, not of the previous hop, so a chain
    // of redirects can't move away step by step.
    if (sameOrigin && urlOrigin(next.url) != urlOrigin(via.front().url)) {
      return errorf("redirect from {} to another origin {} refused", via.front().url, next.url);
    }
    return checkUrl(next.url);
  };
  auto resp = client.send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  auto closeBody = [&] {
    if (Error e = resp->body->close()) {
      log::from(ctx).error("failed to close http response body", {{"url", url}, {"error", e}});
    }
  };
  if (resp->statusCode != 200) {
    closeBody();
    // The error names the URL first asked for, even after redirects. Its type tells callers that
    // the server did answer, which meansNothingPublished and resourceMetadata rely on.
    return makeError<MetadataStatusError>("", url, resp->statusCode);
  }
  auto body = http::readAllWithin(*resp->body, kMaxMetadataBytes);
  closeBody();
  const bool notJson = declaresNotJson(*resp);
  // A body that can't be read in full, invalid JSON and a record refused by `decode` all become
  // MetadataParseError, with the cause kept inside.
  if (!body.ok()) return makeError<MetadataParseError>(url, body.error(), notJson);
  auto doc = parseJsonDocument(*body);
  if (!doc.ok()) return makeError<MetadataParseError>(url, doc.error(), notJson);
  if (Error e = decode(*doc)) return makeError<MetadataParseError>(url, e, notJson);
  return {};
}

Result<AuthServerMetadata> MetadataFetcher::serverMetadata(const Context& ctx, const std::string& issuer) const {
  const auto candidates = serverMetadataUrls(issuer);
  if (candidates.empty()) return errorf("invalid authorization server identifier {}", quote(issuer));
  std::vector<Error> failures;
  for (const auto& url : candidates) {
    AuthServerMetadata meta;
    Error e = getJson(ctx, url, false, [&](const json& doc) { return readServerMetadata(doc, meta); });
    // The document must name the issuer that was asked for; otherwise one server could supply
    // endpoints in the name of another. A mismatch is recorded as a failure and the next candidate
    // is tried.
    if (!e && sameIssuer(meta.issuer, issuer)) return meta;
    if (!e) e = errorf("metadata at {} names issuer {}, want {}", url, quote(meta.issuer), quote(issuer));
    failures.push_back(e);
    if (ctx.err()) break;
  }
  const Error joined = join(failures);
  // `failures` is not empty here, because there is at least one candidate and each one that does
  // not return adds an error. With answers 404 and 410 the sentinel applies; with 404 and 500 it
  // does not, since the metadata may exist but be out of reach.
  if (std::all_of(failures.begin(), failures.end(), meansNothingPublished)) {
    return withCauses(fmt::format("fetching metadata of {}: {}: {}", issuer, errNoServerMetadata(), joined),
                      {errNoServerMetadata(), joined});
  }
  return errorfWith(joined, "fetching metadata of {}: {}", issuer, joined);
}

Result<AuthServerMetadata> MetadataFetcher::metadataAt(const Context& ctx, const std::string& url) const {
  AuthServerMetadata meta;
  if (Error e = getJson(ctx, url, false, [&](const json& doc) { return readServerMetadata(doc, meta); })) return e;
  // Here the issuer comes from the document itself, so the check runs the other way: the URL must
  // be one that serverMetadataUrls yields for that issuer. A document on a.example that names an
  // issuer on b.example is refused.
  const std::string wanted = trimmedUrl(url);
  for (const auto& candidate : serverMetadataUrls(meta.issuer)) {
    if (trimmedUrl(candidate) == wanted) return meta;
  }
  return errorf("metadata at {} names issuer {}, which does not publish metadata there", url, quote(meta.issuer));
}

Result<ResourceMetadata> MetadataFetcher::resourceMetadata(const Context& ctx, const std::string& resourceUrl,
                                                           const std::string& explicitUrl) const {
  const bool isExplicit = !explicitUrl.empty();
  const auto candidates = isExplicit ? std::vector<std::string>{explicitUrl} : resourceMetadataUrls(resourceUrl);
  std::vector<Error> kept;
  for (const auto& url : candidates) {
    ResourceMetadata meta;
    Error e = getJson(ctx, url, true, [&](const json& doc) { return readResourceMetadata(doc, meta); });
    if (e) {
      // For a guessed URL, a status or parse error just means no metadata there and is dropped;
      // other errors are kept so that they are not mistaken for "nothing published". An explicit
      // URL was named by a challenge, so its failure is kept whatever it is, a 404 included.
      bool answered = as<MetadataStatusError>(e) || as<MetadataParseError>(e);
      if (isExplicit || !answered) kept.push_back(e);
      if (ctx.err()) break;
      continue;
    }
    // The first document that decodes settles the matter: a wrong one is an error, and later
    // candidates are not tried. Metadata for a.example/x serves a request for a.example/x/y, but
    // not one for a.example/xy.
    if (meta.resource.empty()) return errorf("resource metadata at {} has no resource", url);
    if (!resourceCovers(meta.resource, resourceUrl)) {
      return errorf("resource metadata at {} describes {}, not {}", url, meta.resource, resourceUrl);
    }
    // An explicit URL may describe exactly the requested resource, or else only what lies in its
    // own scope. For the resource a.example/t1/api, a document at
    // a.example/t1/.well-known/oauth-protected-resource may describe a.example/t1, but not
    // a.example as a whole, although that would cover the request too.
    if (isExplicit && normalizeResource(meta.resource) != normalizeResource(resourceUrl) &&
        !resourceCovers(metadataScope(url), meta.resource)) {
      return errorf("resource metadata at {} may not describe {}", url, meta.resource);
    }
    if (meta.authorizationServers.empty()) return errorf("resource metadata at {} lists no authorization servers", url);
    return meta;
  }
  // Nothing kept means that the candidates answered without a usable document, or that there were
  // none.
  if (kept.empty()) return errNoResourceMetadata();
  return join(kept);
}

Result<std::vector<std::string>> MetadataFetcher::authorizationServers(const Context& ctx,
                                                                       const ResourceMetadata& meta) const {
  std::vector<std::string> usable;
  std::vector<Error> refusals;
  for (const auto& issuer : meta.authorizationServers) {
    // Filtering comes before the limit below, so refused issuers use up no places: of two refused
    // and six usable ones, five are returned and one is logged as skipped.
    if (Error e = checkUrl(issuer)) {
      log::from(ctx).info("skipping an authorization server of protected resource metadata",
                          {{"resource", meta.resource}, {"error", e}});
      refusals.push_back(e);
      continue;
    }
    usable.push_back(issuer);
  }
  if (usable.size() > kMaxAuthorizationServers) {
    std::vector<std::string> skipped(usable.begin() + kMaxAuthorizationServers, usable.end());
    log::from(ctx).info("trying only the first authorization servers of protected resource metadata",
                        {{"resource", meta.resource}, {"skipped", skipped}});
    usable.resize(kMaxAuthorizationServers);
  }
  if (usable.empty()) {
    Error why = join(refusals);
    return errorfWith(why, "resource metadata for {} lists no usable authorization server: {}", meta.resource, why);
  }
  return usable;
}

Error MetadataFetcher::checkEndpoints(const Endpoints& endpoints) const {
  // Adds only the loopback rule. The https rule belongs to Endpoints::check, which usableEndpoints
  // has run on its result.
  if (!noLoopback) return {};
  for (const std::string* endpoint :
       {&endpoints.authorization, &endpoints.token, &endpoints.deviceAuthorization, &endpoints.revocation}) {
    if (!endpoint->empty() && isLoopbackUrl(*endpoint)) {
      return errorf("refusing loopback endpoint {} for an agent that is not on a loopback host", quote(*endpoint));
    }
  }
  return {};
}

Result<Endpoints> usableEndpoints(const AuthServerMetadata& meta) {
  Endpoints e{.issuer = meta.issuer,
              .authorization = meta.authorizationEndpoint,
              .token = meta.tokenEndpoint,
              .deviceAuthorization = meta.deviceAuthorizationEndpoint,
              .revocation = meta.revocationEndpoint,
              .cimdSupported = meta.cimdSupported,
              .authorizationResponseIss = meta.authorizationResponseIss};
  const auto& methods = meta.codeChallengeMethods;
  // ["plain"] and [] both lack S256, while an absent list passes. Clearing the authorization
  // endpoint turns off the redirect flow before check runs, so check judges the device flow alone.
  if (methods && std::find(methods->begin(), methods->end(), "S256") == methods->end()) {
    if (e.deviceAuthorization.empty()) {
      return errorf("authorization server {} does not support PKCE with S256", meta.issuer);
    }
    e.authorization.clear();
  }
  if (e.issuer.empty()) return Error::msg("authorization server has no issuer");
  if (Error err = e.check("authorization server " + e.issuer)) return err;
  return e;
}

void drain(const Context& ctx, http::Body& body) {
  char buf[8192];
  size_t left = kMaxDrainBytes;
  while (left > 0) {
    // The smaller of the two bounds keeps `left` from wrapping below zero and the total at 64 KiB,
    // that is eight full buffers of 8192 bytes.
    auto n = body.read(buf, std::min(left, sizeof buf));
    if (!n.ok()) {
      log::from(ctx).debug("failed to read the rest of an http response body", {{"error", n.error()}});
      break;
    }
    if (*n == 0) break;
    left -= *n;
  }
  body.close();
}

}  // namespace kivo::protocol::oauth
