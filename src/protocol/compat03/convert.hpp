// The field conversions between kivo's 1.0 records and the two JSON forms that 0.3 agents speak:
//
//   - the kind-tagged form of the 0.3 JSON-RPC binding ({"kind": "message", "role": "user",
//     "parts": [{"kind": "text", ...}]}), and
//   - the protobuf-JSON form of the 0.3 REST binding and the 0.3 gRPC schema ({"role": "ROLE_USER",
//     "content": [{"text": ...}]}, "TASK_STATE_CANCELLED", "fileWithBytes").
//
// Both directions follow one set of rules: roles "user"/"agent" and ROLE_ names, lower-case state
// names read into TASK_STATE_ names, a data part whose value is not a JSON object travels wrapped as
// {"value": v} with the part metadata flag "data_part_compat": true (and is unwrapped on the way back),
// "blocking" is the opposite of returnImmediately, and push authentication carries a list of
// "schemes" of which the first is kept. Reading is lenient where 0.3 agents differ among themselves
// (undecodable file bytes are logged and kept as text) and strict where the result would be unusable
// (unknown event and part kinds). Readers take the Context only for their warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::compat03 {

using model::Json;
using model::OrderedJson;

// The part metadata flag of a data part whose value was wrapped under "value".
inline constexpr std::string_view kDataPartCompat = "data_part_compat";

// The service parameters as a 0.3 agent expects them: "A2A-Extensions" goes under
// "x-a2a-extensions", every other parameter unchanged.
model::ServiceParams serviceParams03(const model::ServiceParams& params);

// "ROLE_USER" -> "user", "ROLE_AGENT" -> "agent", anything else -> "".
std::string role03(const model::MessageRole& role);
// The reverse; any other value is the unspecified role.
model::MessageRole roleFrom03(std::string_view role);
// "submitted", ..., "auth-required" -> the TASK_STATE_ names; any other value is unspecified.
model::TaskState stateFrom03(std::string_view state);

// ---- the kind-tagged JSON form (0.3 JSON-RPC) --------------------------------------------------------

OrderedJson partTo03(const model::Part& part);
OrderedJson messageTo03(const model::Message& message);
// The inner push configuration {"id", "url", "token", "authentication": {"schemes", "credentials"}};
// `alwaysSchemes` writes "schemes": [scheme] even for an empty scheme (send configurations do).
OrderedJson pushConfigTo03(const model::PushConfig& config, bool alwaysSchemes = false);
// {"taskId", "pushNotificationConfig"}.
OrderedJson taskPushConfigTo03(const model::PushConfig& config);
// message/send and message/stream params.
OrderedJson sendParamsTo03(const model::SendMessageRequest& req);

Result<model::Part> partFrom03(const Context& ctx, const Json& part);
Result<model::Message> messageFrom03(const Context& ctx, const Json& message);
Result<model::Task> taskFrom03(const Context& ctx, const Json& task);
// A stream event or a send result, chosen by "kind".
Result<model::Event> eventFrom03(const Context& ctx, const Json& event);
// {"taskId", "pushNotificationConfig": {...}}.
Result<model::PushConfig> taskPushConfigFrom03(const Json& config);

// ---- the protobuf-JSON form (0.3 REST, and the 0.3 gRPC schema through its JSON mapping) --------------

OrderedJson partToProtoJson(const model::Part& part);
OrderedJson messageToProtoJson(const model::Message& message);
// {"id", "url", "token", "authentication": {"schemes", "credentials"}}.
OrderedJson pushConfigToProtoJson(const model::PushConfig& config);
// {"message", "configuration": {..., "pushNotification", ..., "blocking"}, "metadata"}.
OrderedJson sendRequestToProtoJson(const model::SendMessageRequest& req);
// "tasks/{taskId}/pushNotificationConfigs/{id}".
std::string pushConfigName(std::string_view taskId, std::string_view id);
// The body of a create: the request {"parent": "tasks/{taskId}", "configId", "config": {"name",
// "pushNotificationConfig"}}, with the members of "config" repeated at the top. Agents differ in what
// they read: some the whole request, others (following the schema's HTTP mapping, whose body is the
// config) the configuration alone; this body serves both.
OrderedJson createPushConfigToProtoJson(const model::PushConfig& config);

Result<model::Part> partFromProtoJson(const Context& ctx, const Json& part);
Result<model::Message> messageFromProtoJson(const Context& ctx, const Json& message);
Result<model::Task> taskFromProtoJson(const Context& ctx, const Json& task);
// {"message" | "task"} as the result of a send.
Result<model::SendMessageResult> sendResponseFromProtoJson(const Context& ctx, const Json& response);
// {"message" | "task" | "statusUpdate" | "artifactUpdate"}.
Result<model::Event> streamResponseFromProtoJson(const Context& ctx, const Json& response);
// {"name", "pushNotificationConfig"}; the name gives task and config id when it has exactly the form
// tasks/{taskId}/pushNotificationConfigs/{id}.
Result<model::PushConfig> taskPushConfigFromProtoJson(const Json& config);

}  // namespace kivo::protocol::compat03
