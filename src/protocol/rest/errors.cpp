// REST error bodies and failed HTTP statuses as protocol errors.
#include "protocol/model/errors.hpp"

#include <limits>
#include <map>

#include "base/strings.hpp"
#include "protocol/httpbinding/httpbinding.hpp"
#include "protocol/rest/rest.hpp"

namespace kivo::protocol::rest {

using namespace model;

// ---- error objects --------------------------------------------------------------------------------

namespace {

std::string typeMismatch(const Json& j, std::string_view into) {
  return "json: cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(into);
}

// The kind of a bare HTTP status in error objects (`fallback` for statuses without one of their own).
const Error& kindOfStatus(int64_t code, const Error& fallback) {
  switch (code) {
    case 401:
      return kUnauthenticated;
    case 403:
      return kUnauthorized;
    case 404:
    case 405:
    case 501:
      return kMethodNotFound;
    default:
      return fallback;
  }
}

// The ErrorInfo members this binding reads; a member of the wrong type makes the detail unreadable.
struct ErrorInfo {
  std::string reason;
  std::string domain;
  std::map<std::string, std::string> metadata;
};

std::optional<ErrorInfo> readErrorInfo(const Json& d) {
  ErrorInfo info;
  for (auto [key, out] : {std::pair{"reason", &info.reason}, std::pair{"domain", &info.domain}}) {
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = d.find("metadata"); it != d.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m->is_string()) return std::nullopt;
      info.metadata[m.key()] = m->get<std::string>();
    }
  }
  return info;
}

}  // namespace

Result<ErrorObject> decodeErrorObject(const Json& j) {
  if (!j.is_object()) return Error::msg(typeMismatch(j, "the error object"));
  ErrorObject obj;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::msg(typeMismatch(*it, "error code"));
    obj.code = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : it->get<int64_t>();
  }
  for (auto [key, out] : {std::pair{"status", &obj.status}, std::pair{"message", &obj.message}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::msg(typeMismatch(*it, std::string("error ") + key));
    *out = it->get<std::string>();
  }
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::msg(typeMismatch(*it, "error details"));
    obj.details.assign(it->begin(), it->end());
  }
  return obj;
}

Error errorFromObject(const ErrorObject& obj, const ServiceParams& params) {
  std::string reason;
  std::map<std::string, std::string> meta;
  std::vector<Typed> others;
  for (const Json& d : obj.details) {
    if (!d.is_object()) continue;
    auto type = d.find("@type");
    if (type != d.end() && !type->is_string()) continue;
    if (type != d.end() && type->get<std::string>() == kErrorInfoTypeUrl) {
      // Only the protocol's own ErrorInfo names a kind; one of another domain says nothing we can use.
      auto info = readErrorInfo(d);
      if (!info || info->domain != kProtocolErrorDomain) continue;
      reason = info->reason;
      meta = info->metadata;
      continue;
    }
    auto typed = fromJson<Typed>(d);
    if (typed) others.push_back(typed.take());
  }
  const ErrorKind* byReason = reason.empty() ? nullptr : errorKindByReason(reason);
  const Error& kind = byReason ? *byReason->sentinel : kindOfStatus(obj.code, kInternalError);
  ProtocolError pe(kind, obj.message);
  if (!others.empty()) {
    pe.withDetails(others.front().value);
    pe.withTypedDetails(std::move(others));
  }
  if (!meta.empty()) pe.withErrorInfoMeta(meta);
  if (!params.empty()) pe.withServiceParams(params);
  return std::move(pe).toError();
}

// ---- failed statuses ------------------------------------------------------------------------------

namespace {

// Reads at most `limit` bytes; what was read before a failure is kept.
std::string readAtMost(http::Body& body, size_t limit, Error& failure) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto n = body.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The length of the valid UTF-8 sequence at the start of s, 0 when the first byte starts none.
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte: no overlong forms,
  if (c == 0xE0) lo = 0xA0;            // no surrogates, nothing above U+10FFFF
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// s without the bytes that are not part of valid UTF-8.
std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = validSequence(s);
    if (n > 0) out.append(s.substr(0, n));
    s.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

// "unexpected HTTP status <code>", then ": " and the start of a readable body, then a read failure.
std::string plainStatusMessage(int code, std::string_view body, const Error& readFailure) {
  std::string msg = "unexpected HTTP status " + std::to_string(code);
  std::string text = dropInvalidUtf8(body);
  std::string_view excerpt = trim(text);
  if (!excerpt.empty()) {
    msg += ": ";
    if (excerpt.size() <= kMaxErrorExcerpt) {
      msg += excerpt;
    } else {
      // Cut at a character boundary so that the excerpt stays valid text.
      size_t cutAt = kMaxErrorExcerpt;
      while (cutAt > 0 && (static_cast<unsigned char>(excerpt[cutAt]) & 0xC0) == 0x80) --cutAt;
      msg += excerpt.substr(0, cutAt);
      msg += "...";
    }
  }
  if (readFailure) msg += " (failed to read response body: " + readFailure.message() + ")";
  return msg;
}

// An error that reads "<message>" and matches both causes.
class TwoCauses final : public ErrorNode {
 public:
  TwoCauses(std::string text, Error first, Error second)
      : text_(std::move(text)), first_(std::move(first)), second_(std::move(second)) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return {first_, second_}; }

 private:
  std::string text_;
  Error first_, second_;
};

}  // namespace

Error errorFromStatus(const Context&, http::Response& resp) {
  ServiceParams params = httpbinding::headersAsParams(resp.headers);
  Error readFailure;
  std::string body = resp.body ? readAtMost(*resp.body, httpbinding::kMaxErrorBody, readFailure) : std::string();

  std::string type = http::mediaType(resp.headers.get("Content-Type"));
  if (type == "application/json" || type == "application/a2a+json") {
    auto value = httpbinding::parseSingleJson(body);
    if (value && value->is_object()) {
      auto member = value->find("error");
      if (member != value->end() && !member->is_null()) {
        if (auto obj = decodeErrorObject(*member)) return errorFromObject(*obj, params);
      }
    } else if (!value && is(value.error(), httpbinding::errTrailingData())) {
      Error kind = makeError<TwoCauses>(
          "failed to decode error response: " + value.error().message() + ": " + kParseError.message(),
          value.error(), kParseError);
      ProtocolError pe(kind);
      if (!params.empty()) pe.withServiceParams(params);
      return std::move(pe).toError();
    }
  }

  ProtocolError pe(kindOfStatus(resp.statusCode, kServerError),
                   plainStatusMessage(resp.statusCode, body, readFailure));
  if (!params.empty()) pe.withServiceParams(params);
  return std::move(pe).toError();
}

}  // namespace kivo::protocol::rest
