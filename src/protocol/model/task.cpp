/*
 * Converts tasks, their parts and the events about them to and from JSON, and gives the variant
 * types one set of accessors that forward to whichever record is held. State strings are checked
 * against tables of the known states, so an unknown wire name becomes the unspecified state.
 * Records nest: a stream response encodes its event, which encodes its status or artifact in turn.
 * Decoding runs the same way through a Reader that collects the error, which is checked once
 * before the record is returned.
 */
#include "protocol/model/task.hpp"

#include <array>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "protocol/model/codec.hpp"

namespace kivo::protocol::model {

using detail::Reader;
using detail::Where;
using detail::Writer;
using detail::Overloaded;

namespace {

// Holds pointers to the header's constants, so a string is copied only for the state that matches.
// The array size must equal the number of entries: a larger size would leave null pointers at the
// end, which taskStateFromWire would dereference. A new state also belongs in kStateNames.
const std::array<const TaskState*, 8>& knownStates() {
  static const std::array<const TaskState*, 8> states = {
      &kTaskStateSubmitted, &kTaskStateWorking, &kTaskStateInputRequired, &kTaskStateAuthRequired,
      &kTaskStateCompleted, &kTaskStateFailed,  &kTaskStateCanceled,      &kTaskStateRejected};
  return states;
}

}  // namespace

// The unspecified state and the two states that wait for input or authorization give false, so
// such a task still counts as open.
bool TaskState::terminal() const {
  return *this == kTaskStateCompleted || *this == kTaskStateFailed || *this == kTaskStateCanceled ||
         *this == kTaskStateRejected;
}

// The match is exact and minds letter case: "task_state_working" gives the unspecified state.
// "TASK_STATE_UNSPECIFIED" is not in the table either, so it also comes back as the empty state,
// which is what string() wrote it from.
TaskState taskStateFromWire(std::string_view wire) {
  for (const TaskState* s : knownStates()) {
    if (s->value == wire) return *s;
  }
  return TaskState();
}

namespace {
// Pairs a state constant with its short name. The pointer lets the table be constexpr although
// TaskState holds a std::string: only the address has to be known at compile time.
struct StateName {
  const TaskState* state;
  std::string_view shortName;
};
constexpr std::array<StateName, 8> kStateNames{{
    {&kTaskStateSubmitted, "submitted"},
    {&kTaskStateWorking, "working"},
    {&kTaskStateCompleted, "completed"},
    {&kTaskStateFailed, "failed"},
    {&kTaskStateCanceled, "canceled"},
    {&kTaskStateRejected, "rejected"},
    {&kTaskStateInputRequired, "input-required"},
    {&kTaskStateAuthRequired, "auth-required"},
}};
}  // namespace

// The result for an unspecified state is "TASK_STATE_UNSPECIFIED", since no table entry has an
// empty value and string() supplies the text.
std::string shortStateName(const TaskState& state) {
  for (const auto& n : kStateNames) {
    if (n.state->value == state.value) return std::string(n.shortName);
  }
  return state.string();
}

std::optional<TaskState> taskStateFromName(std::string_view name) {
  std::string lower = toLower(name);
  for (const auto& n : kStateNames) {
    // The wire name is compared with the text as given and the short name with the lowered copy.
    // So "Input-Required" is found, while "task_state_working" is not.
    if (name == n.state->value || lower == n.shortName) return *n.state;
  }
  return std::nullopt;
}

// ---- events -----------------------------------------------------------------------------------------

TaskInfo taskInfo(const Event& event) {
  // The generic lambda is compiled for each alternative, so a kind added to the variant must offer
  // taskInfo() or the build fails.
  return std::visit([](const auto& e) { return e.taskInfo(); }, event);
}

TaskInfo taskInfo(const SendMessageResult& result) {
  return std::visit([](const auto& e) { return e.taskInfo(); }, result);
}

const Metadata& meta(const Event& event) {
  // The explicit return type matters: without it the lambda would return a copy, and the caller
  // would get a reference to a destroyed temporary. The reference returned points into the event
  // and lives no longer than it does.
  return std::visit([](const auto& e) -> const Metadata& { return e.meta(); }, event);
}

const Metadata& meta(const SendMessageResult& result) {
  return std::visit([](const auto& e) -> const Metadata& { return e.meta(); }, result);
}

void setMeta(Event& event, const std::string& key, Json value) {
  // The visitor runs once, for the record held, so value is moved from a single time although the
  // lambda captures it by reference.
  std::visit([&](auto& e) { e.setMeta(key, std::move(value)); }, event);
}

void setMeta(SendMessageResult& result, const std::string& key, Json value) {
  std::visit([&](auto& e) { e.setMeta(key, std::move(value)); }, result);
}

std::string_view typeName(const Event& event) {
  // There is one lambda per kind and no catch-all, so a new alternative stops the build here until
  // it is given a name.
  return std::visit(
      Overloaded{[](const Message&) { return std::string_view("Message"); },
                 [](const Task&) { return std::string_view("Task"); },
                 [](const TaskStatusUpdateEvent&) { return std::string_view("TaskStatusUpdateEvent"); },
                 [](const TaskArtifactUpdateEvent&) { return std::string_view("TaskArtifactUpdateEvent"); }},
      event);
}

std::string_view typeName(const SendMessageResult& result) {
  return std::holds_alternative<Task>(result) ? "Task" : "Message";
}

// Goes by type, not by index: Task comes first in SendMessageResult but second in Event. The
// result is taken by value so that its record can be moved into the event.
Event toEvent(SendMessageResult result) {
  if (auto* t = std::get_if<Task>(&result)) return Event(std::move(*t));
  return Event(std::move(std::get<Message>(result)));
}

TaskStatusUpdateEvent newStatusUpdateEvent(const TaskInfo& source, TaskState state,
                                           std::optional<Message> message) {
  TaskStatusUpdateEvent e;
  e.taskId = source.taskId;
  e.contextId = source.contextId;
  e.status.state = std::move(state);
  e.status.message = std::move(message);
  // The wire form carries milliseconds, so finer digits would be lost on writing and a decoded
  // event would no longer equal the one sent. Flooring drops them: 12.3459 s becomes 12.345 s.
  e.status.timestamp = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return e;
}

TaskArtifactUpdateEvent newArtifactEvent(const TaskInfo& source, List<Part> parts) {
  TaskArtifactUpdateEvent e;
  e.taskId = source.taskId;
  e.contextId = source.contextId;
  // To send more parts later, the caller must keep this identifier and pass it to
  // newArtifactUpdateEvent; a second call here starts a separate artifact.
  e.artifact.artifactId = newId();
  e.artifact.parts = std::move(parts);
  return e;
}

TaskArtifactUpdateEvent newArtifactUpdateEvent(const TaskInfo& source, std::string artifactId,
                                               List<Part> parts) {
  TaskArtifactUpdateEvent e;
  e.taskId = source.taskId;
  e.contextId = source.contextId;
  // Marks the parts as an addition to the artifact named by artifactId. lastChunk stays false, so
  // the caller sets it on the final chunk.
  e.append = true;
  e.artifact.artifactId = std::move(artifactId);
  e.artifact.parts = std::move(parts);
  return e;
}

// ---- JSON -------------------------------------------------------------------------------------------

OrderedJson toJson(const TaskState& state) {
  return state.string();
}

template <>
Result<TaskState> fromJson<TaskState>(const Json& j) {
  std::string s;
  // An error comes only from a value that cannot be decoded as a string; a string naming no known
  // state is accepted and becomes unspecified.
  if (Error e = detail::decode(j, s, Where{"TaskState", {}})) return e;
  return taskStateFromWire(s);
}

OrderedJson toJson(const Artifact& a) {
  // put and opt follow the header: fields marked "opt" there use opt, the others use put. Keep
  // both places in step when a field changes.
  return Writer()
      .put("artifactId", a.artifactId)
      .opt("description", a.description)
      .opt("extensions", a.extensions)
      .opt("metadata", a.metadata)
      .opt("name", a.name)
      .put("parts", a.parts)
      .done();
}

template <>
Result<Artifact> fromJson<Artifact>(const Json& j) {
  Artifact a;
  Reader r(j, "Artifact");
  r.field("artifactId", a.artifactId)
      .field("description", a.description)
      .field("extensions", a.extensions)
      .field("metadata", a.metadata)
      .field("name", a.name)
      .field("parts", a.parts);
  // The chained reads need no check of their own, because the Reader keeps the error until here.
  // On failure the partly filled record is dropped.
  if (r.error()) return r.error();
  return a;
}

OrderedJson toJson(const TaskStatus& s) {
  return Writer().opt("message", s.message).put("state", s.state).opt("timestamp", s.timestamp).done();
}

template <>
Result<TaskStatus> fromJson<TaskStatus>(const Json& j) {
  TaskStatus s;
  Reader r(j, "TaskStatus");
  r.field("message", s.message).field("state", s.state).field("timestamp", s.timestamp);
  if (r.error()) return r.error();
  return s;
}

OrderedJson toJson(const Task& t) {
  return Writer()
      .put("id", t.id)
      .opt("artifacts", t.artifacts)
      .put("contextId", t.contextId)
      .opt("history", t.history)
      .opt("metadata", t.metadata)
      .put("status", t.status)
      .done();
}

template <>
Result<Task> fromJson<Task>(const Json& j) {
  Task t;
  Reader r(j, "Task");
  r.field("id", t.id)
      .field("artifacts", t.artifacts)
      .field("contextId", t.contextId)
      .field("history", t.history)
      .field("metadata", t.metadata)
      .field("status", t.status);
  if (r.error()) return r.error();
  return t;
}

OrderedJson toJson(const TaskStatusUpdateEvent& e) {
  return Writer()
      .put("contextId", e.contextId)
      .put("status", e.status)
      .put("taskId", e.taskId)
      .opt("metadata", e.metadata)
      .done();
}

template <>
Result<TaskStatusUpdateEvent> fromJson<TaskStatusUpdateEvent>(const Json& j) {
  TaskStatusUpdateEvent e;
  Reader r(j, "TaskStatusUpdateEvent");
  r.field("contextId", e.contextId)
      .field("status", e.status)
      .field("taskId", e.taskId)
      .field("metadata", e.metadata);
  if (r.error()) return r.error();
  return e;
}

// append and lastChunk are optional on the wire, and both start as false in the record that the
// decoder fills.
OrderedJson toJson(const TaskArtifactUpdateEvent& e) {
  return Writer()
      .opt("append", e.append)
      .put("artifact", e.artifact)
      .put("contextId", e.contextId)
      .opt("lastChunk", e.lastChunk)
      .put("taskId", e.taskId)
      .opt("metadata", e.metadata)
      .done();
}

template <>
Result<TaskArtifactUpdateEvent> fromJson<TaskArtifactUpdateEvent>(const Json& j) {
  TaskArtifactUpdateEvent e;
  Reader r(j, "TaskArtifactUpdateEvent");
  r.field("append", e.append)
      .field("artifact", e.artifact)
      .field("contextId", e.contextId)
      .field("lastChunk", e.lastChunk)
      .field("taskId", e.taskId)
      .field("metadata", e.metadata);
  if (r.error()) return r.error();
  return e;
}

OrderedJson toJson(const Event& event) {
  // The output does not say which kind was encoded. A reader that must tell kinds apart needs the
  // StreamResponse form, which adds a key for it.
  return std::visit([](const auto& e) { return toJson(e); }, event);
}

OrderedJson toJson(const SendMessageResult& result) {
  return std::visit([](const auto& e) { return toJson(e); }, result);
}

OrderedJson toJson(const StreamResponse& response) {
  // These keys must match the ones read in fromJson below, or a stream item would not survive a
  // round trip. The lambdas share the return type const char*, as std::visit requires.
  const char* key =
      std::visit(Overloaded{[](const Message&) { return "message"; }, [](const Task&) { return "task"; },
                            [](const TaskStatusUpdateEvent&) { return "statusUpdate"; },
                            [](const TaskArtifactUpdateEvent&) { return "artifactUpdate"; }},
                 response.event);
  OrderedJson o = OrderedJson::object();
  o[key] = toJson(response.event);
  return o;
}

template <>
Result<StreamResponse> fromJson<StreamResponse>(const Json& j) {
  Reader r(j, "StreamResponse");
  // One optional per kind lets the code count how many were present instead of taking the first
  // one found.
  std::optional<Message> message;
  std::optional<Task> task;
  std::optional<TaskStatusUpdateEvent> status;
  std::optional<TaskArtifactUpdateEvent> artifact;
  r.field("message", message)
      .field("task", task)
      .field("statusUpdate", status)
      .field("artifactUpdate", artifact);
  // Checked before counting, so a known key with a malformed body reports its decoding error and
  // not an unknown event type.
  if (r.error()) return wrap(r.error(), "failed to unmarshal event");
  int count =
      int(message.has_value()) + int(task.has_value()) + int(status.has_value()) + int(artifact.has_value());
  // An item with both "task" and "message" gives a count of 2 and is refused, since choosing
  // either would silently lose the other.
  if (count > 1) return errorf("expected exactly one event type, got {}", count);
  // The text lists the keys that were found, while the sentinel stays attached as the cause so
  // that callers can test for this case.
  if (count == 0)
    return withCause(fmt::format("{}: {}", kUnknownEventType.message(), detail::keyList(j)),
                     kUnknownEventType);
  if (message) return StreamResponse{Event(std::move(*message))};
  if (task) return StreamResponse{Event(std::move(*task))};
  if (status) return StreamResponse{Event(std::move(*status))};
  // The count is exactly 1 here, so once the other three are empty the artifact must hold a value
  // and can be dereferenced.
  return StreamResponse{Event(std::move(*artifact))};
}

}  // namespace kivo::protocol::model
