/*
 * Plays an OAuth authorization server whose behaviour is scripted by members of a JSON object
 * passed with the request. OAuthFlows::handle picks a method of Impl by endpoint path and HTTP
 * method. The browser flow goes from a pending consent to a short-lived code and then to tokens,
 * while the device flow goes from a device code and user code, through a decision and polling, to
 * the same token issuing. Refresh, revocation and introspection then work on the stored tokens.
 * The maps, the counters and the failure count live in Impl under one mutex, which some methods
 * lock themselves and others expect to be held already.
 */
#include "flows.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::testauth {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Compared with now >= expiresAt, so a code presented exactly 60 seconds after it was made is
// already refused.
constexpr auto kCodeLifetime = std::chrono::seconds(60);

// Returns two hex digits per random byte, so randomText(16) gives 32 characters. The result needs
// no escaping in HTML, in a URL or in a form field.
std::string randomText(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// "BCDF-GHJK": eight letters without vowels, as device flows show them.
std::string randomUserCode() {
  // The alphabet has exactly 20 letters, which the modulo below relies on; change both together. A
  // raw byte of 23 gives 23 % 20 = 3, the letter F.
  static const char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The dash goes in before the fifth letter and is part of the stored key, so a user code typed
    // without it is not found.
    if (i == 4) out += '-';
    out += kLetters[raw[i] % 20];
  }
  return out;
}

// Base64 with the URL alphabet and no padding, as PKCE needs it. Each group of three bytes becomes
// four characters; a last group of one byte gives two characters and one of two bytes gives three.
// A 32-byte digest is ten full groups and two bytes, so 10 * 4 + 3 = 43 characters.
std::string base64Url(const unsigned char* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    // Packs up to three bytes into 24 bits, first byte on top. Bytes past the end stay zero, which
    // fills the low bits of the last character written.
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[n & 63];
  }
  return out;
}

// The S256 transform of PKCE: the hash is taken over the verifier's characters as sent, and the
// result is compared as text with the stored code_challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64Url(digest, sizeof digest);
}

// Escapes both kinds of quotes as well, so the result fits in attribute values and not only
// between tags.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a negative char would be invalid for isalnum and would
  // index outside kHex after the shift. A space (0x20) becomes %20 and a slash (0x2F) becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Appends the parameters to a URI that may already have a query. Only the values are encoded, so
// keys must be plain names. The URI must carry no fragment, or the parameters would land inside
// it.
std::string withQuery(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = uri;
  // With a query present the first separator is '&', so "/cb?x=1" plus code=a gives
  // "/cb?x=1&code=a"; without one, "/cb" gives "/cb?code=a".
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : params) {
    out += sep + key + "=" + percentEncode(value);
    sep = '&';
  }
  return out;
}

// An absent member and one of the wrong type both give the fallback instead of an exception. That
// includes a number written with a fraction, such as 5.0, since it is not stored as an integer.
int64_t memberNumber(const json& server, const char* key, int64_t fallback) {
  auto it = server.find(key);
  return it != server.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

// An empty string that is present is returned as such and does not trigger the fallback; decide()
// depends on this difference.
std::string memberText(const json& server, const char* key, const std::string& fallback) {
  auto it = server.find(key);
  return it != server.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool memberFlag(const json& server, const char* key, bool fallback) {
  auto it = server.find(key);
  return it != server.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A redirect URI of a native client: http to a loopback address with any port (RFC 8252), or https.
bool acceptableRedirect(const std::string& uri) {
  for (const char* prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:", "https://"}) {
    // rfind with position 0 tests for a prefix. The http prefixes end in a colon, so a loopback
    // URI without an explicit port does not match. A fragment is refused because withQuery would
    // append the answer behind it.
    if (uri.rfind(prefix, 0) == 0) return uri.find('#') == std::string::npos;
  }
  return false;
}

void answerJson(httplib::Response& res, const json& doc, int status = 200) {
  res.status = status;
  // Answers can carry tokens and codes, so they must not be kept by a cache.
  res.set_header("Cache-Control", "no-store");
  res.set_content(doc.dump(), "application/json");
}

void answerOAuthError(httplib::Response& res, const std::string& code, const std::string& description, int status = 400) {
  answerJson(res, {{"error", code}, {"error_description", description}}, status);
}

// The title is escaped here but the body is inserted as markup, so callers must escape request
// values they put into the body.
void answerPage(httplib::Response& res, const std::string& title, const std::string& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                      "</title></head>\n<body>\n<h1>" + htmlEscape(title) + "</h1>\n" + body + "</body></html>\n",
                  "text/html; charset=utf-8");
}

}  // namespace

// State and endpoint logic behind OAuthFlows. The mutex is not recursive: decide() locks it and
// must be called without it, while issue(), revokeFamily(), exchangeCode(), refresh() and
// pollDevice() do not lock and need it held.
struct OAuthFlows::Impl {
  // What a client asked for; kept from the authorization request to the token.
  struct Ask {
    // One OAuthFlows can serve several issuers from the same maps, so lookups of codes and tokens
    // compare this value before accepting an entry.
    std::string issuer;
    std::string clientId;
    std::string scope;
    std::string resource;
  };
  // A validated authorization request that waits for the user's answer. It is copied whole into
  // the issued code, because the token request is later checked against its redirect URI and
  // challenge.
  struct PendingConsent {
    Ask ask;
    std::string redirectUri;
    std::string state;
    std::string challenge;
  };
  struct IssuedCode {
    PendingConsent request;
    SystemClock::time_point expiresAt;
    // Used codes stay in the map with this flag set; erasing them would make a second use look
    // like an unknown code and lose the family to revoke.
    bool used = false;
    std::string family;  // the tokens issued for it, revoked when the code is used twice
  };
  // Access and refresh tokens share this type and one map; the refresh flag keeps one from being
  // accepted where the other is needed.
  struct Token {
    Ask ask;
    bool refresh = false;
    // No value means the token does not expire by time. Refresh tokens are stored that way, and so
    // are access tokens when tokenLifetime is zero or less.
    std::optional<SystemClock::time_point> expiresAt;
    bool revoked = false;
    // Links the tokens that descend from one code or device grant, including those obtained by
    // refreshing, so that revokeFamily can end them together.
    std::string family;
  };
  struct DeviceGrant {
    Ask ask;
    std::string userCode;
    SystemClock::time_point expiresAt;
    // Counts the polls that arrive before expiry; pollDevice compares it with the scripted number
    // of slow_down and pending answers.
    int polls = 0;
    std::string decision;  // "", "allow" or "deny", from the verification page
    bool used = false;
  };

  std::mutex mu;
  std::map<std::string, PendingConsent> consents;
  std::map<std::string, IssuedCode> codes;
  std::map<std::string, Token> tokens;
  std::map<std::string, DeviceGrant> devices;      // by device code
  std::map<std::string, std::string> userCodes;    // user code -> device code
  // Must hold its four integer members before the first increment, since reading a missing one as
  // int throws. The constructor sees to this through resetCounts().
  json counts;
  int64_t tokenFailuresServed = 0;

  // ---- authorization endpoint ----------------------------------------------------------------------

  void authorize(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    PendingConsent p;
    p.ask = {issuer, req.get_param_value("client_id"), req.get_param_value("scope"), req.get_param_value("resource")};
    p.redirectUri = req.get_param_value("redirect_uri");
    p.state = req.get_param_value("state");
    p.challenge = req.get_param_value("code_challenge");
    // The client and the redirect URI are checked first and failures are shown as a page, because
    // until both hold there is no acceptable place to send the browser. Later errors go back to
    // the client by redirect.
    if (p.ask.clientId.empty()) return answerPage(res, "Bad request", "<p>client_id is missing.</p>\n", 400);
    if (!acceptableRedirect(p.redirectUri)) return answerPage(res, "Bad request", "<p>redirect_uri is not usable.</p>\n", 400);
    auto refuse = [&](const std::string& code, const std::string& description) {
      res.status = 302;
      std::vector<std::pair<std::string, std::string>> params = {{"error", code}, {"error_description", description}};
      // The client's state goes back unchanged on errors too, so it can match the answer to its
      // request; it is left out when the client sent none.
      if (!p.state.empty()) params.emplace_back("state", p.state);
      res.set_header("Location", withQuery(p.redirectUri, params));
    };
    if (req.get_param_value("response_type") != "code") return refuse("unsupported_response_type", "only code");
    if (p.challenge.empty() || req.get_param_value("code_challenge_method") != "S256") {
      return refuse("invalid_request", "PKCE with S256 is required");
    }
    const std::string consent = memberText(server, "consent", "page");
    // A scripted "allow" or "deny" skips the page and redirects at once. Any other value,
    // including the default, shows the form and waits for decision().
    if (consent == "allow" || consent == "deny") return decide(server, p, consent == "allow", res);
    const std::string id = randomText(16);
    {
      std::lock_guard lock(mu);
      consents[id] = p;
    }
    std::string scope = p.ask.scope.empty() ? "no particular scope" : "the scopes " + p.ask.scope;
    answerPage(res, "Authorize " + p.ask.clientId,
             "<p>The client <b>" + htmlEscape(p.ask.clientId) + "</b> asks for " + htmlEscape(scope) +
                 (p.ask.resource.empty() ? "" : " at " + htmlEscape(p.ask.resource)) + ".</p>\n" +
                 "<form method=\"post\" action=\"" + htmlEscape(issuerPath(issuer) + "/authorize/decision") + "\">\n" +
                 "<input type=\"hidden\" name=\"request\" value=\"" + id + "\">\n" +
                 "<button type=\"submit\" name=\"decision\" value=\"allow\" id=\"allow\">Allow</button>\n" +
                 "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny</button>\n" + "</form>\n");
  }

  // Returns the path of the issuer, or an empty string if it has none, so that forms post to the
  // same host the browser already uses. The search starts three characters past the start of
  // "://", so those slashes are not taken for the path.
  static std::string issuerPath(const std::string& issuer) {
    size_t scheme = issuer.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : issuer.find('/', scheme + 3);
    return slash == std::string::npos ? "" : issuer.substr(slash);
  }

  void decision(const json& server, const httplib::Request& req, httplib::Response& res) {
    PendingConsent p;
    {
      std::lock_guard lock(mu);
      auto it = consents.find(req.get_param_value("request"));
      if (it == consents.end()) return answerPage(res, "Bad request", "<p>Unknown or answered request.</p>\n", 400);
      p = it->second;
      // Taking the request out of the map makes it answerable once: sending the form again finds
      // nothing and gets the 400 page.
      consents.erase(it);
    }
    // The lock has been released by now, which matters because decide() takes it again for an
    // allowed request. Any decision other than "allow" counts as a denial.
    decide(server, p, req.get_param_value("decision") == "allow", res);
  }

  // Sends the browser back to the client with a code, or with access_denied.
  void decide(const json& server, const PendingConsent& p, bool allow, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> params;
    if (allow) {
      const std::string code = "code_" + randomText(16);
      std::lock_guard lock(mu);
      codes[code] = IssuedCode{p, SystemClock::now() + kCodeLifetime, false, randomText(8)};
      params.emplace_back("code", code);
    } else {
      params = {{"error", "access_denied"}, {"error_description", "the user denied the request"}};
    }
    if (!p.state.empty()) params.emplace_back("state", p.state);
    const std::string named = memberText(server, "issuer", p.ask.issuer);
    // A redirectIss text wins, even an empty one, which suppresses the parameter. Without it, iss
    // is sent only if the iss flag is set, and then names the issuer member or else the real
    // issuer.
    const std::string iss = memberText(server, "redirectIss", memberFlag(server, "iss", false) ? named : "");
    if (!iss.empty()) params.emplace_back("iss", iss);
    res.status = 302;
    res.set_header("Location", withQuery(p.redirectUri, params));
  }

  // ---- token endpoint ------------------------------------------------------------------------------

  // The token answer for a new access token (and refresh token, unless the server issues none).
  json issue(const json& server, const Ask& ask, const std::string& family, bool withRefresh) {
    const int64_t lifetime = memberNumber(server, "tokenLifetime", 3600);
    Token access{ask, false, std::nullopt, false, family};
    if (lifetime > 0) access.expiresAt = SystemClock::now() + std::chrono::seconds(lifetime);
    const std::string accessToken = "at_" + randomText(20);
    tokens[accessToken] = access;
    json out = {{"access_token", accessToken}, {"token_type", memberText(server, "tokenType", "Bearer")}};
    if (lifetime > 0) out["expires_in"] = lifetime;
    if (withRefresh && memberFlag(server, "refreshTokens", true)) {
      const std::string refreshToken = "rt_" + randomText(20);
      tokens[refreshToken] = Token{ask, true, std::nullopt, false, family};
      out["refresh_token"] = refreshToken;
    }
    if (!ask.scope.empty()) out["scope"] = ask.scope;
    return out;
  }

  // Holds the lock for the whole request, so checking a code or refresh token and marking it used
  // cannot interleave with another exchange.
  void token(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The first tokenFailures requests get a 503 with an HTML body before any parameter is read,
    // so they consume no code, token or poll. With a value of 2, the third request is the first to
    // be processed.
    if (tokenFailuresServed < memberNumber(server, "tokenFailures", 0)) {
      ++tokenFailuresServed;
      res.status = 503;
      res.set_content("<html><body>busy</body></html>", "text/html");
      return;
    }
    const std::string grantType = req.get_param_value("grant_type");
    const std::string clientId = req.get_param_value("client_id");
    if (clientId.empty()) return answerOAuthError(res, "invalid_client", "client_id is missing", 401);
    if (grantType == "authorization_code") return exchangeCode(server, issuer, req, res);
    if (grantType == "refresh_token") return refresh(server, issuer, req, res);
    if (grantType == kDeviceGrantType) return pollDevice(server, issuer, req, res);
    answerOAuthError(res, "unsupported_grant_type", "grant_type " + grantType + " is not supported");
  }

  void exchangeCode(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    auto it = codes.find(req.get_param_value("code"));
    if (it == codes.end() || it->second.request.ask.issuer != issuer || SystemClock::now() >= it->second.expiresAt) {
      return answerOAuthError(res, "invalid_grant", "unknown or expired code");
    }
    IssuedCode& code = it->second;
    // A second use revokes what the first one issued, including tokens refreshed since, because
    // they share the code's family.
    if (code.used) {
      revokeFamily(code.family);
      return answerOAuthError(res, "invalid_grant", "the code was already used");
    }
    // Set before the remaining checks, so a wrong client, redirect URI, verifier or resource also
    // spends the code and the client must start a new authorization.
    code.used = true;
    const PendingConsent& p = code.request;
    if (req.get_param_value("client_id") != p.ask.clientId) {
      return answerOAuthError(res, "invalid_grant", "the code was issued to another client");
    }
    if (req.get_param_value("redirect_uri") != p.redirectUri) {
      return answerOAuthError(res, "invalid_grant", "redirect_uri differs from the authorization request's");
    }
    if (s256(req.get_param_value("code_verifier")) != p.challenge) {
      return answerOAuthError(res, "invalid_grant", "PKCE verification failed");
    }
    const std::string resource = req.get_param_value("resource");
    // The resource must be repeated exactly, so leaving it out is an error if the authorization
    // request named one. A refresh request may omit it.
    if (resource != p.ask.resource) return answerOAuthError(res, "invalid_target", "resource differs");
    counts["authorization_code"] = counts["authorization_code"].get<int>() + 1;
    answerJson(res, issue(server, p.ask, code.family, true));
  }

  void refresh(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    auto it = tokens.find(req.get_param_value("refresh_token"));
    if (it == tokens.end() || !it->second.refresh || it->second.revoked || it->second.ask.issuer != issuer ||
        it->second.ask.clientId != req.get_param_value("client_id")) {
      return answerOAuthError(res, "invalid_grant", "unknown, revoked or foreign refresh token");
    }
    const std::string resource = req.get_param_value("resource");
    if (!resource.empty() && resource != it->second.ask.resource) {
      return answerOAuthError(res, "invalid_target", "resource differs");
    }
    const bool rotate = memberFlag(server, "rotateRefreshTokens", true);
    // With rotation the presented token dies and the answer may carry a successor. Without it the
    // token stays valid and the answer has no refresh_token. Rotation does not add to the revoked
    // count.
    if (rotate) it->second.revoked = true;
    const Token old = it->second;
    counts["refresh_token"] = counts["refresh_token"].get<int>() + 1;
    answerJson(res, issue(server, old.ask, old.family, rotate));
  }

  void pollDevice(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    auto it = devices.find(req.get_param_value("device_code"));
    if (it == devices.end() || it->second.used || it->second.ask.issuer != issuer ||
        it->second.ask.clientId != req.get_param_value("client_id")) {
      return answerOAuthError(res, "invalid_grant", "unknown or used device code");
    }
    DeviceGrant& d = it->second;
    if (SystemClock::now() >= d.expiresAt) return answerOAuthError(res, "expired_token", "the device code expired");
    ++d.polls;
    const int64_t slowDowns = memberNumber(server, "deviceSlowDown", 0);
    // Scripted answers come before any decision, even one already made on the page. With
    // deviceSlowDown 1 and devicePending 2, poll 1 gets slow_down, polls 2 and 3 get
    // authorization_pending, and poll 4 is the first to look at the decision.
    if (d.polls <= slowDowns) return answerOAuthError(res, "slow_down", "polling too fast");
    if (d.polls <= slowDowns + memberNumber(server, "devicePending", 0)) {
      return answerOAuthError(res, "authorization_pending", "waiting for the user");
    }
    // A decision from the verification page overrides the scripted one. With neither, the value is
    // "wait", which keeps answering authorization_pending until the code expires.
    const std::string decision = d.decision.empty() ? memberText(server, "deviceDecision", "wait") : d.decision;
    if (decision == "deny") return answerOAuthError(res, "access_denied", "the user denied the request");
    if (decision != "allow") return answerOAuthError(res, "authorization_pending", "waiting for the user");
    // Only a successful poll spends the device code; denied and pending ones leave it in place, so
    // further polls get an answer of the same kind.
    d.used = true;
    counts["device_code"] = counts["device_code"].get<int>() + 1;
    answerJson(res, issue(server, d.ask, randomText(8), true));
  }

  // ---- device authorization and its verification page -----------------------------------------------

  void startDevice(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    Ask ask{issuer, req.get_param_value("client_id"), req.get_param_value("scope"), req.get_param_value("resource")};
    if (ask.clientId.empty()) return answerOAuthError(res, "invalid_client", "client_id is missing", 401);
    const int64_t lifetime = memberNumber(server, "deviceExpiresIn", 600);
    const std::string deviceCode = "dc_" + randomText(20);
    const std::string userCode = randomUserCode();
    {
      std::lock_guard lock(mu);
      // Both maps are filled under one lock, so a user code that can be found has its device
      // grant.
      devices[deviceCode] = DeviceGrant{ask, userCode, SystemClock::now() + std::chrono::seconds(lifetime), 0, "", false};
      userCodes[userCode] = deviceCode;
    }
    const std::string verify = issuer + "/device/verify";
    json out = {{"device_code", deviceCode},
                {"user_code", userCode},
                {"verification_uri", verify},
                {"verification_uri_complete", withQuery(verify, {{"user_code", userCode}})},
                {"expires_in", lifetime}};
    const int64_t interval = memberNumber(server, "deviceInterval", 5);
    if (interval > 0) out["interval"] = interval;
    // Members of deviceResponse replace those of the answer, and null removes one. Only the answer
    // changes: overriding expires_in, for example, leaves the stored expiry as deviceExpiresIn set
    // it.
    auto overrides = server.find("deviceResponse");
    if (overrides != server.end() && overrides->is_object()) {
      for (const auto& [key, value] : overrides->items()) {
        if (value.is_null()) {
          out.erase(key);
        } else {
          out[key] = value;
        }
      }
    }
    answerJson(res, out);
  }

  void verifyDevice(const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    const std::string userCode = req.get_param_value("user_code");
    // A GET only shows the form, with the code filled in if the link carried one; the grant
    // changes only on the POST that follows.
    if (req.method == "GET") {
      return answerPage(res, "Connect a device",
                      "<form method=\"post\" action=\"" + htmlEscape(issuerPath(issuer) + "/device/verify") + "\">\n" +
                          "<input name=\"user_code\" id=\"user_code\" value=\"" + htmlEscape(userCode) + "\">\n" +
                          "<button type=\"submit\" name=\"decision\" value=\"allow\" id=\"allow\">Allow</button>\n" +
                          "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny</button>\n" +
                          "</form>\n");
    }
    std::lock_guard lock(mu);
    auto code = userCodes.find(userCode);
    if (code == userCodes.end()) return answerPage(res, "Unknown code", "<p>No device waits for this code.</p>\n", 400);
    const bool allow = req.get_param_value("decision") == "allow";
    devices[code->second].decision = allow ? "allow" : "deny";
    answerPage(res, allow ? "Device connected" : "Device refused", "<p>You can close this tab.</p>\n");
  }

  // ---- revocation and introspection ------------------------------------------------------------------

  void revokeFamily(const std::string& family) {
    for (auto& [value, token] : tokens) {
      if (token.family == family && !token.revoked) {
        token.revoked = true;
        counts["revoked"] = counts["revoked"].get<int>() + 1;
      }
    }
  }

  void revoke(const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = tokens.find(req.get_param_value("token"));
    if (it == tokens.end() || it->second.ask.issuer != issuer) {
      res.status = 200;  // unknown tokens are no error (RFC 7009)
      return;
    }
    if (it->second.ask.clientId != req.get_param_value("client_id")) {
      return answerOAuthError(res, "unauthorized_client", "the token was issued to another client");
    }
    // Revoking a refresh token ends its whole family, even if rotation had already retired that
    // token, while revoking an access token leaves its refresh token usable.
    if (it->second.refresh) {
      revokeFamily(it->second.family);
    } else if (!it->second.revoked) {
      it->second.revoked = true;
      counts["revoked"] = counts["revoked"].get<int>() + 1;
    }
    res.status = 200;
  }

  void introspect(const json& server, const std::string& issuer, const httplib::Request& req, httplib::Response& res) {
    // The issuer member changes only the reported iss; the stored token is still matched against
    // the real issuer below.
    const std::string named = memberText(server, "issuer", issuer);
    std::lock_guard lock(mu);
    auto it = tokens.find(req.get_param_value("token"));
    const auto now = SystemClock::now();
    // Unknown, expired, revoked and foreign tokens all get the same bare answer, and so do refresh
    // tokens, since only access tokens are reported active.
    if (it == tokens.end() || it->second.refresh || it->second.revoked || it->second.ask.issuer != issuer ||
        (it->second.expiresAt && now >= *it->second.expiresAt)) {
      return answerJson(res, {{"active", false}});
    }
    const Token& t = it->second;
    json out = {{"active", true}, {"client_id", t.ask.clientId}, {"token_type", "Bearer"}, {"iss", named},
                {"sub", "testauth-user"}};
    if (!t.ask.scope.empty()) out["scope"] = t.ask.scope;
    if (!t.ask.resource.empty()) out["aud"] = t.ask.resource;
    if (t.expiresAt) out["exp"] = std::chrono::duration_cast<std::chrono::seconds>(t.expiresAt->time_since_epoch()).count();
    answerJson(res, out);
  }
};

OAuthFlows::OAuthFlows() : impl_(std::make_unique<Impl>()) {
  resetCounts();
}
OAuthFlows::~OAuthFlows() = default;

// Returns true when the endpoint is one of its own, even if the answer is an error, and false with
// the response untouched otherwise. A known path with the wrong method gets a 405.
bool OAuthFlows::handle(const json& server, const std::string& issuer, const std::string& endpoint,
                        const httplib::Request& req, httplib::Response& res) {
  const bool post = req.method == "POST";
  if (endpoint == "/authorize" && req.method == "GET") {
    impl_->authorize(server, issuer, req, res);
  } else if (endpoint == "/authorize/decision" && post) {
    impl_->decision(server, req, res);
  } else if (endpoint == "/token" && post) {
    impl_->token(server, issuer, req, res);
  } else if (endpoint == "/device" && post) {
    impl_->startDevice(server, issuer, req, res);
  } else if (endpoint == "/device/verify" && (post || req.method == "GET")) {
    impl_->verifyDevice(issuer, req, res);
  } else if (endpoint == "/revoke" && post) {
    impl_->revoke(issuer, req, res);
  } else if (endpoint == "/introspect" && post) {
    impl_->introspect(server, issuer, req, res);
  } else if (endpoint == "/authorize" || endpoint == "/authorize/decision" || endpoint == "/token" ||
             endpoint == "/device" || endpoint == "/device/verify" || endpoint == "/revoke" || endpoint == "/introspect") {
    answerOAuthError(res, "invalid_request", "method not allowed", 405);
  } else {
    return false;
  }
  return true;
}

// Clears only the counters, so codes, tokens and device grants stay valid. The scripted token
// failures start over, so the next tokenFailures requests fail again.
void OAuthFlows::resetCounts() {
  std::lock_guard lock(impl_->mu);
  impl_->counts = {{"authorization_code", 0}, {"refresh_token", 0}, {"device_code", 0}, {"revoked", 0}};
  impl_->tokenFailuresServed = 0;
}

// Returns a copy made under the lock, so the caller can read it while requests go on.
json OAuthFlows::counts() {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace kivo::testauth
