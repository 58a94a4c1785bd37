// gRPC status errors to protocol errors: the kind from the status code and the ErrorInfo reason, the
// peer's message, the Struct and ErrorInfo details, and the response metadata.
#include <google/protobuf/struct.pb.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "protocol/grpc/internal.hpp"
#include "protocol/grpc/structs.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::protocol::grpc::detail {

namespace {

using ::grpc::StatusCode;

struct Row {
  StatusCode code;
  const Error* kind;  // nullptr: the call context's own cancellation or deadline error
  std::string_view reason;
};

// Several kinds share a status code; without a reason the first row of the code wins.
const std::vector<Row>& rows() {
  using namespace model;
  // Order matters within a code, because a status without a reason takes the first row that has
  // its code. FAILED_PRECONDITION alone therefore gives kTaskNotCancelable, INVALID_ARGUMENT alone
  // kInvalidParams and INTERNAL alone kInternalError. A new row for a code that is already listed
  // belongs below the existing ones, unless it is to become that default.
  static const std::vector<Row> table = {
      {StatusCode::NOT_FOUND, &kTaskNotFound, "TASK_NOT_FOUND"},
      {StatusCode::FAILED_PRECONDITION, &kTaskNotCancelable, "TASK_NOT_CANCELABLE"},
      {StatusCode::FAILED_PRECONDITION, &kUnsupportedOperation, "UNSUPPORTED_OPERATION"},
      {StatusCode::INVALID_ARGUMENT, &kInvalidParams, "INVALID_PARAMS"},
      {StatusCode::INTERNAL, &kInternalError, "INTERNAL_ERROR"},
      {StatusCode::UNAUTHENTICATED, &kUnauthenticated, "UNAUTHENTICATED"},
      {StatusCode::PERMISSION_DENIED, &kUnauthorized, "UNAUTHORIZED"},
      {StatusCode::CANCELLED, nullptr, "INTERNAL_ERROR"},
      {StatusCode::DEADLINE_EXCEEDED, nullptr, "INTERNAL_ERROR"},
      {StatusCode::FAILED_PRECONDITION, &kExtendedCardNotConfigured, "EXTENDED_AGENT_CARD_NOT_CONFIGURED"},
      {StatusCode::FAILED_PRECONDITION, &kPushNotificationNotSupported, "PUSH_NOTIFICATION_NOT_SUPPORTED"},
      {StatusCode::UNIMPLEMENTED, &kMethodNotFound, "METHOD_NOT_FOUND"},
      {StatusCode::INVALID_ARGUMENT, &kContentTypeNotSupported, "CONTENT_TYPE_NOT_SUPPORTED"},
      {StatusCode::INVALID_ARGUMENT, &kInvalidRequest, "INVALID_REQUEST"},
      {StatusCode::INTERNAL, &kInvalidAgentResponse, "INVALID_AGENT_RESPONSE"},
      {StatusCode::FAILED_PRECONDITION, &kExtensionSupportRequired, "EXTENSION_SUPPORT_REQUIRED"},
      {StatusCode::FAILED_PRECONDITION, &kVersionNotSupported, "VERSION_NOT_SUPPORTED"},
      {StatusCode::INVALID_ARGUMENT, &kParseError, "PARSE_ERROR"},
      {StatusCode::INTERNAL, &kServerError, "SERVER_ERROR"},
  };
  return table;
}

// With a reason, both code and reason must match, so INTERNAL with "SERVER_ERROR" passes over the
// first INTERNAL row and finds kServerError. The result points into the static table and stays
// valid; nullptr means no match, which kindFor turns into kInternalError, as for UNAVAILABLE, a
// code with no row.
const Row* findRow(StatusCode code, const std::string& reason) {
  for (const auto& row : rows()) {
    if (row.code == code && (reason.empty() || row.reason == reason)) return &row;
  }
  return nullptr;
}

Error kindFor(const Row* row, StatusCode code, const Context& ctx) {
  if (!row) return model::kInternalError;
  if (row->kind) return *row->kind;
  // The Context's own error comes first, so a call ended from this side reports the same error as
  // the Context. Only when the Context is still live, for instance when the server ended the call,
  // does the status code choose between the two sentinels.
  if (Error e = ctx.err()) return e;
  return code == StatusCode::CANCELLED ? errCanceled() : errDeadlineExceeded();
}

// A TLS client that reached a plaintext server: gRPC reports the failed handshake in its own words;
// the common phrase below lets the command line recognise it and suggest --insecure.
bool plaintextPeer(const ::grpc::Status& status) {
  // The phrases are searched only under UNAVAILABLE, so an agent's message that happens to contain
  // one of them under another code is left unchanged.
  if (status.error_code() != StatusCode::UNAVAILABLE) return false;
  const auto& m = status.error_message();
  return m.find("WRONG_VERSION_NUMBER") != std::string::npos ||
         m.find("wrong version number") != std::string::npos ||
         m.find("packet length too long") != std::string::npos ||
         m.find("PACKET_LENGTH_TOO_LONG") != std::string::npos;
}

}  // namespace

Error statusError(const ::grpc::Status& status, const ::grpc::ClientContext& cc, const Context& ctx) {
  if (status.ok()) return {};
  std::string reason;
  std::map<std::string, std::string> infoMeta;
  std::vector<model::Typed> structs;
  google::rpc::Status details;
  // The details are optional and arrive as a serialized google.rpc.Status. If they are absent or
  // do not parse, the error is still built, from the code and message alone, with an empty reason.
  if (!status.error_details().empty() && details.ParseFromString(status.error_details())) {
    for (const auto& any : details.details()) {
      google::rpc::ErrorInfo info;
      google::protobuf::Struct st;
      if (any.Is<google::rpc::ErrorInfo>() && any.UnpackTo(&info)) {
        // With several ErrorInfo details the last reason wins, while their metadata is merged, a
        // later value replacing an earlier one of the same key.
        reason = info.reason();
        for (const auto& [k, v] : info.metadata()) infoMeta[k] = v;
      } else if (any.Is<google::protobuf::Struct>() && any.UnpackTo(&st)) {
        model::Metadata value;
        for (const auto& [k, v] : st.fields()) value[k] = fromProtoValue(v);
        structs.push_back({std::string(model::kStructTypeUrl), std::move(value)});
      }
    }
  }
  const StatusCode code = status.error_code();
  std::string message = status.error_message();
  if (plaintextPeer(status)) message += " (tls: first record does not look like a TLS handshake)";
  model::ProtocolError err(kindFor(findRow(code, reason), code, ctx), std::move(message));
  // The first Struct serves as the plain details and the whole list becomes the typed details. The
  // order of the two calls matters: the second gives the vector away, so its front must be read
  // before that.
  if (!structs.empty()) err.withDetails(structs.front().value).withTypedDetails(std::move(structs));
  if (!infoMeta.empty()) err.withErrorInfoMeta(infoMeta);
  model::ServiceParams params;
  // Trailing metadata can be read from a ClientContext only once the call has finished, so callers
  // come here after the final status is in. The map is a temporary that lives as long as the loop,
  // which lets its values be moved out.
  for (auto& [name, values] : responseMetadata(cc)) params.set(name, std::move(values));
  if (!params.empty()) err.withServiceParams(std::move(params));
  return std::move(err).toError();
}

}  // namespace kivo::protocol::grpc::detail
