// The argument and result records of the client operations. Creating a push configuration takes a
// PushConfig itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/task.hpp"

namespace kivo::protocol::model {

// The "opt" marks in this header name the fields that may be missing from a record; the unmarked
// fields are the ones it needs.
struct SendMessageConfig {
  List<std::string> acceptedOutputModes;                 // opt
  bool returnImmediately = false;                        // opt; answer before the task finishes
  // Optional because 0 is a meaningful length: a plain number could not tell a caller who asked
  // for 0 from one who gave nothing.
  std::optional<int64_t> historyLength;                  // opt; written when present, 0 included
  std::optional<PushConfig> taskPushNotificationConfig;  // opt

  // The defaulted comparison covers each member in declaration order, so a new field takes part
  // without an edit here, provided its own type has ==.
  friend bool operator==(const SendMessageConfig&, const SendMessageConfig&) = default;
};

// A request without a configuration and one holding a default SendMessageConfig do not compare
// equal, because an empty optional differs from one with a value.
struct SendMessageRequest {
  std::string tenant;                              // opt
  std::optional<SendMessageConfig> configuration;  // opt
  Message message;
  Metadata metadata;  // opt

  // The reference points into this record, so it must not outlive it.
  const Metadata& meta() const { return metadata; }
  // The subscript adds a missing key and overwrites a present one, so the last value set for a key
  // wins.
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const SendMessageRequest&, const SendMessageRequest&) = default;
};

// Here the task is named by id; the push configuration requests name it by taskId and use id for
// the configuration.
struct GetTaskRequest {
  std::string tenant;  // opt
  std::string id;
  std::optional<int64_t> historyLength;  // opt

  friend bool operator==(const GetTaskRequest&, const GetTaskRequest&) = default;
};

// Every field is left out when empty.
struct ListTasksRequest {
  std::string tenant;
  std::string contextId;
  TaskState status;
  // Since 0 counts as empty, a request cannot ask for a page of zero tasks; 0 means that no size
  // was given.
  int64_t pageSize = 0;
  std::string pageToken;
  // Unlike pageSize, this keeps "not given" and 0 apart.
  std::optional<int64_t> historyLength;
  std::optional<Timestamp> statusTimestampAfter;
  bool includeArtifacts = false;

  friend bool operator==(const ListTasksRequest&, const ListTasksRequest&) = default;
};

// Every field is always written.
struct ListTasksResponse {
  List<Task> tasks;
  int64_t totalSize = 0;
  int64_t pageSize = 0;
  // Written even when empty, unlike the token of ListTaskPushConfigResponse, which is optional.
  std::string nextPageToken;

  friend bool operator==(const ListTasksResponse&, const ListTasksResponse&) = default;
};

struct CancelTaskRequest {
  std::string tenant;  // opt
  std::string id;
  Metadata metadata;  // opt

  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const CancelTaskRequest&, const CancelTaskRequest&) = default;
};

struct SubscribeToTaskRequest {
  std::string tenant;  // opt
  std::string id;

  friend bool operator==(const SubscribeToTaskRequest&, const SubscribeToTaskRequest&) = default;
};

// Both identifiers are needed: taskId picks the task and id picks one configuration of that task.
struct GetTaskPushConfigRequest {
  std::string tenant;  // opt
  std::string taskId;
  std::string id;

  friend bool operator==(const GetTaskPushConfigRequest&, const GetTaskPushConfigRequest&) = default;
};

struct ListTaskPushConfigRequest {
  std::string tenant;  // opt
  std::string taskId;
  int64_t pageSize = 0;   // opt
  std::string pageToken;  // opt

  friend bool operator==(const ListTaskPushConfigRequest&, const ListTaskPushConfigRequest&) = default;
};

// Has no counts, unlike ListTasksResponse, so the token is the only paging information a caller
// gets.
struct ListTaskPushConfigResponse {
  List<PushConfig> configs;
  std::string nextPageToken;  // opt

  friend bool operator==(const ListTaskPushConfigResponse&, const ListTaskPushConfigResponse&) = default;
};

struct DeleteTaskPushConfigRequest {
  std::string tenant;  // opt
  std::string taskId;
  std::string id;

  friend bool operator==(const DeleteTaskPushConfigRequest&, const DeleteTaskPushConfigRequest&) = default;
};

struct GetExtendedAgentCardRequest {
  std::string tenant;  // opt

  friend bool operator==(const GetExtendedAgentCardRequest&, const GetExtendedAgentCardRequest&) = default;
};

// The overload is picked by the argument's static type. A new record needs its toJson declared
// here together with the matching fromJson below.
OrderedJson toJson(const SendMessageConfig& v);
OrderedJson toJson(const SendMessageRequest& v);
OrderedJson toJson(const GetTaskRequest& v);
OrderedJson toJson(const ListTasksRequest& v);
OrderedJson toJson(const ListTasksResponse& v);
OrderedJson toJson(const CancelTaskRequest& v);
OrderedJson toJson(const SubscribeToTaskRequest& v);
OrderedJson toJson(const GetTaskPushConfigRequest& v);
OrderedJson toJson(const ListTaskPushConfigRequest& v);
OrderedJson toJson(const ListTaskPushConfigResponse& v);
OrderedJson toJson(const DeleteTaskPushConfigRequest& v);
OrderedJson toJson(const GetExtendedAgentCardRequest& v);

// The target type is named explicitly because C++ cannot choose an overload by return type. Each
// specialization must be declared before its first use, or the compiler would instantiate the
// primary template instead and the program would be ill-formed.
template <>
Result<SendMessageConfig> fromJson<SendMessageConfig>(const Json& j);
template <>
Result<SendMessageRequest> fromJson<SendMessageRequest>(const Json& j);
template <>
Result<GetTaskRequest> fromJson<GetTaskRequest>(const Json& j);
template <>
Result<ListTasksRequest> fromJson<ListTasksRequest>(const Json& j);
template <>
Result<ListTasksResponse> fromJson<ListTasksResponse>(const Json& j);
template <>
Result<CancelTaskRequest> fromJson<CancelTaskRequest>(const Json& j);
template <>
Result<SubscribeToTaskRequest> fromJson<SubscribeToTaskRequest>(const Json& j);
template <>
Result<GetTaskPushConfigRequest> fromJson<GetTaskPushConfigRequest>(const Json& j);
template <>
Result<ListTaskPushConfigRequest> fromJson<ListTaskPushConfigRequest>(const Json& j);
template <>
Result<ListTaskPushConfigResponse> fromJson<ListTaskPushConfigResponse>(const Json& j);
template <>
Result<DeleteTaskPushConfigRequest> fromJson<DeleteTaskPushConfigRequest>(const Json& j);
template <>
Result<GetExtendedAgentCardRequest> fromJson<GetExtendedAgentCardRequest>(const Json& j);

}  // namespace kivo::protocol::model
