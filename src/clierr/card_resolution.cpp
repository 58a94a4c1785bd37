/*
 * Classifies a failed card request by testing the error in a fixed order: deadline first, then
 * I/O, and anything else as an invalid card.
 */
#include "clierr/card_resolution.hpp"

#include "protocol/cardfetch/cardfetch.hpp"

namespace kivo::clierr {

ClassifiedError cardResolutionError(const kivo::Error& err) {
  std::string message = "failed to resolve agent card: " + redactedMessage(err);
  if (isDeadline(err))
    return ClassifiedError(std::string(kTimeout), message, std::string(kCardTimeoutHint), kExitTimeout, err);
  if (isIOError(err))
    return ClassifiedError(std::string(kIO), message, std::string(kCardIOHint), kExitIO, err);
  std::string hint(kCardReferenceHint);
  // Only 401 and 403 point to credentials, and 500 or above to the server. A 404, or an error
  // without a status, keeps the reference hint.
  if (const auto* status = as<protocol::cardfetch::StatusNotOkError>(err)) {
    if (status->statusCode == 401 || status->statusCode == 403) {
      hint = kCardCredentialsHint;
    } else if (status->statusCode >= 500) {
      hint = kCardServerHint;
    }
  }
  return ClassifiedError(std::string(kCardInvalid), message, hint, kExitAuth, err);
}

kivo::Error cardResolution(const kivo::Error& err) {
  return cardResolutionError(err).toError();
}

}  // namespace kivo::clierr
