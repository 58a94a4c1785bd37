// Push-notification configurations: the webhooks an agent calls with task updates.
#pragma once

#include <optional>
#include <string>

#include "protocol/model/json.hpp"

namespace kivo::protocol::model {

// Credentials for calling a webhook, held as an optional part of PushConfig; the scheme is the one
// member that must be written.
struct PushAuthInfo {
  std::string credentials;  // opt
  std::string scheme;

  friend bool operator==(const PushAuthInfo&, const PushAuthInfo&) = default;
};

struct PushConfig {
  std::string tenant;  // opt
  std::string taskId;
  std::string id;                              // opt
  // Unset means no authentication, which differs from a set value whose strings are empty.
  std::optional<PushAuthInfo> authentication;  // opt
  std::string token;                           // opt
  std::string url;

  // Compares every member, the token and authentication included.
  friend bool operator==(const PushConfig&, const PushConfig&) = default;
};

OrderedJson toJson(const PushAuthInfo& auth);
OrderedJson toJson(const PushConfig& config);

template <>
Result<PushAuthInfo> fromJson<PushAuthInfo>(const Json& j);
template <>
Result<PushConfig> fromJson<PushConfig>(const Json& j);

}  // namespace kivo::protocol::model
