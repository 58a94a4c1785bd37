// The test agent's Agent Card documents: the 1.0 form, the 0.3 form (for exercising card parsers)
// and the extended card shown to authenticated callers.
#pragma once

#include <string>
#include <vector>

#include "protocol.hpp"

namespace kivo::testagent {

struct CardOptions {
  std::string base;                   // http://127.0.0.1:<port>
  std::vector<std::string> bindings;  // "jsonrpc", "rest", "grpc", in preference order
  std::string grpcUrl;                // where the gRPC interface listens
  bool streaming = true;
  bool pushNotifications = true;
  bool bearer = false;    // declares the bearer scheme the calls require
  std::string oauthIssuer;  // non-empty: declares an oauth2 scheme of this authorization server instead
  bool extended = false;  // declares (and serves) the extended card
};

json card10(const CardOptions& o);
json card03(const CardOptions& o);
json extendedCard(const CardOptions& o);

}  // namespace kivo::testagent
