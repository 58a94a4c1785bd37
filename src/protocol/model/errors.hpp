// The protocol's error kinds and the record that carries one of them with the peer's message and
// details. Kinds are sentinels recognised by identity through any wrapping:
//   kivo::is(err, kTaskNotFound)
// and the record is found with kivo::as<ProtocolError>(err).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/service_params.hpp"

namespace kivo::protocol::model {

inline const Error kParseError = sentinel("parse error");
inline const Error kInvalidRequest = sentinel("invalid request");
inline const Error kMethodNotFound = sentinel("method not found");
inline const Error kInvalidParams = sentinel("invalid params");
inline const Error kInternalError = sentinel("internal error");
inline const Error kServerError = sentinel("server error");
inline const Error kTaskNotFound = sentinel("task not found");
inline const Error kTaskNotCancelable = sentinel("task cannot be canceled");
inline const Error kPushNotificationNotSupported = sentinel("push notification not supported");
inline const Error kUnsupportedOperation = sentinel("this operation is not supported");
inline const Error kContentTypeNotSupported = sentinel("incompatible content types");
inline const Error kInvalidAgentResponse = sentinel("invalid agent response");
inline const Error kExtendedCardNotConfigured = sentinel("extended card not configured");
inline const Error kExtensionSupportRequired = sentinel("extension support required");
inline const Error kVersionNotSupported = sentinel("this version is not supported");
inline const Error kUnauthenticated = sentinel("unauthenticated");
inline const Error kUnauthorized = sentinel("permission denied");

// One error kind with its names on the wire.
struct ErrorKind {
  const Error* sentinel;    // the kind itself (compare with kivo::is)
  std::string_view reason;  // reason code in error details, e.g. "TASK_NOT_FOUND"
  std::string_view text;    // the message of the bare sentinel
  int jsonRpcCode;          // e.g. -32001
};

// The seventeen kinds, in a fixed order (parse error first, permission denied last).
const std::vector<ErrorKind>& errorKinds();
// The first kind that err matches through its wrapping, or nullptr.
const ErrorKind* errorKindOf(const Error& err);
const ErrorKind* errorKindByReason(std::string_view reason);
const ErrorKind* errorKindByJsonRpcCode(int code);
// The reason code of the kind err matches; "INTERNAL_ERROR" when it matches none.
std::string_view reasonOf(const Error& err);

// The domain of the protocol's error details (ErrorInfo "domain").
inline constexpr std::string_view kProtocolErrorDomain = "a2a-protocol.org";
inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";
inline constexpr std::string_view kErrorInfoTypeUrl = "type.googleapis.com/google.rpc.ErrorInfo";
inline constexpr std::string_view kStructTypeUrl = "type.googleapis.com/google.protobuf.Struct";

// A typed error detail. JSON: the members of value plus "@type" holding typeUrl.
struct Typed {
  std::string typeUrl;
  Metadata value;

  friend bool operator==(const Typed&, const Typed&) = default;
};

OrderedJson toJson(const Typed& typed);
// Takes "@type" out of the object into typeUrl; a missing or non-string "@type" gives kStructTypeUrl.
template <>
Result<Typed> fromJson<Typed>(const Json& j);

// The error record of a protocol call: one kind with the peer's message and details.
class ProtocolError final : public ErrorNode {
 public:
  Error err;                        // the kind (or, from gRPC, a cancellation or deadline error)
  std::string peerMessage;          // the peer's message (may be empty)
  Metadata details;                 // the fields of the first structured detail
  std::vector<Typed> typedDetails;  // every typed detail, the ErrorInfo detail included
  ServiceParams serviceParams;      // response headers / gRPC metadata that came with the error

  ProtocolError() = default;
  explicit ProtocolError(Error kind, std::string message = {})
      : err(std::move(kind)), peerMessage(std::move(message)) {}

  // The peer's message when not empty, else the kind's text, else "internal error".
  std::string message() const override;
  std::vector<Error> unwrap() const override;

  // The ErrorInfo detail: the first detail of that type, else one created (reason from the kind,
  // "INTERNAL_ERROR" when none, domain kProtocolErrorDomain) and appended.
  Typed& errorInfo();
  // The same without recording a created detail.
  Typed errorInfo() const;

  ProtocolError& withDetails(Metadata d);
  // Sets "metadata" of the ErrorInfo detail, creating the detail when needed.
  ProtocolError& withErrorInfoMeta(const std::map<std::string, std::string>& meta);
  ProtocolError& withTypedDetails(std::vector<Typed> more);
  ProtocolError& withServiceParams(ServiceParams params);

  // An Error holding a copy of this record.
  Error toError() const&;
  Error toError() &&;
};

// An Error carrying a ProtocolError of the given kind and peer message.
Error newProtocolError(const Error& kind, std::string message = {});

}  // namespace kivo::protocol::model
