// Tasks, their status and artifacts, and the events an agent sends about them.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/time.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/message.hpp"

namespace kivo::protocol::model {

// The state of a task. Holds the wire name; empty means unspecified. Reading any string that is not
// one of the eight states gives empty, without an error.
struct TaskState {
  std::string value;

  TaskState() = default;
  explicit TaskState(std::string wire) : value(std::move(wire)) {}

  bool empty() const { return value.empty(); }
  // True for completed, failed, canceled and rejected.
  bool terminal() const;
  // The wire name; "TASK_STATE_UNSPECIFIED" when empty.
  std::string string() const { return value.empty() ? "TASK_STATE_UNSPECIFIED" : value; }
  friend bool operator==(const TaskState&, const TaskState&) = default;
};

inline const TaskState kTaskStateSubmitted{"TASK_STATE_SUBMITTED"};
inline const TaskState kTaskStateWorking{"TASK_STATE_WORKING"};
inline const TaskState kTaskStateInputRequired{"TASK_STATE_INPUT_REQUIRED"};
inline const TaskState kTaskStateAuthRequired{"TASK_STATE_AUTH_REQUIRED"};
inline const TaskState kTaskStateCompleted{"TASK_STATE_COMPLETED"};
inline const TaskState kTaskStateFailed{"TASK_STATE_FAILED"};
inline const TaskState kTaskStateCanceled{"TASK_STATE_CANCELED"};
inline const TaskState kTaskStateRejected{"TASK_STATE_REJECTED"};

// The state named by a wire string, or the unspecified state when the string names none.
TaskState taskStateFromWire(std::string_view wire);

// The short name people read and type for a known state: "submitted", "working", "completed",
// "failed", "canceled", "rejected", "input-required", "auth-required". Other states give their wire
// name.
std::string shortStateName(const TaskState& state);
// The known state named by its exact wire name or by its short name in any letter case; none otherwise.
std::optional<TaskState> taskStateFromName(std::string_view name);

struct Artifact {
  std::string artifactId;
  std::string description;       // opt
  List<std::string> extensions;  // opt
  Metadata metadata;             // opt
  std::string name;              // opt
  List<Part> parts;

  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct TaskStatus {
  std::optional<Message> message;  // opt
  TaskState state;
  std::optional<Timestamp> timestamp;  // opt; written in UTC with milliseconds

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

struct Task {
  std::string id;
  List<Artifact> artifacts;  // opt
  std::string contextId;
  List<Message> history;  // opt
  Metadata metadata;      // opt
  TaskStatus status;

  TaskInfo taskInfo() const { return {id, contextId}; }
  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const Task&, const Task&) = default;
};

struct TaskStatusUpdateEvent {
  std::string contextId;
  TaskStatus status;
  std::string taskId;
  Metadata metadata;  // opt

  TaskInfo taskInfo() const { return {taskId, contextId}; }
  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const TaskStatusUpdateEvent&, const TaskStatusUpdateEvent&) = default;
};

struct TaskArtifactUpdateEvent {
  bool append = false;  // opt; the parts extend an artifact already sent
  Artifact artifact;
  std::string contextId;
  bool lastChunk = false;  // opt; no further chunk of this artifact follows
  std::string taskId;
  Metadata metadata;  // opt

  TaskInfo taskInfo() const { return {taskId, contextId}; }
  const Metadata& meta() const { return metadata; }
  void setMeta(const std::string& key, Json value) { metadata[key] = std::move(value); }
  friend bool operator==(const TaskArtifactUpdateEvent&, const TaskArtifactUpdateEvent&) = default;
};

// One event of a stream (or the result of a call): a message, a task, or one of the two updates.
using Event = std::variant<Message, Task, TaskStatusUpdateEvent, TaskArtifactUpdateEvent>;
// The result of sending a message: a task or a message.
using SendMessageResult = std::variant<Task, Message>;

TaskInfo taskInfo(const Event& event);
TaskInfo taskInfo(const SendMessageResult& result);
const Metadata& meta(const Event& event);
const Metadata& meta(const SendMessageResult& result);
void setMeta(Event& event, const std::string& key, Json value);
void setMeta(SendMessageResult& result, const std::string& key, Json value);
// The record name of the event's kind ("Message", "Task", "TaskStatusUpdateEvent",
// "TaskArtifactUpdateEvent"), for messages that name a kind.
std::string_view typeName(const Event& event);
std::string_view typeName(const SendMessageResult& result);
Event toEvent(SendMessageResult result);

// A stream item on the wire: exactly one event under "message", "task", "statusUpdate" or
// "artifactUpdate".
struct StreamResponse {
  Event event;

  TaskInfo taskInfo() const { return model::taskInfo(event); }
  const Metadata& meta() const { return model::meta(event); }
  void setMeta(const std::string& key, Json value) { model::setMeta(event, key, std::move(value)); }
  friend bool operator==(const StreamResponse&, const StreamResponse&) = default;
};

// The sentinel wrapped by the error for a stream response with none of the four event keys.
inline const Error kUnknownEventType = sentinel("unknown event type");

// Anything that answers TaskInfo: a TaskInfo, a message, a task, an update event, a stream response.
template <class S>
concept TaskInfoSource = requires(const S& s) {
  { s.taskInfo() } -> std::convertible_to<TaskInfo>;
};

// A status update for the source's task with the given state and message, stamped with the current
// time truncated to whole milliseconds.
TaskStatusUpdateEvent newStatusUpdateEvent(const TaskInfo& source, TaskState state,
                                           std::optional<Message> message = std::nullopt);
// An artifact update (append false) carrying a new artifact with a fresh identifier.
TaskArtifactUpdateEvent newArtifactEvent(const TaskInfo& source, List<Part> parts);
// An artifact update with append true for an artifact already sent.
TaskArtifactUpdateEvent newArtifactUpdateEvent(const TaskInfo& source, std::string artifactId,
                                               List<Part> parts);

template <TaskInfoSource S>
requires(!std::same_as<S, TaskInfo>) TaskStatusUpdateEvent
    newStatusUpdateEvent(const S& source, TaskState state, std::optional<Message> message = std::nullopt) {
  return newStatusUpdateEvent(source.taskInfo(), std::move(state), std::move(message));
}
template <TaskInfoSource S>
requires(!std::same_as<S, TaskInfo>) TaskArtifactUpdateEvent
    newArtifactEvent(const S& source, List<Part> parts) {
  return newArtifactEvent(source.taskInfo(), std::move(parts));
}
template <TaskInfoSource S>
requires(!std::same_as<S, TaskInfo>) TaskArtifactUpdateEvent
    newArtifactUpdateEvent(const S& source, std::string artifactId, List<Part> parts) {
  return newArtifactUpdateEvent(source.taskInfo(), std::move(artifactId), std::move(parts));
}

OrderedJson toJson(const TaskState& state);
OrderedJson toJson(const Artifact& artifact);
OrderedJson toJson(const TaskStatus& status);
OrderedJson toJson(const Task& task);
OrderedJson toJson(const TaskStatusUpdateEvent& event);
OrderedJson toJson(const TaskArtifactUpdateEvent& event);
// The JSON form of the event's own record (not wrapped).
OrderedJson toJson(const Event& event);
OrderedJson toJson(const SendMessageResult& result);
OrderedJson toJson(const StreamResponse& response);

template <>
Result<TaskState> fromJson<TaskState>(const Json& j);
template <>
Result<Artifact> fromJson<Artifact>(const Json& j);
template <>
Result<TaskStatus> fromJson<TaskStatus>(const Json& j);
template <>
Result<Task> fromJson<Task>(const Json& j);
template <>
Result<TaskStatusUpdateEvent> fromJson<TaskStatusUpdateEvent>(const Json& j);
template <>
Result<TaskArtifactUpdateEvent> fromJson<TaskArtifactUpdateEvent>(const Json& j);
template <>
Result<StreamResponse> fromJson<StreamResponse>(const Json& j);

}  // namespace kivo::protocol::model
