/*
 * Checks recover, which compares two states of one task and returns the events that lead from the
 * previous to the current one. Changed artifacts give either an append with just the additions or
 * the whole artifact again, in the order of the current task. A change of status or task metadata
 * gives one status update, placed after them. The tests start from baseTask, change a copy, and
 * look at the events as text or field by field.
 */
#include "protocol/model/recover.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

// Artifact a1 has all its descriptive fields filled so that the cases can change them one at a
// time, while a2 has only parts, which keeps its expected text short.
Task baseTask() {
  Result<Task> t = fromJsonText<Task>(R"({
    "id": "t", "contextId": "c",
    "artifacts": [
      {"artifactId": "a1", "name": "out.txt", "description": "output", "extensions": ["urn:e"], "metadata": {"k": 1},
       "parts": [{"text": "one"}]},
      {"artifactId": "a2", "parts": [{"data": {"x": 1}}]}
    ],
    "metadata": {"tm": "v"},
    "status": {"message": {"messageId": "s1", "parts": [{"text": "busy"}], "role": "ROLE_AGENT"},
               "state": "TASK_STATE_WORKING", "timestamp": "2025-01-31T09:05:07.120Z"}
  })");
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns a Task.
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.take();
}

// One line per event, enough to tell every outcome apart.
std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (const auto* a = std::get_if<TaskArtifactUpdateEvent>(&e)) {
      // The leading word shows the append flag, which the artifact's JSON does not contain. The
      // task ids and lastChunk are left out of the line and have a test of their own below.
      out += (a->append ? "append " : "artifact ") + dumpJson(toJson(a->artifact));
    } else if (const auto* s = std::get_if<TaskStatusUpdateEvent>(&e)) {
      out += "status " + dumpJson(toJson(*s));
    } else {
      out += "other";
    }
    out += "\n";
  }
  return out;
}

Timestamp at(const char* text) {
  // Dereferenced unchecked, so pass only literals that are valid timestamps.
  return *parseRFC3339(text);
}

TEST(Recover, ArtifactChanges) {
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string want;
  };
  // An append is possible only when the old parts are an unchanged prefix of the new ones and the
  // rest of the artifact has only gained or changed metadata. It then carries the added parts and
  // the metadata keys that differ, without name, description or extensions. Anything else, such as
  // a new name, a replaced part or fewer parts, sends the whole artifact. An unchanged artifact
  // gives no line at all.
  const Case cases[] = {
      {"unchanged", [](Task&) {}, ""},
      {"new artifact",
       [](Task& t) {
         t.artifacts.push_back(Artifact{"a3", "", {}, {}, "", {textPart("new")}});
       },
       R"(artifact {"artifactId":"a3","parts":[{"text":"new"}]})"
       "\n"},
      {"grown by one part", [](Task& t) { t.artifacts[0].parts.push_back(textPart("two")); },
       R"(append {"artifactId":"a1","parts":[{"text":"two"}]})"
       "\n"},
      {"grown with new and changed metadata",
       [](Task& t) {
         t.artifacts[0].parts.push_back(textPart("two"));
         // The key k goes from 1 to 2 and n is new, so the append carries both. In the case before
         // this one k kept its value and no metadata is sent.
         t.artifacts[0].metadata["k"] = 2;
         t.artifacts[0].metadata["n"] = true;
       },
       R"(append {"artifactId":"a1","metadata":{"k":2,"n":true},"parts":[{"text":"two"}]})"
       "\n"},
      {"grown but renamed",
       [](Task& t) {
         t.artifacts[0].parts.push_back(textPart("two"));
         t.artifacts[0].name = "new.txt";
       },
       R"(artifact {"artifactId":"a1","description":"output","extensions":["urn:e"],"metadata":{"k":1},)"
       R"("name":"new.txt","parts":[{"text":"one"},{"text":"two"}]})"
       "\n"},
      {"grown but a metadata key dropped",
       [](Task& t) {
         t.artifacts[0].parts.push_back(textPart("two"));
         // An append can add or overwrite a metadata key but has no way to say that one is gone,
         // so the whole artifact is sent even though its parts only grew.
         t.artifacts[0].metadata.clear();
       },
       R"(artifact {"artifactId":"a1","description":"output","extensions":["urn:e"],"name":"out.txt",)"
       R"("parts":[{"text":"one"},{"text":"two"}]})"
       "\n"},
      {"grown but extensions changed",
       [](Task& t) {
         t.artifacts[0].parts.push_back(textPart("two"));
         t.artifacts[0].extensions.clear();
       },
       R"(artifact {"artifactId":"a1","description":"output","metadata":{"k":1},"name":"out.txt",)"
       R"("parts":[{"text":"one"},{"text":"two"}]})"
       "\n"},
      {"first part replaced", [](Task& t) { t.artifacts[0].parts[0] = textPart("uno"); },
       R"(artifact {"artifactId":"a1","description":"output","extensions":["urn:e"],"metadata":{"k":1},)"
       R"("name":"out.txt","parts":[{"text":"uno"}]})"
       "\n"},
      {"parts shrunk", [](Task& t) { t.artifacts[1].parts.clear(); },
       R"(artifact {"artifactId":"a2","parts":[]})"
       "\n"},
      {"part metadata changed", [](Task& t) { t.artifacts[1].parts[0].setMeta("m", 1); },
       R"(artifact {"artifactId":"a2","parts":[{"data":{"x":1},"metadata":{"m":1}}]})"
       "\n"},
      {"only metadata value changed", [](Task& t) { t.artifacts[0].metadata["k"] = 5; },
       R"(artifact {"artifactId":"a1","description":"output","extensions":["urn:e"],"metadata":{"k":5},)"
       R"("name":"out.txt","parts":[{"text":"one"}]})"
       "\n"},
      {"artifact order follows the current task",
       [](Task& t) {
         // After the swap a2 stands first. Artifacts have to be matched by id: matching by
         // position would compare a2 with a1 and send both whole instead of as appends.
         std::swap(t.artifacts[0], t.artifacts[1]);
         t.artifacts[0].parts.push_back(textPart("b"));
         t.artifacts[1].parts.push_back(textPart("a"));
       },
       R"(append {"artifactId":"a2","parts":[{"text":"b"}]})"
       "\n"
       R"(append {"artifactId":"a1","parts":[{"text":"a"}]})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task previous = baseTask();
    // A separate copy, so that the change leaves previous as it was and the two really differ.
    Task current = previous;
    c.change(current);
    EXPECT_EQ(describe(recover(previous, current)), c.want);
  }
}

TEST(Recover, ArtifactEventsCarryTheTask) {
  Task previous = baseTask();
  Task current = previous;
  current.artifacts[0].parts.push_back(textPart("two"));
  std::vector<Event> events = recover(previous, current);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = std::get<TaskArtifactUpdateEvent>(events[0]);
  // The ids come from the id and contextId of the task, since an artifact itself does not know
  // which task it belongs to.
  EXPECT_EQ(e.taskInfo(), (TaskInfo{"t", "c"}));
  EXPECT_FALSE(e.lastChunk);
}

TEST(Recover, StatusAndTaskMetadataChanges) {
  struct Case {
    const char* name;
    // Both states are passed because something that appears only in current, such as an added
    // message, is made by removing it from previous.
    std::function<void(Task& previous, Task& current)> change;
    bool update;
  };
  // Messages are compared by id, so other text under the same id gives no update. Timestamps are
  // compared as instants: 10:05:07.12+01:00 is 09:05:07.120Z, the value in baseTask, and counts as
  // unchanged. One missing on either side is a change, but missing on both is not. Task metadata
  // that is only removed gives no update, because the event carries just added and changed keys.
  const Case cases[] = {
      {"same status", [](Task&, Task&) {}, false},
      {"state changed", [](Task&, Task& c) { c.status.state = kTaskStateInputRequired; }, true},
      {"message removed", [](Task&, Task& c) { c.status.message.reset(); }, true},
      {"message added", [](Task& p, Task&) { p.status.message.reset(); }, true},
      {"message id changed", [](Task&, Task& c) { c.status.message->messageId = "s2"; }, true},
      {"same message id, other text", [](Task&, Task& c) { c.status.message->parts[0] = textPart("x"); },
       false},
      {"timestamp only in current", [](Task& p, Task&) { p.status.timestamp.reset(); }, true},
      {"timestamp only in previous", [](Task&, Task& c) { c.status.timestamp.reset(); }, true},
      {"neither has a timestamp",
       [](Task& p, Task& c) {
         p.status.timestamp.reset();
         c.status.timestamp.reset();
       },
       false},
      {"later timestamp", [](Task&, Task& c) { c.status.timestamp = at("2025-01-31T09:05:08Z"); }, true},
      {"same instant in another zone",
       [](Task&, Task& c) { c.status.timestamp = at("2025-01-31T10:05:07.12+01:00"); }, false},
      {"task metadata added", [](Task&, Task& c) { c.metadata["new"] = 1; }, true},
      {"task metadata changed", [](Task&, Task& c) { c.metadata["tm"] = "w"; }, true},
      {"task metadata removed only", [](Task&, Task& c) { c.metadata.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task previous = baseTask();
    Task current = previous;
    c.change(previous, current);
    std::vector<Event> events = recover(previous, current);
    // Asserts the exact count, which rules out stray artifact events and makes events[0] valid
    // below.
    ASSERT_EQ(events.size(), c.update ? 1u : 0u);
    if (!c.update) continue;
    const auto& e = std::get<TaskStatusUpdateEvent>(events[0]);
    EXPECT_EQ(e.taskInfo(), (TaskInfo{"t", "c"}));
    EXPECT_EQ(e.status, current.status);  // current state, message and timestamp, not the time of recovery
  }
}

TEST(Recover, StatusUpdateCarriesTheMetadataDifferenceAndComesLast) {
  Task previous = baseTask();
  Task current = previous;
  current.status.state = kTaskStateCompleted;
  current.metadata["tm"] = "changed";
  current.metadata["extra"] = Json::array({1});
  // Added after the status was changed, yet its event must come first: the order of the result
  // does not depend on the order of the edits.
  current.artifacts.push_back(Artifact{"a3", "", {}, {}, "", {textPart("z")}});
  std::vector<Event> events = recover(previous, current);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TaskArtifactUpdateEvent>(events[0]));
  const auto& s = std::get<TaskStatusUpdateEvent>(events[1]);
  EXPECT_EQ(s.status.state, kTaskStateCompleted);
  // The update holds the changed tm with its new value and the added extra. Both changes travel in
  // the same event as the new state, not in a second update.
  EXPECT_EQ(s.metadata, (Metadata{{"extra", Json::array({1})}, {"tm", "changed"}}));
}

}  // namespace
}  // namespace kivo::protocol::model
