/*
 * Rewrites a parsed agent card of either generation into the 1.0 JSON form without decoding it
 * into model types. toV1Card copies the document and then replaces the parts that differ:
 * capabilities, security requirements, interfaces, security schemes and skills. The helpers read
 * from the untouched source and return new values, and a 1.0 list that has items wins over its 0.3
 * counterpart. The first member of a wrong type ends the conversion with an error, and no partly
 * converted card is returned.
 */
#include "protocol/cardfetch/cardconv.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace kivo::protocol::cardfetch::detail {

using nlohmann::json;

namespace {

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      // The library's signed, unsigned and floating kinds all end up here and read as "number".
      return "number";
  }
}

Error typeError(std::string_view field, const json& v, std::string_view want) {
  return Error::msg("cannot unmarshal " + std::string(typeName(v)) + " into card field " +
                    std::string(field) + " of type " + std::string(want));
}

// A member of an object, or nullptr when absent or null (absent and null read the same).
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer leads into obj, so it holds only while obj lives and is not changed.
  return &*it;
}

Result<std::string> stringMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  // Absent, null and "" all come back as the empty string, so callers treat the three alike.
  if (!v) return std::string();
  if (!v->is_string()) return typeError(key, *v, "string");
  return v->get<std::string>();
}

Result<bool> boolMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  return v->get<bool>();
}

// A list member; an empty array when absent.
Result<json> arrayMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return json::array();
  if (!v->is_array()) return typeError(key, *v, "array");
  return *v;
}

Result<json> objectMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  // A null result stands for an absent member and differs from an empty object; callers test
  // is_null() to tell them apart.
  if (!v) return json();
  if (!v->is_object()) return typeError(key, *v, "object");
  return *v;
}

// Copies the string members of `src` named in `keys` into `dst` (only the non-empty ones), renaming
// "in" to "location" for API-key schemes.
Error copyStrings(const json& src, json& dst,
                  std::initializer_list<std::pair<const char*, const char*>> keys) {
  // Each pair is the key to read and the key to write. A member that is not a string stops the
  // copy, with the earlier ones already in dst.
  for (const auto& [from, to] : keys) {
    auto v = stringMember(src, from);
    if (!v.ok()) return v.error();
    if (!v->empty()) dst[to] = *v;
  }
  return {};
}

// A security-requirement list: the 1.0 form (objects with "schemes") when non-empty, else the 0.3 form
// (objects mapping a scheme name to a bare scope array), converted to the 1.0 form.
Result<json> requirements(const json& obj) {
  auto v1 = arrayMember(obj, "securityRequirements");
  if (!v1.ok()) return v1.error();
  // An empty 1.0 list does not count as an answer: the 0.3 member is still looked at.
  if (!v1->empty()) return *v1;
  auto v03 = arrayMember(obj, "security");
  if (!v03.ok()) return v03.error();
  json out = json::array();
  for (const auto& req : *v03) {
    if (!req.is_null() && !req.is_object()) return typeError("security", req, "object");
    // For example {"oauth": ["read"]} becomes {"schemes": {"oauth": ["read"]}}, and a null item
    // becomes {"schemes": {}}, a requirement that names no scheme.
    out.push_back(json{{"schemes", req.is_null() ? json::object() : req}});
  }
  return out;
}

constexpr std::array<const char*, 5> kFlowKeys = {"authorizationCode", "clientCredentials", "implicit",
                                                  "password", "deviceCode"};

Result<json> oauthFlows(const json& scheme) {
  auto flows = objectMember(scheme, "flows");
  if (!flows.ok()) return flows.error();
  // A missing "flows" is null here and counts as 0, so it gives the same error as an empty object.
  size_t n = flows->is_object() ? flows->size() : 0;
  if (n != 1) return Error::msg("expected exactly one OAuth flow, got " + std::to_string(n));
  // Exactly one member is left at this point, so the first key is the flow's kind. Its contents
  // are passed on unchecked.
  const std::string& key = flows->begin().key();
  for (const char* known : kFlowKeys) {
    if (key == known) return *flows;
  }
  std::string available = "[";
  for (size_t i = 0; i < kFlowKeys.size(); ++i) available += (i ? " " : "") + std::string(kFlowKeys[i]);
  return Error::msg("unknown OAuth flow type: " + key + ", available: " + available + "]");
}

// The 0.3 form: "type" names the kind; members sit beside it, or in a nested object of the 1.0 form.
Result<json> fromTyped(const json& value, const std::string& type) {
  // Builds the wrapper object for one kind. A nested object under `key` is taken whole and the
  // members beside it are ignored; otherwise the listed strings are gathered from the scheme
  // itself. So {"type": "http", "scheme": "bearer"} becomes {"httpAuthSecurityScheme": {"scheme":
  // "bearer"}}.
  auto nested = [&](const char* key, const char* wrapper,
                    std::initializer_list<std::pair<const char*, const char*>> keys) -> Result<json> {
    auto inner = objectMember(value, key);
    if (!inner.ok()) return inner.error();
    if (!inner->is_null()) return json{{wrapper, *inner}};
    json body = json::object();
    if (Error e = copyStrings(value, body, keys)) return e;
    return json{{wrapper, body}};
  };
  if (type == "apiKey") {
    return nested("apiKey", "apiKeySecurityScheme",
                  {{"description", "description"}, {"in", "location"}, {"name", "name"}});
  }
  if (type == "http") {
    return nested("http", "httpAuthSecurityScheme",
                  {{"description", "description"}, {"scheme", "scheme"}, {"bearerFormat", "bearerFormat"}});
  }
  if (type == "mutualTLS") return nested("mutualTLS", "mtlsSecurityScheme", {{"description", "description"}});
  if (type == "openIdConnect") {
    return nested("openIdConnect", "openIdConnectSecurityScheme",
                  {{"description", "description"}, {"openIdConnectUrl", "openIdConnectUrl"}});
  }
  // Unlike the other kinds, this one has no nested form to look for: the flows are an object that
  // must be checked, not a string to copy.
  if (type == "oauth2") {
    json body = json::object();
    if (Error e = copyStrings(value, body,
                              {{"description", "description"}, {"oauth2MetadataUrl", "oauth2MetadataUrl"}}))
      return e;
    auto flows = oauthFlows(value);
    if (!flows.ok()) return flows.error();
    body["flows"] = *flows;
    return json{{"oauth2SecurityScheme", body}};
  }
  return Error::msg("unknown security scheme type " + quote(type));
}

// The order decides which wrapper is taken when a scheme carries several: the first one found.
constexpr std::array<const char*, 5> kWrapperKeys = {"apiKeySecurityScheme", "httpAuthSecurityScheme",
                                                     "mtlsSecurityScheme", "oauth2SecurityScheme",
                                                     "openIdConnectSecurityScheme"};

// The decoded union record of a scheme with its member names, for the message about a scheme of no
// known form.
std::string describeScheme(const json& value) {
  // The order matters: the first eight are plain text members and print as nothing when absent,
  // while the wrappers from index 8 on print as <nil>. A scheme of just {"name": "x"} therefore
  // starts "{Type: Description: In: Name:x Scheme:".
  static constexpr std::array<std::pair<const char*, const char*>, 12> kFields = {{
      {"Type", "type"},
      {"Description", "description"},
      {"In", "in"},
      {"Name", "name"},
      {"Scheme", "scheme"},
      {"BearerFormat", "bearerFormat"},
      {"OAuth2MetadataURL", "oauth2MetadataUrl"},
      {"OpenIDConnectURL", "openIdConnectUrl"},
      {"APIKeySecurityScheme", "apiKeySecurityScheme"},
      {"HTTPAuthSecurityScheme", "httpAuthSecurityScheme"},
      {"OAuth2SecurityScheme", "oauth2SecurityScheme"},
      {"OpenIDConnectSecurityScheme", "openIdConnectSecurityScheme"},
  }};
  std::string out = "{";
  for (size_t i = 0; i < kFields.size(); ++i) {
    const auto& [name, key] = kFields[i];
    if (i) out += " ";
    out += name;
    out += ":";
    const json* v = value.is_object() ? member(value, key) : nullptr;
    if (v && v->is_string()) {
      out += v->get<std::string>();
    } else if (v) {
      out += v->dump();
    } else if (i >= 8) {
      out += "<nil>";
    }
  }
  return out + "}";
}

Result<json> securitySchemes(const json& doc) {
  auto schemes = objectMember(doc, "securitySchemes");
  if (!schemes.ok()) return schemes.error();
  // Null tells toV1Card to drop the member, whereas an empty object in the document stays an empty
  // object.
  if (schemes->is_null()) return json();
  json out = json::object();
  for (const auto& [name, value] : schemes->items()) {
    auto converted = toV1SecurityScheme(value);
    // One scheme that cannot be read fails the whole card instead of being left out.
    if (!converted.ok()) return converted.error();
    out[name] = *converted;
  }
  return out;
}

Result<json> interfaces(const json& doc) {
  auto v1 = arrayMember(doc, "supportedInterfaces");
  if (!v1.ok()) return v1.error();
  if (!v1->empty()) return *v1;

  auto url = stringMember(doc, "url");
  if (!url.ok()) return url.error();
  auto preferred = stringMember(doc, "preferredTransport");
  if (!preferred.ok()) return preferred.error();
  auto version = stringMember(doc, "protocolVersion");
  if (!version.ok()) return version.error();
  // The card's one version applies to all interfaces built below, the additional ones included.
  std::string pv = version->empty() ? "0.3" : *version;

  json out = json::array();
  // The main interface needs both its URL and its transport; with either missing no entry is made
  // for it.
  if (!url->empty() && !preferred->empty()) {
    out.push_back(json{{"url", *url}, {"protocolBinding", *preferred}, {"protocolVersion", pv}});
  }
  auto additional = arrayMember(doc, "additionalInterfaces");
  if (!additional.ok()) return additional.error();
  for (const auto& entry : *additional) {
    if (!entry.is_object()) return typeError("additionalInterfaces", entry, "object");
    auto entryURL = stringMember(entry, "url");
    if (!entryURL.ok()) return entryURL.error();
    auto transport = stringMember(entry, "transport");
    if (!transport.ok()) return transport.error();
    if (*entryURL == *url) continue;
    // For example url "u1" with preferredTransport "JSONRPC", one additional entry of "u2" and
    // "GRPC", and no protocolVersion give two interfaces, "u1" first, both with version "0.3".
    out.push_back(json{{"url", *entryURL}, {"protocolBinding", *transport}, {"protocolVersion", pv}});
  }
  return out;
}

Result<json> skills(const json& doc) {
  auto list = arrayMember(doc, "skills");
  if (!list.ok()) return list.error();
  // arrayMember gives an empty array for an absent member, so absence is checked separately and
  // reported as null.
  if (!member(doc, "skills")) return json();
  json out = json::array();
  for (const auto& skill : *list) {
    if (!skill.is_object()) return typeError("skills", skill, "object");
    // Working on a copy keeps the members that are not handled here. Just the security members
    // change: "security" goes, and its converted form is stored under "securityRequirements"
    // unless it is empty.
    json copy = skill;
    auto reqs = requirements(skill);
    if (!reqs.ok()) return reqs.error();
    copy.erase("security");
    if (reqs->empty()) {
      copy.erase("securityRequirements");
    } else {
      copy["securityRequirements"] = *reqs;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

Result<json> toV1SecurityScheme(const json& value) {
  if (!value.is_object()) return typeError("securitySchemes", value, "object");
  auto type = stringMember(value, "type");
  if (!type.ok()) return type.error();
  // A non-empty "type" decides first, so a scheme that has both a type and a wrapper is read as
  // the 0.3 form.
  if (!type->empty()) return fromTyped(value, *type);
  for (const char* key : kWrapperKeys) {
    // The result holds the wrapper alone; other members beside it are not carried over.
    if (const json* inner = member(value, key)) return json{{key, *inner}};
  }
  return Error::msg("unknown security scheme: " + quote(value.dump()) +
                    ", parse result: " + describeScheme(value));
}

Result<json> toV1Card(const json& doc) {
  if (!doc.is_object())
    return Error::msg("cannot unmarshal " + std::string(typeName(doc)) + " into an agent card");
  // The copy is what gets edited, while all reading below is from doc. Reading from card would
  // miss the 0.3 members erased next.
  json card = doc;
  // Members that only the 0.3 form has are consumed here and left out of the 1.0 document.
  for (const char* key : {"url", "preferredTransport", "protocolVersion", "additionalInterfaces", "security",
                          "supportsAuthenticatedExtendedCard"})
    card.erase(key);

  auto extended = boolMember(doc, "supportsAuthenticatedExtendedCard");
  if (!extended.ok()) return extended.error();
  // The 0.3 flag moves into the capabilities: true adds "extendedAgentCard": true beside whatever
  // is already there, and false or absent leaves the capabilities as they were.
  if (*extended) {
    auto caps = objectMember(doc, "capabilities");
    if (!caps.ok()) return caps.error();
    json c = caps->is_null() ? json::object() : *caps;
    c["extendedAgentCard"] = true;
    card["capabilities"] = c;
  }

  auto reqs = requirements(doc);
  if (!reqs.ok()) return reqs.error();
  if (reqs->empty()) {
    card.erase("securityRequirements");
  } else {
    card["securityRequirements"] = *reqs;
  }

  auto ifaces = interfaces(doc);
  if (!ifaces.ok()) return ifaces.error();
  // An explicit empty list with no 0.3 interfaces to replace it stays as []; an absent or null
  // member is removed instead.
  if (ifaces->empty() && !member(doc, "supportedInterfaces")) {
    card.erase("supportedInterfaces");
  } else {
    card["supportedInterfaces"] = *ifaces;
  }

  auto schemes = securitySchemes(doc);
  if (!schemes.ok()) return schemes.error();
  if (schemes->is_null()) {
    card.erase("securitySchemes");
  } else {
    card["securitySchemes"] = *schemes;
  }

  auto sk = skills(doc);
  if (!sk.ok()) return sk.error();
  // When the document has no skills the copy is left as it is, so a null "skills" stays null.
  if (!sk->is_null()) card["skills"] = *sk;
  return card;
}

}  // namespace kivo::protocol::cardfetch::detail
