#include "clierr/clierr.hpp"

#include "base/strings.hpp"
#include "protocol/http/http.hpp"

namespace kivo::clierr {

std::vector<kivo::Error> Error::unwrap() const {
  if (!err) return {};
  return {err};
}

nlohmann::ordered_json Error::toJson() const {
  nlohmann::ordered_json inner;
  inner["code"] = Code;
  inner["message"] = Message;
  if (!Hint.empty()) inner["hint"] = Hint;
  if (!A2ACode.empty()) inner["a2aCode"] = A2ACode;
  nlohmann::ordered_json out;
  out["error"] = std::move(inner);
  return out;
}

kivo::Error Error::toError() const {
  return makeError<Error>(*this);
}

kivo::Error make(std::string code, std::string message, std::string hint, int exit, kivo::Error cause,
                 std::string a2aCode) {
  return makeError<Error>(std::move(code), std::move(message), std::move(hint), exit, std::move(cause),
                           std::move(a2aCode));
}

kivo::Error Usage(std::string message) {
  return make(std::string(kUsage), std::move(message), std::string(kSkillHint), kExitUsage);
}

kivo::Error UsageWithHint(std::string message, std::string hint) {
  return make(std::string(kUsage), std::move(message), std::move(hint), kExitUsage);
}

bool IsDeadline(const kivo::Error& err) {
  return is(err, errDeadlineExceeded());
}

bool IsIOError(const kivo::Error& err) {
  namespace http = protocol::http;
  // A failure of the network layer (connect, TLS, resolve, send, receive) as our HTTP client reports it.
  if (as<http::NetError>(err)) return true;
  return is(err, http::errConnectionRefused()) || is(err, http::errConnectionReset()) ||
         is(err, http::errBrokenPipe()) || is(err, http::errUnexpectedEOF());
}

std::string RedactedMessage(const kivo::Error& err) {
  std::string msg = err.message();
  if (const auto* u = as<protocol::http::UrlError>(err)) {
    if (!u->url().empty()) msg = replaceAll(msg, u->url(), RedactURL(u->url()));
  }
  return msg;
}

std::optional<Error> Classify(const kivo::Error& err) {
  if (!err) return std::nullopt;
  if (const Error* c = as<Error>(err)) return *c;
  std::string msg = RedactedMessage(err);
  if (IsDeadline(err)) return Error(std::string(kTimeout), msg, std::string(kTimeoutHint), kExitTimeout, err);
  if (contains(msg, "first record does not look like a TLS handshake")) {
    return Error(std::string(kIO), msg, std::string(kTLSMismatchHint), kExitIO, err);
  }
  if (auto p = classifyProtocol(err, msg)) return p;
  if (IsIOError(err)) return Error(std::string(kIO), msg, std::string(kIOHint), kExitIO, err);
  return Error(std::string(kInternal), msg, "", kExitProtocol, err);
}

std::string RedactURL(std::string_view text) {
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
