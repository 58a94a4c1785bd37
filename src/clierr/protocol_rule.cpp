// The protocol rule of classify: an error that an agent answered in protocol terms is a protocol error
// (exit 1, no hint) whose reason code names the kind of the error, "INTERNAL_ERROR" when it has none.
#include "clierr/clierr.hpp"
#include "protocol/model/errors.hpp"

namespace kivo::clierr {

std::optional<ClassifiedError> classifyProtocol(const kivo::Error& err, const std::string& message) {
  const auto* protocolErr = as<protocol::model::ProtocolError>(err);
  if (!protocolErr) return std::nullopt;
  std::string reason(protocol::model::reasonOf(protocolErr->err));
  return ClassifiedError(std::string(kProtocol), message, "", kExitProtocol, err, std::move(reason));
}

}  // namespace kivo::clierr
