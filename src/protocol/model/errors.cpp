/*
 * Maps errors to their wire names and codes, and builds the record that carries a kind along with
 * its details. One table drives the three lookups, which scan it from the top and return a pointer
 * to an entry, or null when nothing matches. The record exposes its kind through unwrap, so a
 * lookup by identity still finds it once the record has become an Error. ErrorInfo details take
 * their reason from the same table.
 */
#include "protocol/model/errors.hpp"

#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

const std::vector<ErrorKind>& errorKinds() {
  // Built on the first call and never changed, so pointers to its entries stay valid afterwards.
  // Order matters to errorKindOf: an error matching both kInvalidParams and kTaskNotFound is
  // reported as INVALID_PARAMS, the earlier row.
  static const std::vector<ErrorKind> kinds = {
      {&kParseError, "PARSE_ERROR", "parse error", -32700},
      {&kInvalidRequest, "INVALID_REQUEST", "invalid request", -32600},
      {&kMethodNotFound, "METHOD_NOT_FOUND", "method not found", -32601},
      {&kInvalidParams, "INVALID_PARAMS", "invalid params", -32602},
      {&kInternalError, "INTERNAL_ERROR", "internal error", -32603},
      {&kServerError, "SERVER_ERROR", "server error", -32000},
      {&kTaskNotFound, "TASK_NOT_FOUND", "task not found", -32001},
      {&kTaskNotCancelable, "TASK_NOT_CANCELABLE", "task cannot be canceled", -32002},
      {&kPushNotificationNotSupported, "PUSH_NOTIFICATION_NOT_SUPPORTED", "push notification not supported",
       -32003},
      {&kUnsupportedOperation, "UNSUPPORTED_OPERATION", "this operation is not supported", -32004},
      {&kContentTypeNotSupported, "CONTENT_TYPE_NOT_SUPPORTED", "incompatible content types", -32005},
      {&kInvalidAgentResponse, "INVALID_AGENT_RESPONSE", "invalid agent response", -32006},
      {&kExtendedCardNotConfigured, "EXTENDED_AGENT_CARD_NOT_CONFIGURED", "extended card not configured",
       -32007},
      {&kExtensionSupportRequired, "EXTENSION_SUPPORT_REQUIRED", "extension support required", -32008},
      {&kVersionNotSupported, "VERSION_NOT_SUPPORTED", "this version is not supported", -32009},
      {&kUnauthenticated, "UNAUTHENTICATED", "unauthenticated", -31401},
      {&kUnauthorized, "UNAUTHORIZED", "permission denied", -31403},
  };
  return kinds;
}

const ErrorKind* errorKindOf(const Error& err) {
  if (!err) return nullptr;
  for (const ErrorKind& k : errorKinds()) {
    if (is(err, *k.sentinel)) return &k;
  }
  return nullptr;
}

const ErrorKind* errorKindByReason(std::string_view reason) {
  for (const ErrorKind& k : errorKinds()) {
    if (k.reason == reason) return &k;
  }
  return nullptr;
}

const ErrorKind* errorKindByJsonRpcCode(int code) {
  for (const ErrorKind& k : errorKinds()) {
    // The codes in the table are distinct and must match exactly: -32001 finds TASK_NOT_FOUND,
    // while -32010 finds nothing.
    if (k.jsonRpcCode == code) return &k;
  }
  return nullptr;
}

std::string_view reasonOf(const Error& err) {
  const ErrorKind* k = errorKindOf(err);
  return k ? k->reason : std::string_view("INTERNAL_ERROR");
}

// ---- typed details ----------------------------------------------------------------------------------

OrderedJson toJson(const Typed& typed) {
  // Written like a map: keys in order, "@type" sorting first.
  Json o = Json::object();
  for (const auto& [k, v] : typed.value) o[k] = v;
  // Set after the copy so that typeUrl wins over an "@type" key left in value.
  o["@type"] = typed.typeUrl;
  return OrderedJson(o);
}

template <>
Result<Typed> fromJson<Typed>(const Json& j) {
  Typed t;
  if (Error e = detail::decode(j, t.value, detail::Where{"Typed", {}})) return e;
  auto it = t.value.find("@type");
  if (it != t.value.end() && it->second.is_string()) {
    t.typeUrl = it->second.get<std::string>();
  } else {
    t.typeUrl = std::string(kStructTypeUrl);
  }
  // Erased even when it was not a string, so toJson has a single source for the type:
  // {"@type":5,"a":1} keeps only "a" and gets kStructTypeUrl.
  if (it != t.value.end()) t.value.erase(it);
  return t;
}

// ---- the error record -------------------------------------------------------------------------------

std::string ProtocolError::message() const {
  if (!peerMessage.empty()) return peerMessage;
  if (err) return err.message();
  return "internal error";
}

std::vector<Error> ProtocolError::unwrap() const {
  // An empty kind gives an empty list rather than a list holding an empty Error.
  if (!err) return {};
  return {err};
}

namespace {

Typed newErrorInfo(const Error& kind) {
  Typed t;
  t.typeUrl = std::string(kErrorInfoTypeUrl);
  t.value["reason"] = std::string(reasonOf(kind));
  t.value["domain"] = std::string(kProtocolErrorDomain);
  return t;
}

}  // namespace

// The returned reference points into typedDetails, so appending further details may invalidate it.
Typed& ProtocolError::errorInfo() {
  for (Typed& t : typedDetails) {
    if (t.typeUrl == kErrorInfoTypeUrl) return t;
  }
  // The reason is fixed here; changing err later does not update a detail already recorded.
  typedDetails.push_back(newErrorInfo(err));
  return typedDetails.back();
}

Typed ProtocolError::errorInfo() const {
  for (const Typed& t : typedDetails) {
    if (t.typeUrl == kErrorInfoTypeUrl) return t;
  }
  return newErrorInfo(err);
}

ProtocolError& ProtocolError::withDetails(Metadata d) {
  details = std::move(d);
  return *this;
}

ProtocolError& ProtocolError::withErrorInfoMeta(const std::map<std::string, std::string>& meta) {
  Json m = Json::object();
  for (const auto& [k, v] : meta) m[k] = v;
  // Replaces earlier metadata as a whole; keys from a previous call are not merged.
  errorInfo().value["metadata"] = std::move(m);
  return *this;
}

ProtocolError& ProtocolError::withTypedDetails(std::vector<Typed> more) {
  // Appended after existing details, so an ErrorInfo already present stays the one errorInfo
  // finds.
  for (Typed& t : more) typedDetails.push_back(std::move(t));
  return *this;
}

ProtocolError& ProtocolError::withServiceParams(ServiceParams params) {
  serviceParams = std::move(params);
  return *this;
}

Error ProtocolError::toError() const& {
  return Error(std::make_shared<const ProtocolError>(*this));
}
Error ProtocolError::toError() && {
  // Moves the strings and lists out, so the source record should not be read afterwards.
  return Error(std::make_shared<const ProtocolError>(std::move(*this)));
}

Error newProtocolError(const Error& kind, std::string message) {
  return ProtocolError(kind, std::move(message)).toError();
}

}  // namespace kivo::protocol::model
