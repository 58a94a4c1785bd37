/*
 * Compares two snapshots of a task and produces the update events between them. Each current
 * artifact is matched by artifactId with its earlier form, then sent whole, sent as an append of
 * its new parts, or skipped. Task status and metadata are compared last and share a single status
 * event.
 */
#include "protocol/model/recover.hpp"

#include <algorithm>

namespace kivo::protocol::model {

namespace {

// The keys of `current` whose value is absent from `previous` or differs from it.
Metadata metadataDiff(const Metadata& previous, const Metadata& current) {
  Metadata diff;
  // From {a: 1, b: 2} to {a: 1, b: 3, c: 4} the result is {b: 3, c: 4}. Only current keys are
  // visited; for artifacts, sameShell detects a dropped key.
  for (const auto& [key, value] : current) {
    auto it = previous.find(key);
    if (it == previous.end() || it->second != value) diff.emplace(key, value);
  }
  return diff;
}

enum class PartsChange { kNone, kAppend, kReplace };

// An append when the previous parts are an unchanged prefix of more current parts; no change when the
// parts are equal; a replacement otherwise.
PartsChange partsChange(const List<Part>& previous, const List<Part>& current) {
  // The size test must come first, since std::equal would otherwise read past the end of current.
  // From [A, B], [A, B, C] is an append, while [A] and [A, X, C] are replacements.
  if (current.size() < previous.size() || !std::equal(previous.begin(), previous.end(), current.begin())) {
    return PartsChange::kReplace;
  }
  return current.size() == previous.size() ? PartsChange::kNone : PartsChange::kAppend;
}

// Same name, description and extensions, and no metadata key of the previous artifact dropped.
bool sameShell(const Artifact& previous, const Artifact& current) {
  if (previous.name != current.name || previous.description != current.description) return false;
  if (!std::ranges::equal(previous.extensions, current.extensions)) return false;
  return std::ranges::all_of(previous.metadata,
                             [&](const auto& kv) { return current.metadata.count(kv.first) > 0; });
}

TaskArtifactUpdateEvent artifactEvent(const Task& task, Artifact artifact, bool append) {
  TaskArtifactUpdateEvent e;
  e.append = append;
  e.artifact = std::move(artifact);
  e.contextId = task.contextId;
  e.taskId = task.id;
  return e;
}

bool statusChanged(const TaskStatus& previous, const TaskStatus& current) {
  if (previous.state != current.state) return true;
  if (previous.message.has_value() != current.message.has_value()) return true;
  // Messages are compared by id alone, so new content under the same id does not count as a
  // change.
  if (previous.message && previous.message->messageId != current.message->messageId) return true;
  if (previous.timestamp.has_value() != current.timestamp.has_value()) return true;
  // Both timestamps are set or both unset by now, so testing one guards both dereferences.
  return previous.timestamp && *previous.timestamp != *current.timestamp;
}

}  // namespace

std::vector<Event> recover(const Task& previous, const Task& current) {
  std::vector<Event> events;
  for (const Artifact& artifact : current.artifacts) {
    auto prev = std::find_if(previous.artifacts.begin(), previous.artifacts.end(),
                             [&](const Artifact& a) { return a.artifactId == artifact.artifactId; });
    if (prev == previous.artifacts.end()) {
      events.emplace_back(artifactEvent(current, artifact, false));
      continue;
    }
    Metadata diff = metadataDiff(prev->metadata, artifact.metadata);
    PartsChange change = partsChange(prev->parts, artifact.parts);
    bool shell = sameShell(*prev, artifact);
    if (change == PartsChange::kAppend && shell) {
      // Carries only the id, the added parts and the changed metadata; name, description and
      // extensions are equal, so they stay unset. With 2 earlier parts and 5 now, parts 2 to 4
      // (from zero) are sent.
      Artifact grown;
      grown.artifactId = artifact.artifactId;
      grown.parts = List<Part>(
          std::vector<Part>(artifact.parts.begin() + long(prev->parts.size()), artifact.parts.end()));
      grown.metadata = std::move(diff);
      events.emplace_back(artifactEvent(current, std::move(grown), true));
    } else if (change == PartsChange::kNone && diff.empty() && shell) {
      continue;
    } else {
      // Anything an append cannot express sends the whole artifact: altered parts, a changed name,
      // a dropped metadata key, or new metadata without new parts.
      events.emplace_back(artifactEvent(current, artifact, false));
    }
  }

  Metadata diff = metadataDiff(previous.metadata, current.metadata);
  if (statusChanged(previous.status, current.status) || !diff.empty()) {
    TaskStatusUpdateEvent e;
    e.contextId = current.contextId;
    // The full current status is sent even when only the metadata changed.
    e.status = current.status;
    e.taskId = current.id;
    e.metadata = std::move(diff);
    events.emplace_back(std::move(e));
  }
  return events;
}

}  // namespace kivo::protocol::model
