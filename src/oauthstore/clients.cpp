// Client registrations: strict JSON decoding, the --oauth-clients value and the missing-client message.
#include "oauthstore/clients.hpp"

#include <exception>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace kivo::oauthstore {

namespace {

using protocol::oauth::NoClientError;

const Error& errTrailingJson() {
  static const Error e = sentinel("unexpected data after the JSON value");
  return e;
}

// Where the object or list that `text` begins with ends (after its closing bracket); the whole text for
// anything else, which the parser then judges.
size_t endOfContainer(std::string_view text) {
  // Traced on {"a":"}"} x: the brace at index 6 lies in a string and is ignored, the one at index
  // 8 brings the depth to 0, and 9 is returned, leaving " x" as the rest.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || (text[i] != '{' && text[i] != '[')) return text.size();
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" doesn't end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  // The container was never closed; the parser gets the whole text and reports that.
  return text.size();
}

// One JSON value within the depth limit, with nothing but white space after it.
Result<nlohmann::json> parseOneValue(std::string_view text) {
  const size_t end = endOfContainer(text);
  auto value = parseJsonDocument(text.substr(0, end));
  // A fault inside the value is reported before anything that follows it.
  if (!value.ok()) return value;
  if (!trim(text.substr(end)).empty()) return errTrailingJson();
  return value;
}

Error wantText(const nlohmann::json& value, std::string_view member, std::string& out) {
  if (!value.is_string()) return errorf("member {}: want a text, got {}", quote(member), value.type_name());
  out = value.get<std::string>();
  return {};
}

// A registration object whose members are exactly those kivo knows, each of its type.
Result<Registration> registrationFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return errorf("want an object, got {}", value.type_name());
  Registration r;
  // Absent members aren't noticed here and keep their defaults; checkEntry() insists on the
  // required ones.
  for (const auto& [member, v] : value.items()) {
    if (member == "authority") {
      if (Error e = wantText(v, member, r.authority)) return e;
    } else if (member == "client_id") {
      if (Error e = wantText(v, member, r.clientId)) return e;
    } else if (member == "scopes") {
      // A null list of scopes means the same as leaving the member out.
      if (v.is_null()) continue;
      if (!v.is_array()) return errorf("member \"scopes\": want a list of texts, got {}", v.type_name());
      for (const auto& s : v) {
        if (!s.is_string()) return errorf("member \"scopes\": want a list of texts, got a {} in it", s.type_name());
        r.scopes.push_back(s.get<std::string>());
      }
    } else if (member == "omit_resource") {
      if (!v.is_boolean()) return errorf("member \"omit_resource\": want true or false, got {}", v.type_name());
      r.omitResource = v.get<bool>();
    } else {
      return errorf("unknown member {}", quote(member));
    }
  }
  return r;
}

Error checkEntry(const Registration& r) {
  // Checked first, so a missing member gets its own message, before the registration's further
  // rules are applied.
  if (r.authority.empty() || r.clientId.empty()) {
    return errorf("invalid oauth-clients entry {}: authority and client_id are required",
                  protocol::oauth::describeRegistration(r));
  }
  return wrap(protocol::oauth::checkRegistration(r), "invalid oauth-clients entry");
}

// The registrations of one trimmed, non-empty option text.
Result<std::vector<Registration>> parseOptionText(std::string_view text) {
  std::vector<Registration> out;
  auto value = parseOneValue(text);
  // The first character picks the wording, even when parsing failed, so a broken list is reported
  // as a list. Calling front() relies on the text not being empty.
  if (text.front() == '[') {
    auto fail = [&](const Error& cause) {
      return errorfWith(cause, "invalid oauth-clients value {}: {}", quote(text), cause);
    };
    if (!value.ok()) return fail(value.error());
    if (!value->is_array()) return fail(errorf("want a list, got {}", value->type_name()));
    for (const auto& item : *value) {
      auto r = registrationFromJson(item);
      if (!r.ok()) return fail(r.error());
      out.push_back(r.take());
    }
  } else {
    Result<Registration> r = value.ok() ? registrationFromJson(*value) : Result<Registration>(value.error());
    if (!r.ok()) {
      return errorfWith(r.error(), "invalid oauth-clients value {}: want a JSON object with authority and client_id: {}",
                        quote(text), r.error());
    }
    out.push_back(r.take());
  }
  // Entries are checked only after all of them have been decoded, so a wrong type in the second
  // item is reported before a missing client_id in the first.
  for (const auto& r : out) {
    if (Error e = checkEntry(r)) return e;
  }
  return out;
}

// One list item of a configuration file: a mapping, turned into JSON and decoded like an option text.
Result<Registration> configEntry(const clicfg::Value& item) {
  constexpr std::string_view kWant = "want {authority, client_id, scopes, omit_resource}";
  if (!item.is_object()) return errorf("oauth-clients entry {}: {}", clicfg::defaultText(item), kWant);
  std::string text;
  try {
    // dump() throws on text that isn't valid UTF-8. The call thus serves as the encoding check as
    // well as supplying the entry's text for the error message below.
    text = item.dump();
  } catch (const std::exception&) {
    Error cause = Error::msg("a text in it is not UTF-8");
    return errorfWith(cause, "oauth-clients entry {}: {}", clicfg::defaultText(item), cause);
  }
  auto r = registrationFromJson(item);
  if (!r.ok()) return errorfWith(r.error(), "oauth-clients entry {}: {}: {}", text, kWant, r.error());
  if (Error e = checkEntry(*r)) return e;
  return r;
}

}  // namespace

Result<std::vector<Registration>> parseRegistrations(const std::vector<std::string>& texts) {
  std::vector<Registration> out;
  for (const auto& raw : texts) {
    std::string_view text = trim(raw);
    // Blank texts add nothing and are no error, so a list holding just "" yields no registrations.
    if (text.empty()) continue;
    auto some = parseOptionText(text);
    if (!some.ok()) return some.error();
    for (auto& r : *some) out.push_back(std::move(r));
  }
  return out;
}

std::string registrationToJson(const Registration& registration) {
  nlohmann::ordered_json j;
  j["authority"] = registration.authority;
  j["client_id"] = registration.clientId;
  // Members at their defaults are left out; registrationFromJson() restores the same defaults when
  // they are absent.
  if (!registration.scopes.empty()) j["scopes"] = registration.scopes;
  if (registration.omitResource) j["omit_resource"] = true;
  // Compact output with non-ASCII characters unescaped. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the option value --------------------------------------------------------------------------------

std::string ClientsFlag::string() const {
  // A short form for display, joined as "authority=clientId"; it omits scopes and can't be parsed
  // back. getSlice() gives the JSON form.
  std::vector<std::string> parts;
  for (const auto& r : registrations_) parts.push_back(r.authority + "=" + r.clientId);
  return joinStrings(parts, ",");
}

// The whole text is parsed before anything is added, so a text with one bad entry adds none of its
// entries.
Error ClientsFlag::append(std::string_view text) {
  auto more = parseRegistrations({std::string(text)});
  if (!more.ok()) return more.error();
  for (auto& r : *more) registrations_.push_back(std::move(r));
  return {};
}

// The current list is overwritten only once every item has parsed. Items that are all blank clear
// it.
Error ClientsFlag::replace(const std::vector<std::string>& items) {
  auto next = parseRegistrations(items);
  if (!next.ok()) return next.error();
  registrations_ = next.take();
  return {};
}

// Each element is a JSON object text of the kind replace() accepts, so the list can be read,
// edited and set again.
std::vector<std::string> ClientsFlag::getSlice() const {
  std::vector<std::string> out;
  for (const auto& r : registrations_) out.push_back(registrationToJson(r));
  return out;
}

Error ClientsFlag::setConfig(const clicfg::Value& value) {
  // A plain string is treated like an option text, so it may hold one JSON object or a list of
  // them.
  if (value.is_string()) return replace({value.get<std::string>()});
  if (!value.is_array()) return errorf("want a list of {{authority, client_id}} objects, got {}", value.type_name());
  std::vector<Registration> next;
  for (const auto& item : value) {
    auto r = configEntry(item);
    if (!r.ok()) return r.error();
    next.push_back(r.take());
  }
  // Reached only when each entry was accepted; a bad one leaves the earlier registrations
  // untouched. An empty list clears them.
  registrations_ = std::move(next);
  return {};
}

// ---- the missing-client message ------------------------------------------------------------------------

std::optional<std::string> noClientMessage(const Error& err) {
  const auto* missing = as<NoClientError>(err);
  // Other errors yield nullopt, leaving their message to the caller.
  if (!missing) return std::nullopt;
  std::string example = R"({"authority":"<issuer>","client_id":"<client id or CIMD URL>"})";
  if (!missing->issuers.empty()) {
    // The suggested entry names only the first issuer, while the message lists them all. The
    // doubled braces are how fmt writes literal ones.
    example = fmt::format(R"({{"authority":{},"client_id":"<client id or CIMD URL>"}})", quote(missing->issuers.front()));
  }
  return fmt::format("no client in oauth-clients matches the authorization server {}; add {} to oauth-clients",
                     escapeControls(joinStrings(missing->issuers, ", ")), example);
}

}  // namespace kivo::oauthstore
