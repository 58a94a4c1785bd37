// The OAuth error kinds, the WWW-Authenticate reader and the choice of the client for a server.
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "protocol/oauth/oauth.hpp"

namespace kivo::protocol::oauth {

// ---- error kinds ----------------------------------------------------------------------------------

std::string FailureError::message() const {
  // An empty Error tests false, so the fixed text is used when there is no cause to quote.
  return cause ? cause.message() : "OAuth authorization failed";
}

// Exposes the cause to code that walks the error chain. Without a cause the list is empty, so no
// walker meets an empty Error.
std::vector<Error> FailureError::unwrap() const {
  if (!cause) return {};
  return {cause};
}

Error asFailure(Error cause) {
  return makeError<FailureError>(std::move(cause));
}

std::string SignInRequiredError::message() const {
  if (!requirement) return "sign-in required";
  // With scopes "a" and "b" and a reason, the text reads "<resource> requires signing in at
  // <issuer> for scopes a b: <reason>"; empty parts are left out together with their lead-in
  // words.
  std::string text = fmt::format("{} requires signing in at {}", requirement->resource, requirement->endpoints.issuer);
  if (!requirement->scopes.empty()) text += " for scopes " + joinStrings(requirement->scopes, " ");
  if (!reason.empty()) text += ": " + reason;
  return text;
}

std::vector<Error> SignInRequiredError::unwrap() const {
  if (!cause) return {};
  return {cause};
}

std::string NoClientError::message() const {
  return "no client registration matches the authorization server " + joinStrings(issuers, ", ");
}

std::string AmbiguousClientError::message() const {
  return fmt::format("several client registrations match the authorization server {} ({}); keep one", issuer,
                     joinStrings(clientIds, ", "));
}

Error clientError(const Error& err) {
  // An empty error means success and must stay empty; asFailure would turn it into a failure.
  if (!err) return {};
  // These two kinds pass unchanged so that callers can still recognize a problem of client choice;
  // the rest become a FailureError.
  if (as<NoClientError>(err) || as<AmbiguousClientError>(err)) return err;
  return asFailure(err);
}

std::string describeRegistration(const Registration& registration) {
  // Doubled braces are fmt's escape for a literal brace, so the text is enclosed in one pair.
  return fmt::format("{{authority:{} client_id:{} scopes:{} omit_resource:{}}}", registration.authority,
                     registration.clientId, formatList(registration.scopes), registration.omitResource);
}

// ---- WWW-Authenticate -----------------------------------------------------------------------------

namespace {

// Accepts the HTTP token characters plus "/" and ":", so an unquoted URL or base64 text is read in
// one piece. "=" is left out because it ends a parameter name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~/:").find(c) != std::string_view::npos;
}

// A reader over one header value.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view text) : s_(text) {}

  // Commas separate both parameters and challenges, so the character after a name decides: "="
  // makes it a parameter of the latest challenge, anything else a new scheme. For Bearer
  // realm="a", Basic the result is bearer with realm a, then basic without parameters.
  std::vector<Challenge> readAll() {
    std::vector<Challenge> out;
    while (true) {
      skip(" \t,");
      if (pos_ >= s_.size()) break;
      std::string name = token();
      if (name.empty()) {
        // Steps over a character that cannot start a name; without it the loop would never
        // advance.
        ++pos_;
        continue;
      }
      skip(" \t");
      // The check on out keeps out.back() from being called on an empty vector.
      if (pos_ < s_.size() && s_[pos_] == '=' && !out.empty()) {
        ++pos_;
        skip(" \t");
        out.back().params[toLower(name)] = value();
        continue;
      }
      out.push_back(Challenge{toLower(name), {}});
      skipToken68();
    }
    return out;
  }

 private:
  void skip(std::string_view set) {
    while (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) ++pos_;
  }

  std::string token() {
    size_t start = pos_;
    while (pos_ < s_.size() && isTokenChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // A quoted string (a backslash takes the next character as it is) or a token.
  std::string value() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return token();
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      // Skipping the backslash makes the next character literal, so an escaped quote does not end
      // the string. A backslash at the very end of the text is kept.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
    // Steps over the closing quote; an unterminated string simply ends with the text.
    if (pos_ < s_.size()) ++pos_;
    return out;
  }

  // After a scheme: a token68 is a token followed by a run of "=", blanks or tabs holding at least one
  // of them, and then a comma or the end. Otherwise the reader goes back to where it was.
  void skipToken68() {
    size_t start = pos_;
    skip(" \t");
    if (!token().empty()) {
      size_t afterToken = pos_;
      skip("= \t");
      bool padded = pos_ > afterToken;
      // After a scheme, abc== followed by a comma or the end is skipped. For realm="x" a quote
      // follows the "=", so the position is restored and readAll reads realm as a parameter.
      if (padded && (pos_ >= s_.size() || s_[pos_] == ',')) return;
    }
    pos_ = start;
  }

  // A view, not a copy: the header text must outlive the reader.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<Challenge> parseChallengeList(std::string_view value) {
  return ChallengeReader(value).readAll();
}

std::vector<Challenge> responseChallenges(const http::Headers& headers) {
  std::vector<Challenge> out;
  // The header may occur several times. Each value gets its own reader, so a parameter in one
  // cannot attach to a scheme from another.
  for (const auto& value : headers.values("WWW-Authenticate")) {
    auto some = parseChallengeList(value);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

// ---- client choice --------------------------------------------------------------------------------

Error checkRegistration(const Registration& registration) {
  if (registration.authority.empty() || registration.clientId.empty()) {
    return errorf("invalid client registration {}: authority and client ID are required",
                  describeRegistration(registration));
  }
  if (Error e = checkSecureUrl(registration.authority)) {
    return errorfWith(e, "invalid client registration authority: {}", e);
  }
  return {};
}

// Settings are checked first, then configured registrations are matched, and the default client ID
// is the last resort. Exactly one match wins even if a default is set.
Result<ClientChoice> selectClient(const std::vector<Registration>& registrations, std::string_view defaultClientId,
                                  const Endpoints& endpoints) {
  if (!defaultClientId.empty()) {
    // Checked even when a registration would match, so a malformed default shows up with whichever
    // server is used.
    auto u = parseUrl(defaultClientId);
    if (!u.ok() || u->scheme != "https" || u->host.empty()) {
      return errorf("invalid default client ID {}: want the https URL of a Client ID Metadata Document",
                    quote(defaultClientId));
    }
  }
  // All entries are checked before matching, so an invalid one is reported even if it belongs to
  // another server.
  for (const auto& r : registrations) {
    if (Error e = checkRegistration(r)) return e;
  }
  // The pointers refer to the caller's vector and are used only during this call.
  std::vector<const Registration*> matches;
  for (const auto& r : registrations) {
    if (sameIssuer(r.authority, endpoints.issuer)) matches.push_back(&r);
  }
  if (matches.size() == 1) return ClientChoice{*matches.front(), std::string(kClientSourceConfig)};
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* r : matches) ids.push_back(r->clientId);
    return makeError<AmbiguousClientError>(endpoints.issuer, std::move(ids));
  }
  // Reached only with no match. The server must support such client IDs, and the registration
  // built takes the server's own issuer as its authority.
  if (endpoints.cimdSupported && !defaultClientId.empty()) {
    return ClientChoice{Registration{.authority = endpoints.issuer, .clientId = std::string(defaultClientId)},
                        std::string(kClientSourceCimdDefault)};
  }
  return makeError<NoClientError>(std::vector<std::string>{endpoints.issuer});
}

}  // namespace kivo::protocol::oauth
