/*
 * Builds classified errors and turns plain ones into them. The factory functions fill in a code,
 * hint and exit status, while classify tests an arbitrary error from the most specific class to
 * the least and falls back to an internal error. Both it and the card classification take their
 * text from redactedMessage, which relies on redactUrl to mask the URL of a failed request.
 */
#include "clierr/clierr.hpp"

#include "base/strings.hpp"
#include "protocol/http/http.hpp"

namespace kivo::clierr {

std::vector<kivo::Error> ClassifiedError::unwrap() const {
  // A missing cause gives an empty list, not a list holding an empty error.
  if (!err) return {};
  return {err};
}

nlohmann::ordered_json ClassifiedError::toJson() const {
  nlohmann::ordered_json inner;
  inner["code"] = code;
  inner["message"] = text;
  if (!hint.empty()) inner["hint"] = hint;
  if (!a2aCode.empty()) inner["a2aCode"] = a2aCode;
  nlohmann::ordered_json out;
  out["error"] = std::move(inner);
  return out;
}

kivo::Error ClassifiedError::toError() const {
  return makeError<ClassifiedError>(*this);
}

kivo::Error make(std::string code, std::string message, std::string hint, int exit, kivo::Error cause,
                 std::string a2aCode) {
  return makeError<ClassifiedError>(std::move(code), std::move(message), std::move(hint), exit,
                                    std::move(cause), std::move(a2aCode));
}

kivo::Error usage(std::string message) {
  return make(std::string(kUsage), std::move(message), std::string(kSkillHint), kExitUsage);
}

kivo::Error usageWithHint(std::string message, std::string hint) {
  return make(std::string(kUsage), std::move(message), std::move(hint), kExitUsage);
}

bool isDeadline(const kivo::Error& err) {
  return is(err, errDeadlineExceeded());
}

bool isIOError(const kivo::Error& err) {
  namespace http = protocol::http;
  // A failure of the network layer (connect, TLS, resolve, send, receive) as our HTTP client reports it.
  if (as<http::NetError>(err)) return true;
  return is(err, http::errConnectionRefused()) || is(err, http::errConnectionReset()) ||
         is(err, http::errBrokenPipe()) || is(err, http::errUnexpectedEOF());
}

std::string redactedMessage(const kivo::Error& err) {
  std::string msg = err.message();
  if (const auto* u = as<protocol::http::UrlError>(err)) {
    // An empty URL is skipped, as it gives no text to search for in the message.
    if (!u->url().empty()) msg = replaceAll(msg, u->url(), redactUrl(u->url()));
  }
  return msg;
}

std::optional<ClassifiedError> classify(const kivo::Error& err) {
  if (!err) return std::nullopt;
  // This has to come first: is() also sees the cause inside a classified error, so a later test
  // would override the code and hint already chosen.
  if (const ClassifiedError* c = as<ClassifiedError>(err)) return *c;
  std::string msg = redactedMessage(err);
  if (isDeadline(err))
    return ClassifiedError(std::string(kTimeout), msg, std::string(kTimeoutHint), kExitTimeout, err);
  // Recognised by its text, ahead of the protocol and I/O tests, which could otherwise claim the
  // error with a less specific result.
  if (contains(msg, "first record does not look like a TLS handshake")) {
    return ClassifiedError(std::string(kIO), msg, std::string(kTLSMismatchHint), kExitIO, err);
  }
  if (auto p = classifyProtocol(err, msg)) return p;
  if (isIOError(err)) return ClassifiedError(std::string(kIO), msg, std::string(kIOHint), kExitIO, err);
  return ClassifiedError(std::string(kInternal), msg, "", kExitProtocol, err);
}

std::string redactUrl(std::string_view text) {
  std::string_view s = text.substr(0, text.find('?'));
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::string(s);
  std::string_view scheme = s.substr(0, sep);
  std::string_view rest = s.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon != std::string::npos) authority = userinfo.substr(0, colon + 1) + "***" + authority.substr(at);
  }
  std::string out = std::string(scheme) + "://" + authority;
  if (slash != std::string_view::npos) out += rest.substr(slash);
  return out;
}

}  // namespace kivo::clierr
