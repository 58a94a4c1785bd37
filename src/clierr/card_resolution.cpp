#include "clierr/card_resolution.hpp"

#include "protocol/cardfetch/cardfetch.hpp"

namespace kivo::clierr {

Error CardResolutionError(const kivo::Error& err) {
  std::string message = "failed to resolve agent card: " + RedactedMessage(err);
  if (IsDeadline(err))
    return Error(std::string(kTimeout), message, std::string(kCardTimeoutHint), kExitTimeout, err);
  if (IsIOError(err)) return Error(std::string(kIO), message, std::string(kCardIOHint), kExitIO, err);
  std::string hint(kCardReferenceHint);
  if (const auto* status = as<protocol::cardfetch::StatusNotOkError>(err)) {
    if (status->statusCode == 401 || status->statusCode == 403) {
      hint = kCardCredentialsHint;
    } else if (status->statusCode >= 500) {
      hint = kCardServerHint;
    }
  }
  return Error(std::string(kCardInvalid), message, hint, kExitAuth, err);
}

kivo::Error CardResolution(const kivo::Error& err) {
  return CardResolutionError(err).toError();
}

}  // namespace kivo::clierr
