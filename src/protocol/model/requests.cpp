/*
 * Converts the request and response records of the task, push configuration and agent card calls
 * to and from JSON. Each record has a toJson that lists its members through Writer and a fromJson
 * that lists them again through Reader. The reading side shares readRecord, which creates the
 * record, runs the field list and tests for errors, so each fromJson supplies only a name and a
 * lambda.
 */
#include "protocol/model/requests.hpp"

#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

using detail::Reader;
using detail::Writer;

namespace {

// Reads a record whose fields are listed once for reading: read(reader, record) names every field.
template <class T, class F>
Result<T> readRecord(const Json& j, std::string_view name, F&& fields) {
  T v;
  // The name appears in error messages: an array given for SendMessageConfig yields "json: cannot
  // unmarshal array into SendMessageConfig". A JSON null passes the constructor without an error.
  Reader r(j, name);
  // The lambda runs here, before v is returned, so the references it receives are valid for the
  // whole call. It returns nothing; failures are left in the reader.
  fields(r, v);
  // The only error test for these records. On failure v is dropped, so callers never see a
  // half-read request.
  if (r.error()) return r.error();
  return v;
}

}  // namespace

// All four members are optional and go through opt, the call used for members that may be left
// out.
OrderedJson toJson(const SendMessageConfig& v) {
  return Writer()
      .opt("acceptedOutputModes", v.acceptedOutputModes)
      .opt("returnImmediately", v.returnImmediately)
      .opt("historyLength", v.historyLength)
      .opt("taskPushNotificationConfig", v.taskPushNotificationConfig)
      .done();
}

template <>
Result<SendMessageConfig> fromJson<SendMessageConfig>(const Json& j) {
  // The names must match those in toJson exactly. Unknown keys are ignored, so a name changed on
  // one side only would lose the value without an error.
  return readRecord<SendMessageConfig>(j, "SendMessageConfig", [](Reader& r, SendMessageConfig& v) {
    r.field("acceptedOutputModes", v.acceptedOutputModes)
        .field("returnImmediately", v.returnImmediately)
        .field("historyLength", v.historyLength)
        .field("taskPushNotificationConfig", v.taskPushNotificationConfig);
  });
}

OrderedJson toJson(const SendMessageRequest& v) {
  // Only message goes through put; the tenant, configuration and metadata are optional.
  return Writer()
      .opt("tenant", v.tenant)
      .opt("configuration", v.configuration)
      .put("message", v.message)
      .opt("metadata", v.metadata)
      .done();
}

template <>
Result<SendMessageRequest> fromJson<SendMessageRequest>(const Json& j) {
  return readRecord<SendMessageRequest>(j, "SendMessageRequest", [](Reader& r, SendMessageRequest& v) {
    r.field("tenant", v.tenant)
        .field("configuration", v.configuration)
        .field("message", v.message)
        .field("metadata", v.metadata);
  });
}

OrderedJson toJson(const GetTaskRequest& v) {
  // The id is the one required member, because it selects the task.
  return Writer().opt("tenant", v.tenant).put("id", v.id).opt("historyLength", v.historyLength).done();
}

template <>
Result<GetTaskRequest> fromJson<GetTaskRequest>(const Json& j) {
  return readRecord<GetTaskRequest>(j, "GetTaskRequest", [](Reader& r, GetTaskRequest& v) {
    r.field("tenant", v.tenant).field("id", v.id).field("historyLength", v.historyLength);
  });
}

// Every member goes through opt, so no single filter or paging value is required.
OrderedJson toJson(const ListTasksRequest& v) {
  return Writer()
      .opt("tenant", v.tenant)
      .opt("contextId", v.contextId)
      .opt("status", v.status)
      .opt("pageSize", v.pageSize)
      .opt("pageToken", v.pageToken)
      .opt("historyLength", v.historyLength)
      .opt("statusTimestampAfter", v.statusTimestampAfter)
      .opt("includeArtifacts", v.includeArtifacts)
      .done();
}

template <>
Result<ListTasksRequest> fromJson<ListTasksRequest>(const Json& j) {
  // Lists the same eight members as the writer; a new filter has to be added in both places.
  return readRecord<ListTasksRequest>(j, "ListTasksRequest", [](Reader& r, ListTasksRequest& v) {
    r.field("tenant", v.tenant)
        .field("contextId", v.contextId)
        .field("status", v.status)
        .field("pageSize", v.pageSize)
        .field("pageToken", v.pageToken)
        .field("historyLength", v.historyLength)
        .field("statusTimestampAfter", v.statusTimestampAfter)
        .field("includeArtifacts", v.includeArtifacts);
  });
}

OrderedJson toJson(const ListTasksResponse& v) {
  // All four members use put, nextPageToken included, whereas ListTaskPushConfigResponse treats
  // its token as optional.
  return Writer()
      .put("tasks", v.tasks)
      .put("totalSize", v.totalSize)
      .put("pageSize", v.pageSize)
      .put("nextPageToken", v.nextPageToken)
      .done();
}

template <>
Result<ListTasksResponse> fromJson<ListTasksResponse>(const Json& j) {
  return readRecord<ListTasksResponse>(j, "ListTasksResponse", [](Reader& r, ListTasksResponse& v) {
    r.field("tasks", v.tasks)
        .field("totalSize", v.totalSize)
        .field("pageSize", v.pageSize)
        .field("nextPageToken", v.nextPageToken);
  });
}

OrderedJson toJson(const CancelTaskRequest& v) {
  // Metadata is optional here, as in SendMessageRequest, while the id is required.
  return Writer().opt("tenant", v.tenant).put("id", v.id).opt("metadata", v.metadata).done();
}

template <>
Result<CancelTaskRequest> fromJson<CancelTaskRequest>(const Json& j) {
  return readRecord<CancelTaskRequest>(j, "CancelTaskRequest", [](Reader& r, CancelTaskRequest& v) {
    r.field("tenant", v.tenant).field("id", v.id).field("metadata", v.metadata);
  });
}

OrderedJson toJson(const SubscribeToTaskRequest& v) {
  // Unlike GetTaskRequest, this carries no historyLength.
  return Writer().opt("tenant", v.tenant).put("id", v.id).done();
}

template <>
Result<SubscribeToTaskRequest> fromJson<SubscribeToTaskRequest>(const Json& j) {
  return readRecord<SubscribeToTaskRequest>(
      j, "SubscribeToTaskRequest",
      [](Reader& r, SubscribeToTaskRequest& v) { r.field("tenant", v.tenant).field("id", v.id); });
}

OrderedJson toJson(const GetTaskPushConfigRequest& v) {
  // Both ids use put: a lookup has to name the task and the configuration. PushConfig itself
  // writes its id with opt.
  return Writer().opt("tenant", v.tenant).put("taskId", v.taskId).put("id", v.id).done();
}

template <>
Result<GetTaskPushConfigRequest> fromJson<GetTaskPushConfigRequest>(const Json& j) {
  return readRecord<GetTaskPushConfigRequest>(
      j, "GetTaskPushConfigRequest", [](Reader& r, GetTaskPushConfigRequest& v) {
        r.field("tenant", v.tenant).field("taskId", v.taskId).field("id", v.id);
      });
}

OrderedJson toJson(const ListTaskPushConfigRequest& v) {
  // Only the task is required; the page size and token are optional, as in ListTasksRequest.
  return Writer()
      .opt("tenant", v.tenant)
      .put("taskId", v.taskId)
      .opt("pageSize", v.pageSize)
      .opt("pageToken", v.pageToken)
      .done();
}

template <>
Result<ListTaskPushConfigRequest> fromJson<ListTaskPushConfigRequest>(const Json& j) {
  return readRecord<ListTaskPushConfigRequest>(j, "ListTaskPushConfigRequest",
                                               [](Reader& r, ListTaskPushConfigRequest& v) {
                                                 r.field("tenant", v.tenant)
                                                     .field("taskId", v.taskId)
                                                     .field("pageSize", v.pageSize)
                                                     .field("pageToken", v.pageToken);
                                               });
}

OrderedJson toJson(const ListTaskPushConfigResponse& v) {
  // The list is written with put and the token with opt, so the two list responses differ in how
  // they write the token.
  return Writer().put("configs", v.configs).opt("nextPageToken", v.nextPageToken).done();
}

template <>
Result<ListTaskPushConfigResponse> fromJson<ListTaskPushConfigResponse>(const Json& j) {
  return readRecord<ListTaskPushConfigResponse>(
      j, "ListTaskPushConfigResponse", [](Reader& r, ListTaskPushConfigResponse& v) {
        r.field("configs", v.configs).field("nextPageToken", v.nextPageToken);
      });
}

OrderedJson toJson(const DeleteTaskPushConfigRequest& v) {
  // Has the same members as GetTaskPushConfigRequest, but as a separate record its read errors
  // carry its own name.
  return Writer().opt("tenant", v.tenant).put("taskId", v.taskId).put("id", v.id).done();
}

template <>
Result<DeleteTaskPushConfigRequest> fromJson<DeleteTaskPushConfigRequest>(const Json& j) {
  return readRecord<DeleteTaskPushConfigRequest>(
      j, "DeleteTaskPushConfigRequest", [](Reader& r, DeleteTaskPushConfigRequest& v) {
        r.field("tenant", v.tenant).field("taskId", v.taskId).field("id", v.id);
      });
}

OrderedJson toJson(const GetExtendedAgentCardRequest& v) {
  // The tenant is the only member, and it is optional.
  return Writer().opt("tenant", v.tenant).done();
}

template <>
Result<GetExtendedAgentCardRequest> fromJson<GetExtendedAgentCardRequest>(const Json& j) {
  // Uses readRecord even for one field, so a value that is neither an object nor null is still
  // refused under this record's name.
  return readRecord<GetExtendedAgentCardRequest>(
      j, "GetExtendedAgentCardRequest",
      [](Reader& r, GetExtendedAgentCardRequest& v) { r.field("tenant", v.tenant); });
}

}  // namespace kivo::protocol::model
