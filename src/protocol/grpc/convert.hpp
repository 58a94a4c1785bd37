// Conversions between kivo's protocol records and the messages of the 1.0 gRPC schema, with the checks
// made on what an agent sends. Internal to the gRPC transport (it brings in the generated headers).
#pragma once

#include <optional>

#include "base/errors.hpp"
#include "lf/a2a/v1/a2a.pb.h"
#include "protocol/model/card.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::grpc::detail {

namespace pb = ::lf::a2a::v1;

// ---- to the schema (what kivo sends) ----

Result<pb::Part> toProto(const model::Part& part);
Result<pb::Message> toProto(const model::Message& message);
Result<pb::TaskPushNotificationConfig> toProto(const model::PushConfig& config);
pb::Role toProtoRole(const model::MessageRole& role);
pb::TaskState toProtoState(const model::TaskState& state);
google::protobuf::Timestamp toProtoTime(const Timestamp& t);
// Metadata as a Struct; an empty map gives none.
Result<std::optional<google::protobuf::Struct>> toProtoMetadata(const model::Metadata& md);

Result<pb::SendMessageRequest> toProto(const model::SendMessageRequest& req);
pb::GetTaskRequest toProto(const model::GetTaskRequest& req);
pb::ListTasksRequest toProto(const model::ListTasksRequest& req);
Result<pb::CancelTaskRequest> toProto(const model::CancelTaskRequest& req);
pb::SubscribeToTaskRequest toProto(const model::SubscribeToTaskRequest& req);
pb::GetTaskPushNotificationConfigRequest toProto(const model::GetTaskPushConfigRequest& req);
pb::ListTaskPushNotificationConfigsRequest toProto(const model::ListTaskPushConfigRequest& req);
pb::DeleteTaskPushNotificationConfigRequest toProto(const model::DeleteTaskPushConfigRequest& req);
pb::GetExtendedAgentCardRequest toProto(const model::GetExtendedAgentCardRequest& req);

// ---- from the schema (what the agent sent), with the checks ----

Result<model::Part> fromProto(const pb::Part& part);
Result<model::Message> fromProto(const pb::Message& message);
Result<model::Artifact> fromProto(const pb::Artifact& artifact);
Result<model::TaskStatus> fromProto(const pb::TaskStatus& status);
Result<model::Task> fromProto(const pb::Task& task);
Result<model::TaskStatusUpdateEvent> fromProto(const pb::TaskStatusUpdateEvent& event);
Result<model::TaskArtifactUpdateEvent> fromProto(const pb::TaskArtifactUpdateEvent& event);
Result<model::PushConfig> fromProto(const pb::TaskPushNotificationConfig& config);
Result<model::SendMessageResult> fromProto(const pb::SendMessageResponse& response);
Result<model::ListTasksResponse> fromProto(const pb::ListTasksResponse& response);
Result<std::vector<model::PushConfig>> fromProto(const pb::ListTaskPushNotificationConfigsResponse& response);
Result<model::AgentCard> fromProto(const pb::AgentCard& card);
model::MessageRole fromProtoRole(pb::Role role);
model::TaskState fromProtoState(pb::TaskState state);
// Instants outside the range of Timestamp are clamped to its ends, as when a timestamp is read from JSON.
Timestamp fromProtoTime(const google::protobuf::Timestamp& t);
model::Metadata fromProtoMetadata(const google::protobuf::Struct& s);

// A repeated string field of the schema as a model list.
template <class In>
model::List<std::string> strings(const In& in) {
  model::List<std::string> out;
  for (const auto& s : in) out.push_back(s);
  return out;
}

}  // namespace kivo::protocol::grpc::detail
