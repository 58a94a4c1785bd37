/*
 * Converts agent cards and their parts between the model structs and JSON, with toJson overloads
 * for writing and fromJson specializations for reading. Writing builds objects through Writer;
 * reading pulls fields through Reader, whose error is tested before the value is handed back. The
 * parts that need more than field copying are the security ones: flows and schemes are variants
 * stored as an object with a single known key, and requirements nest scheme names and scopes.
 * Those go through the file-local helpers, which report failure as an Error and fill an out
 * parameter. The key strings appear once on the reading side and once on the writing side, so both
 * must change together.
 */
#include "protocol/model/card.hpp"

#include "base/format.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

using detail::Reader;
using detail::Where;
using detail::Writer;
using detail::Overloaded;

namespace {

// Bridges fromJson, which returns a Result, to the helpers that return an Error and fill a
// reference. On failure `out` keeps its old value, since it is assigned only after the parse
// succeeded.
template <class T>
Error readInto(const Json& j, T& out) {
  Result<T> r = fromJson<T>(j);
  if (!r) return r.error();
  out = r.take();
  return {};
}

// ---- security requirements ----------------------------------------------------------------------------

// Scopes are written as {"list": [...]} (or {} when there are none) and read from that form or from a
// bare array.
OrderedJson scopesToJson(const SecuritySchemeScopes& scopes) {
  // Starting from an object rather than a null is what makes a scheme without scopes come out as
  // {}.
  OrderedJson o = OrderedJson::object();
  if (!scopes.empty()) o["list"] = detail::encode(scopes);
  return o;
}

// The bare form, ["read"], and null go straight to the list decoder. Anything else is handed to
// Reader, which looks for the list under "list", as in {"list": ["read"]}.
Error readScopes(const Json& j, SecuritySchemeScopes& out) {
  if (j.is_array() || j.is_null()) return detail::decode(j, out, Where{"StringList", {}});
  Reader r(j, "StringList");
  r.field("list", out);
  // Marks the list as set even when "list" is absent, so {} counts as a given but empty set of
  // scopes rather than as null.
  out.markSet();
  return r.error();
}

// Parses into a local list and moves it to `out` at the end, so a bad item leaves the caller's
// list as it was. Null resets `out` to the default list, while [] gives the empty set; toJson
// tells the two apart through isNull.
Error readRequirements(const Json& j, SecurityRequirementsOptions& out) {
  if (j.is_null()) {
    out = SecurityRequirementsOptions();
    return {};
  }
  if (!j.is_array()) return detail::typeError(j, Where{"SecurityRequirements", {}}, "list");
  SecurityRequirementsOptions list = SecurityRequirementsOptions::emptySet();
  for (const Json& item : j) {
    SecurityRequirements req;
    Reader r(item, "SecurityRequirement");
    // An item whose "schemes" is null still yields an entry, one that names no scheme. Skipping it
    // would change how many alternatives the list holds.
    r.custom("schemes", [&req](const Json& schemes) -> Error {
      if (schemes.is_null()) return {};
      if (!schemes.is_object())
        return detail::typeError(schemes, Where{"SecurityRequirement", "schemes"}, "map");
      for (auto it = schemes.begin(); it != schemes.end(); ++it) {
        // Indexing creates the entry before its scopes are read, so a name with null scopes is
        // still recorded as a named scheme.
        if (Error e = readScopes(it.value(), req[it.key()])) return e;
      }
      return {};
    });
    // Errors from the callback surface here; this test has to come before the move, or a half-read
    // requirement would join the list.
    if (r.error()) return r.error();
    list.push_back(std::move(req));
  }
  out = std::move(list);
  return {};
}

// ---- OAuth flows ----------------------------------------------------------------------------------------

OrderedJson flowToJson(const AuthorizationCodeOAuthFlow& f) {
  // Each flow kind has its own flowToJson overload and a matching readFlow, and the caller's visit
  // picks by static type. Fields the header marks as optional go through opt, the others through
  // put. The result is only the inner object; toJson(OAuthFlows) adds the key that names the kind.
  return Writer()
      .put("authorizationUrl", f.authorizationUrl)
      .opt("refreshUrl", f.refreshUrl)
      .put("scopes", f.scopes)
      .put("tokenUrl", f.tokenUrl)
      .opt("pkceRequired", f.pkceRequired)
      .done();
}

OrderedJson flowToJson(const ClientCredentialsOAuthFlow& f) {
  return Writer().opt("refreshUrl", f.refreshUrl).put("scopes", f.scopes).put("tokenUrl", f.tokenUrl).done();
}

OrderedJson flowToJson(const ImplicitOAuthFlow& f) {
  return Writer()
      .put("authorizationUrl", f.authorizationUrl)
      .opt("refreshUrl", f.refreshUrl)
      .put("scopes", f.scopes)
      .done();
}

OrderedJson flowToJson(const PasswordOAuthFlow& f) {
  return Writer().opt("refreshUrl", f.refreshUrl).put("scopes", f.scopes).put("tokenUrl", f.tokenUrl).done();
}

OrderedJson flowToJson(const DeviceCodeOAuthFlow& f) {
  return Writer()
      .put("deviceAuthorizationUrl", f.deviceAuthorizationUrl)
      .opt("refreshUrl", f.refreshUrl)
      .put("scopes", f.scopes)
      .put("tokenUrl", f.tokenUrl)
      .done();
}

Error readFlow(const Json& j, AuthorizationCodeOAuthFlow& f) {
  // The whole chain of fields is checked once, at the end. A failure may leave `f` partly filled,
  // which is harmless because readMember passes a local and drops it on error.
  Reader r(j, "AuthorizationCodeOAuthFlow");
  r.field("authorizationUrl", f.authorizationUrl)
      .field("refreshUrl", f.refreshUrl)
      .field("scopes", f.scopes)
      .field("tokenUrl", f.tokenUrl)
      .field("pkceRequired", f.pkceRequired);
  return r.error();
}

Error readFlow(const Json& j, ClientCredentialsOAuthFlow& f) {
  Reader r(j, "ClientCredentialsOAuthFlow");
  r.field("refreshUrl", f.refreshUrl).field("scopes", f.scopes).field("tokenUrl", f.tokenUrl);
  return r.error();
}

Error readFlow(const Json& j, ImplicitOAuthFlow& f) {
  Reader r(j, "ImplicitOAuthFlow");
  r.field("authorizationUrl", f.authorizationUrl).field("refreshUrl", f.refreshUrl).field("scopes", f.scopes);
  return r.error();
}

Error readFlow(const Json& j, PasswordOAuthFlow& f) {
  Reader r(j, "PasswordOAuthFlow");
  r.field("refreshUrl", f.refreshUrl).field("scopes", f.scopes).field("tokenUrl", f.tokenUrl);
  return r.error();
}

Error readFlow(const Json& j, DeviceCodeOAuthFlow& f) {
  Reader r(j, "DeviceCodeOAuthFlow");
  r.field("deviceAuthorizationUrl", f.deviceAuthorizationUrl)
      .field("refreshUrl", f.refreshUrl)
      .field("scopes", f.scopes)
      .field("tokenUrl", f.tokenUrl);
  return r.error();
}

// Reads the one member of a wrapper object that has several optional members, each of a different kind.
// Counts the members that are present and not null; the last one read is kept in `out`.
template <class Variant, class Alt>
Error readMember(const Json& obj, const char* key, Variant& out, int& count) {
  // A null member counts as absent, so {"implicit": null, "password": {...}} is read as a password
  // flow alone.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  Alt v;
  Error e;
  // Chosen at compile time: the flow structs have a readFlow overload here, while the scheme
  // structs do not and go through fromJson. A new flow kind without a readFlow overload would fall
  // into the second branch.
  if constexpr (requires { readFlow(*it, v); }) {
    e = readFlow(*it, v);
  } else {
    e = readInto(*it, v);
  }
  if (e) return e;
  // Assigned only after a full parse, so a malformed member neither changes the variant nor raises
  // the count.
  out = std::move(v);
  ++count;
  return {};
}

// Tries each known key in turn and demands that exactly one is present. With {"implicit": {...},
// "password": {...}} both parse, `out` ends up holding the password flow, count is 2 and the call
// fails, so `out` has meaning only when no error is returned. Unknown keys beside one known key
// are ignored.
Error readFlows(const Json& flows, OAuthFlows& out) {
  if (!flows.is_object() && !flows.is_null()) {
    return wrap(detail::typeError(flows, Where{"OAuthFlows", {}}, {}), "unknown OAuth flow");
  }
  int count = 0;
  if (flows.is_object()) {
    Error e;
    // Each step is skipped once one has failed, so the first malformed member is what gets
    // reported, even if a second kind is present as well.
    if (!e) e = readMember<OAuthFlows, AuthorizationCodeOAuthFlow>(flows, "authorizationCode", out, count);
    if (!e) e = readMember<OAuthFlows, ClientCredentialsOAuthFlow>(flows, "clientCredentials", out, count);
    if (!e) e = readMember<OAuthFlows, ImplicitOAuthFlow>(flows, "implicit", out, count);
    if (!e) e = readMember<OAuthFlows, PasswordOAuthFlow>(flows, "password", out, count);
    if (!e) e = readMember<OAuthFlows, DeviceCodeOAuthFlow>(flows, "deviceCode", out, count);
    if (e) return e;
  }
  if (count > 1) return errorf("expected exactly one OAuth flow, got {}", count);
  // Null, {} and objects with only unknown or null members all end here; the key list in the
  // message shows what was received.
  if (count == 0) return errorf("unknown OAuth flow type: {}", detail::keyList(flows));
  return {};
}

// ---- security schemes -------------------------------------------------------------------------------

OrderedJson schemeBody(const APIKeySecurityScheme& s) {
  // The schemeBody overloads write what goes inside the wrapper object; toJson(SecurityScheme)
  // supplies the key from wrapperKey.
  return Writer().opt("description", s.description).put("location", s.location).put("name", s.name).done();
}

OrderedJson schemeBody(const HTTPAuthSecurityScheme& s) {
  return Writer()
      .opt("bearerFormat", s.bearerFormat)
      .opt("description", s.description)
      .put("scheme", s.scheme)
      .done();
}

OrderedJson schemeBody(const MutualTLSSecurityScheme& s) {
  return Writer().opt("description", s.description).done();
}

OrderedJson schemeBody(const OAuth2SecurityScheme& s) {
  return Writer()
      .opt("description", s.description)
      .opt("oauth2MetadataUrl", s.oauth2MetadataUrl)
      .putJson("flows", toJson(s.flows))
      .done();
}

OrderedJson schemeBody(const OpenIDConnectSecurityScheme& s) {
  return Writer().opt("description", s.description).put("openIdConnectUrl", s.openIdConnectUrl).done();
}

const char* wrapperKey(const SecurityScheme& s) {
  // These strings must equal the keys tried in readScheme, or a written scheme could not be read
  // back. The visit needs a lambda for each alternative, so a new scheme kind fails to compile
  // until it is given a key here.
  return std::visit(
      Overloaded{[](const APIKeySecurityScheme&) { return "apiKeySecurityScheme"; },
                 [](const HTTPAuthSecurityScheme&) { return "httpAuthSecurityScheme"; },
                 [](const MutualTLSSecurityScheme&) { return "mtlsSecurityScheme"; },
                 [](const OAuth2SecurityScheme&) { return "oauth2SecurityScheme"; },
                 [](const OpenIDConnectSecurityScheme&) { return "openIdConnectSecurityScheme"; }},
      s);
}

// Follows the same one-member rule as readFlows, but puts the scheme's name in its own messages,
// because a card can declare several schemes. As there, `out` may have been assigned even when the
// count check then fails.
Error readScheme(const std::string& name, const Json& j, SecurityScheme& out) {
  if (!j.is_object() && !j.is_null()) {
    return errorf("unknown security scheme for {}: {}", name,
                  detail::typeError(j, Where{"SecurityScheme", {}}, {}).message());
  }
  int count = 0;
  if (j.is_object()) {
    Error e;
    if (!e) e = readMember<SecurityScheme, APIKeySecurityScheme>(j, "apiKeySecurityScheme", out, count);
    if (!e) e = readMember<SecurityScheme, HTTPAuthSecurityScheme>(j, "httpAuthSecurityScheme", out, count);
    if (!e) e = readMember<SecurityScheme, MutualTLSSecurityScheme>(j, "mtlsSecurityScheme", out, count);
    if (!e) e = readMember<SecurityScheme, OAuth2SecurityScheme>(j, "oauth2SecurityScheme", out, count);
    if (!e)
      e = readMember<SecurityScheme, OpenIDConnectSecurityScheme>(j, "openIdConnectSecurityScheme", out,
                                                                  count);
    if (e) return e;
  }
  if (count > 1) return errorf("expected exactly one security scheme type for {}, got {}", name, count);
  if (count == 0) return errorf("unknown security scheme type for {}: {}", name, detail::keyList(j));
  return {};
}

}  // namespace

// The header declares this specialization and those below, which matters because readMember above
// already uses some of them: an explicit specialization must be declared before its first implicit
// use.
template <>
Result<APIKeySecurityScheme> fromJson<APIKeySecurityScheme>(const Json& j) {
  APIKeySecurityScheme s;
  Reader r(j, "APIKeySecurityScheme");
  r.field("description", s.description).field("location", s.location).field("name", s.name);
  if (r.error()) return r.error();
  return s;
}

template <>
Result<HTTPAuthSecurityScheme> fromJson<HTTPAuthSecurityScheme>(const Json& j) {
  HTTPAuthSecurityScheme s;
  Reader r(j, "HTTPAuthSecurityScheme");
  r.field("bearerFormat", s.bearerFormat).field("description", s.description).field("scheme", s.scheme);
  if (r.error()) return r.error();
  return s;
}

template <>
Result<MutualTLSSecurityScheme> fromJson<MutualTLSSecurityScheme>(const Json& j) {
  MutualTLSSecurityScheme s;
  Reader r(j, "MutualTLSSecurityScheme");
  r.field("description", s.description);
  if (r.error()) return r.error();
  return s;
}

template <>
Result<OpenIDConnectSecurityScheme> fromJson<OpenIDConnectSecurityScheme>(const Json& j) {
  OpenIDConnectSecurityScheme s;
  Reader r(j, "OpenIDConnectSecurityScheme");
  r.field("description", s.description).field("openIdConnectUrl", s.openIdConnectUrl);
  if (r.error()) return r.error();
  return s;
}

template <>
Result<OAuth2SecurityScheme> fromJson<OAuth2SecurityScheme>(const Json& j) {
  OAuth2SecurityScheme s;
  Reader r(j, "OAuth2SecurityScheme");
  r.field("description", s.description).field("oauth2MetadataUrl", s.oauth2MetadataUrl);
  // Tested before the flows are fetched, so a failure in the plain fields is reported ahead of one
  // in the flows.
  if (r.error()) return r.error();
  const Json* flows = r.get("flows");
  // Stands in for a missing "flows" member. readFlows finds no flow in a null and returns an
  // error, so an OAuth2 scheme without flows is rejected rather than given the variant's default.
  static const Json kNull;
  if (Error e = readFlows(flows ? *flows : kNull, s.flows)) return e;
  return s;
}

// Null gives an empty map. One bad scheme fails the whole map, and the schemes read before it are
// discarded.
template <>
Result<NamedSecuritySchemes> fromJson<NamedSecuritySchemes>(const Json& j) {
  NamedSecuritySchemes out;
  if (j.is_null()) return out;
  if (!j.is_object()) return detail::typeError(j, Where{"NamedSecuritySchemes", {}}, {});
  for (auto it = j.begin(); it != j.end(); ++it) {
    SecurityScheme s;
    if (Error e = readScheme(it.key(), it.value(), s)) return e;
    out.emplace(it.key(), std::move(s));
  }
  return out;
}

// Standalone entry point; the skill and card readers call readRequirements directly to fill their
// own member.
template <>
Result<SecurityRequirementsOptions> fromJson<SecurityRequirementsOptions>(const Json& j) {
  SecurityRequirementsOptions out;
  if (Error e = readRequirements(j, out)) return e;
  return out;
}

// Visits the variant twice, once for the key and once for the body. A default-constructed
// OAuthFlows holds its first alternative, so it is written under "authorizationCode" with default
// field values.
OrderedJson toJson(const OAuthFlows& v) {
  const char* key =
      std::visit(Overloaded{[](const AuthorizationCodeOAuthFlow&) { return "authorizationCode"; },
                            [](const ClientCredentialsOAuthFlow&) { return "clientCredentials"; },
                            [](const ImplicitOAuthFlow&) { return "implicit"; },
                            [](const PasswordOAuthFlow&) { return "password"; },
                            [](const DeviceCodeOAuthFlow&) { return "deviceCode"; }},
                 v);
  OrderedJson o = OrderedJson::object();
  o[key] = std::visit([](const auto& f) { return flowToJson(f); }, v);
  return o;
}

OrderedJson toJson(const SecurityScheme& v) {
  OrderedJson o = OrderedJson::object();
  o[wrapperKey(v)] = std::visit([](const auto& s) { return schemeBody(s); }, v);
  return o;
}

// The map is walked in sorted order, so the output does not depend on the order in which schemes
// were added.
OrderedJson toJson(const NamedSecuritySchemes& v) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [name, scheme] : v) o[name] = toJson(scheme);
  return o;
}

// One alternative that needs "oauth" with scope "read" and "key" with no scopes becomes
// [{"schemes": {"key": {}, "oauth": {"list": ["read"]}}}]. A null list is written as null, an
// empty one as [].
OrderedJson toJson(const SecurityRequirementsOptions& v) {
  if (v.isNull()) return OrderedJson();
  OrderedJson a = OrderedJson::array();
  for (const SecurityRequirements& req : v) {
    OrderedJson schemes = OrderedJson::object();
    for (const auto& [name, scopes] : req) schemes[name] = scopesToJson(scopes);
    OrderedJson item = OrderedJson::object();
    item["schemes"] = std::move(schemes);
    a.push_back(std::move(item));
  }
  return a;
}

// ---- card parts -------------------------------------------------------------------------------------

OrderedJson toJson(const AgentInterface& v) {
  return Writer()
      .put("url", v.url)
      .put("protocolBinding", v.protocolBinding)
      .opt("tenant", v.tenant)
      .put("protocolVersion", v.protocolVersion)
      .done();
}

template <>
Result<AgentInterface> fromJson<AgentInterface>(const Json& j) {
  AgentInterface v;
  Reader r(j, "AgentInterface");
  r.field("url", v.url)
      .field("protocolBinding", v.protocolBinding)
      .field("tenant", v.tenant)
      .field("protocolVersion", v.protocolVersion);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentExtension& v) {
  // Unlike in the other card parts, each field here is optional, the uri included.
  return Writer()
      .opt("description", v.description)
      .opt("params", v.params)
      .opt("required", v.required)
      .opt("uri", v.uri)
      .done();
}

template <>
Result<AgentExtension> fromJson<AgentExtension>(const Json& j) {
  AgentExtension v;
  Reader r(j, "AgentExtension");
  r.field("description", v.description)
      .field("params", v.params)
      .field("required", v.required)
      .field("uri", v.uri);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentCapabilities& v) {
  // The two flags written with put are not optional in the header, whereas extendedAgentCard is.
  return Writer()
      .opt("extensions", v.extensions)
      .put("pushNotifications", v.pushNotifications)
      .put("streaming", v.streaming)
      .opt("extendedAgentCard", v.extendedAgentCard)
      .done();
}

template <>
Result<AgentCapabilities> fromJson<AgentCapabilities>(const Json& j) {
  AgentCapabilities v;
  Reader r(j, "AgentCapabilities");
  r.field("extensions", v.extensions)
      .field("pushNotifications", v.pushNotifications)
      .field("streaming", v.streaming)
      .field("extendedAgentCard", v.extendedAgentCard);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentProvider& v) {
  return Writer().put("organization", v.organization).put("url", v.url).done();
}

template <>
Result<AgentProvider> fromJson<AgentProvider>(const Json& j) {
  AgentProvider v;
  Reader r(j, "AgentProvider");
  r.field("organization", v.organization).field("url", v.url);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentSkill& v) {
  Writer w;
  w.put("description", v.description).opt("examples", v.examples).put("id", v.id);
  w.opt("inputModes", v.inputModes).put("name", v.name).opt("outputModes", v.outputModes);
  // An empty list is left out altogether, so the null or [] that toJson would give for it does not
  // appear inside a skill.
  if (!v.securityRequirements.empty()) w.putJson("securityRequirements", toJson(v.securityRequirements));
  return w.put("tags", v.tags).done();
}

template <>
Result<AgentSkill> fromJson<AgentSkill>(const Json& j) {
  AgentSkill v;
  Reader r(j, "AgentSkill");
  r.field("description", v.description)
      .field("examples", v.examples)
      .field("id", v.id)
      .field("inputModes", v.inputModes)
      .field("name", v.name)
      .field("outputModes", v.outputModes)
      .custom("securityRequirements",
              [&v](const Json& x) { return readRequirements(x, v.securityRequirements); })
      .field("tags", v.tags);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentCardSignature& v) {
  return Writer()
      .opt("header", v.header)
      .put("protected", v.protectedHeader)
      .put("signature", v.signature)
      .done();
}

template <>
Result<AgentCardSignature> fromJson<AgentCardSignature>(const Json& j) {
  AgentCardSignature v;
  Reader r(j, "AgentCardSignature");
  r.field("header", v.header).field("protected", v.protectedHeader).field("signature", v.signature);
  if (r.error()) return r.error();
  return v;
}

OrderedJson toJson(const AgentCard& v) {
  Writer w;
  w.put("supportedInterfaces", v.supportedInterfaces)
      .put("capabilities", v.capabilities)
      .put("defaultInputModes", v.defaultInputModes)
      .put("defaultOutputModes", v.defaultOutputModes)
      .put("description", v.description)
      .opt("documentationUrl", v.documentationUrl)
      .opt("iconUrl", v.iconUrl)
      .put("name", v.name)
      .opt("provider", v.provider);
  // Both security members are omitted when empty, and both are built by the toJson overloads above
  // rather than by put.
  if (!v.securityRequirements.empty()) w.putJson("securityRequirements", toJson(v.securityRequirements));
  if (!v.securitySchemes.empty()) w.putJson("securitySchemes", toJson(v.securitySchemes));
  return w.opt("signatures", v.signatures).put("skills", v.skills).put("version", v.version).done();
}

// A failure in any field or nested part fails the whole card, so callers never receive a partly
// read one. Scheme names used in requirements are not looked up in securitySchemes during the
// read.
template <>
Result<AgentCard> fromJson<AgentCard>(const Json& j) {
  AgentCard v;
  Reader r(j, "AgentCard");
  r.field("supportedInterfaces", v.supportedInterfaces)
      .field("capabilities", v.capabilities)
      .field("defaultInputModes", v.defaultInputModes)
      .field("defaultOutputModes", v.defaultOutputModes)
      .field("description", v.description)
      .field("documentationUrl", v.documentationUrl)
      .field("iconUrl", v.iconUrl)
      .field("name", v.name)
      .field("provider", v.provider)
      .custom("securityRequirements",
              [&v](const Json& x) { return readRequirements(x, v.securityRequirements); })
      .custom("securitySchemes", [&v](const Json& x) { return readInto(x, v.securitySchemes); })
      .field("signatures", v.signatures)
      .field("skills", v.skills)
      .field("version", v.version);
  if (r.error()) return r.error();
  return v;
}

}  // namespace kivo::protocol::model
