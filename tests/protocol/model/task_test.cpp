/*
 * Checks the JSON form and the helper functions of tasks, their states, and the events sent on a
 * stream. Whole documents are read and written back through expectRoundTrip, after which single
 * fields are checked on the returned record. Separate tables cover values that change on reading,
 * such as timestamps brought to UTC and state names that are not known. The event tests then treat
 * the four event kinds through one variant: reading picks the kind from the member present, and
 * taskInfo, meta and setMeta work on whichever kind is held.
 */
#include "protocol/model/task.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

// The layout is free, since both sides of the round trip are dumped anew, but the key order is
// not: it must match the writer's order. The four parts of the two artifacts cover text, raw
// bytes, structured data and a URL.
const char* const kTask = R"({
  "id": "task-1",
  "artifacts": [
    {"artifactId": "a1", "description": "The report", "extensions": ["urn:ext:a"], "metadata": {"pages": 3},
     "name": "report.md", "parts": [{"text": "# Report"}, {"raw": "AAEC", "filename": "x.bin", "mediaType": "application/octet-stream"}]},
    {"artifactId": "a2", "parts": [{"data": {"score": 0.5}, "metadata": {"k": "v"}}, {"url": "https://files.example/a2"}]}
  ],
  "contextId": "ctx-1",
  "history": [
    {"messageId": "m1", "contextId": "ctx-1", "parts": [{"text": "hi"}], "role": "ROLE_USER", "taskId": "task-1"},
    {"messageId": "m2", "contextId": "ctx-1", "metadata": {"x": [1, 2]}, "parts": [{"text": "hello"}], "role": "ROLE_AGENT", "taskId": "task-1"}
  ],
  "metadata": {"owner": "me"},
  "status": {
    "message": {"messageId": "m3", "parts": [{"text": "working on it"}], "role": "ROLE_AGENT"},
    "state": "TASK_STATE_WORKING",
    "timestamp": "2025-01-31T09:05:07.120Z"
  }
})";

TEST(TaskJson, TaskWithHistoryAndArtifactsRoundTrip) {
  Task task = expectRoundTrip<Task>(kTask);
  EXPECT_EQ(task.status.state, kTaskStateWorking);
  ASSERT_EQ(task.history.size(), 2u);
  EXPECT_EQ(task.history[1].role, kRoleAgent);
  // The length 3 is needed because the first byte is zero: built from the pointer alone, the
  // expected string would be empty.
  EXPECT_EQ(task.artifacts[0].parts[1].raw(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(task.taskInfo(), (TaskInfo{"task-1", "ctx-1"}));
  // A task with nothing optional must not gain artifacts, history or metadata keys when written
  // back.
  expectRoundTrip<Task>(R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_UNSPECIFIED"}})");
}

TEST(TaskJson, TimestampsAreWrittenInUtcWithMilliseconds) {
  struct Case {
    const char* read;
    const char* written;
  };
  // The first case subtracts its offset: 12:35:07.1 at +03:30 becomes 09:05:07.100Z. A negative
  // offset is added, so 01:00 at -02:00 becomes 03:00Z. Missing milliseconds are filled with
  // zeros, and finer digits are cut, so .123456789 is written as .123.
  const Case cases[] = {
      {"2025-01-31T12:35:07.1+03:30", "2025-01-31T09:05:07.100Z"},
      {"2025-01-31T09:05:07Z", "2025-01-31T09:05:07.000Z"},
      {"2025-01-31T09:05:07.123456789Z", "2025-01-31T09:05:07.123Z"},
      {"2025-01-01T01:00:00-02:00", "2025-01-01T03:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    Result<TaskStatus> s = fromJsonText<TaskStatus>(
        std::string(R"({"state":"TASK_STATE_COMPLETED","timestamp":")") + c.read + "\"}");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(toJson(*s)["timestamp"], c.written);
  }
  // A timestamp that can't be parsed fails the whole record; it is not dropped as if absent.
  EXPECT_FALSE(fromJsonText<TaskStatus>(R"({"timestamp":"yesterday"})").ok());
}

TEST(TaskState, WireNamesTerminalAndUnknownStrings) {
  struct Case {
    const char* wire;
    const char* read;  // as stored after reading
    bool terminal;
  };
  // The eight known names are kept as they are, and four of them end a task. An unknown string is
  // no error: it is stored as the empty value and counts as not terminal. That includes the
  // spelling with two Ls, the lower-case "working" and TASK_STATE_UNSPECIFIED itself.
  const Case cases[] = {
      {"TASK_STATE_SUBMITTED", "TASK_STATE_SUBMITTED", false},
      {"TASK_STATE_WORKING", "TASK_STATE_WORKING", false},
      {"TASK_STATE_INPUT_REQUIRED", "TASK_STATE_INPUT_REQUIRED", false},
      {"TASK_STATE_AUTH_REQUIRED", "TASK_STATE_AUTH_REQUIRED", false},
      {"TASK_STATE_COMPLETED", "TASK_STATE_COMPLETED", true},
      {"TASK_STATE_FAILED", "TASK_STATE_FAILED", true},
      {"TASK_STATE_CANCELED", "TASK_STATE_CANCELED", true},
      {"TASK_STATE_REJECTED", "TASK_STATE_REJECTED", true},
      {"TASK_STATE_CANCELLED", "", false},
      {"TASK_STATE_UNSPECIFIED", "", false},
      {"working", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    Result<TaskStatus> s = fromJsonText<TaskStatus>(std::string(R"({"state":")") + c.wire + "\"}");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->state.value, c.read);
    EXPECT_EQ(s->state.terminal(), c.terminal);
  }
  // The stored value of an unspecified state is empty, but string() and the writer give it its
  // wire name. Compare value when testing what was read, and string() when testing what is sent.
  EXPECT_EQ(TaskState().string(), "TASK_STATE_UNSPECIFIED");
  EXPECT_EQ(dumpJson(toJson(TaskStatus{})), R"({"state":"TASK_STATE_UNSPECIFIED"})");
}

TEST(StreamResponseJson, EachEventKindRoundTrips) {
  // The last event has neither append nor lastChunk, so the round trip also proves that false
  // flags are left out, while an empty parts list is still written as [].
  const char* events[] = {
      R"({"message":{"messageId":"m","parts":[{"text":"x"}],"role":"ROLE_AGENT"}})",
      R"({"task":{"id":"t","contextId":"c","status":{"state":"TASK_STATE_SUBMITTED"}}})",
      R"({"statusUpdate":{"contextId":"c","status":{"state":"TASK_STATE_INPUT_REQUIRED","timestamp":"2025-01-31T09:05:07.120Z"},)"
      R"("taskId":"t","metadata":{"m":1}}})",
      R"({"artifactUpdate":{"append":true,"artifact":{"artifactId":"a","parts":[{"text":"more"}]},"contextId":"c",)"
      R"("lastChunk":true,"taskId":"t","metadata":{"m":2}}})",
      R"({"artifactUpdate":{"artifact":{"artifactId":"a","name":"n","parts":[]},"contextId":"c","taskId":"t"}})",
  };
  // Runs parallel to events: entry i is the type expected from event i, so a new event needs its
  // kind at the same position. The artifact kind stands twice because two of the events are
  // artifact updates.
  const char* kinds[] = {"Message", "Task", "TaskStatusUpdateEvent", "TaskArtifactUpdateEvent",
                         "TaskArtifactUpdateEvent"};
  for (size_t i = 0; i < std::size(events); ++i) {
    SCOPED_TRACE(events[i]);
    StreamResponse r = expectRoundTrip<StreamResponse>(events[i]);
    EXPECT_EQ(typeName(r.event), kinds[i]);
  }
}

TEST(StreamResponseJson, ExactlyOneEventMember) {
  // Both members would be readable alone. The reader counts the event members present and refuses
  // two, instead of picking one by order.
  Result<StreamResponse> two =
      fromJsonText<StreamResponse>(R"({"message":{"messageId":"m"},"task":{"id":"t"}})");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "expected exactly one event type, got 2");

  // A null task does not count as an event, so no known member is left. The message lists the keys
  // found in sorted order, final before kind, although the text has kind first.
  Result<StreamResponse> none =
      fromJsonText<StreamResponse>(R"({"kind":"status-update","final":true,"task":null})");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), kUnknownEventType));
  EXPECT_EQ(none.error().message(), "unknown event type: [final kind task]");

  // A known member with bad content is a different failure from an unknown event: the inner error
  // is kept behind a prefix, and the kind kUnknownEventType must not match, so callers can tell
  // the two apart.
  Result<StreamResponse> bad = fromJsonText<StreamResponse>(R"({"task":{"id":5}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to unmarshal event: json: cannot unmarshal number into Task.id of type string");
  EXPECT_FALSE(is(bad.error(), kUnknownEventType));

  // An error from deep inside, here a part with no content member, reaches the caller with the
  // same prefix. The brackets are empty because the part has no keys to list.
  Result<StreamResponse> partErr = fromJsonText<StreamResponse>(R"({"message":{"parts":[{}]}})");
  ASSERT_FALSE(partErr.ok());
  EXPECT_EQ(partErr.error().message(), "failed to unmarshal event: unknown part content type: []");
}

TEST(Events, TaskInfoAndMetadataOfEveryKind) {
  Message m;
  m.taskId = "t1";
  m.contextId = "c1";
  Task t;
  t.id = "t2";
  t.contextId = "c2";
  // The two update events are built from an existing record and take their IDs from it: the status
  // update from t, the artifact update from m. That is why the expected list ends with t2/c2 and
  // then t1/c1.
  std::vector<Event> events = {m, t, newStatusUpdateEvent(t, kTaskStateWorking),
                               newArtifactEvent(m, {textPart("x")})};
  const TaskInfo want[] = {{"t1", "c1"}, {"t2", "c2"}, {"t2", "c2"}, {"t1", "c1"}};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(taskInfo(events[i]), want[i]);
    // Metadata starts out empty for all four kinds, and asking for it must work before anything is
    // set. setMeta then has to change the event held in the vector, not a copy, or the lookup
    // after it would throw.
    EXPECT_TRUE(meta(events[i]).empty());
    setMeta(events[i], "k", i);
    EXPECT_EQ(meta(events[i]).at("k"), i);
  }
  StreamResponse r{events[0]};
  r.setMeta("via", "stream");
  EXPECT_EQ(std::get<Message>(r.event).metadata.at("via"), "stream");
}

TEST(Events, Constructors) {
  TaskInfo info{"t", "c"};
  // Rounded down to milliseconds because the constructor's timestamp is too. With a start of
  // 10.0007 s and an event stamped at 10.0009 s, the event holds 10.000 s, which would look
  // earlier than an unrounded start.
  auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  Message note = newMessage(kRoleAgent, {textPart("hold on")});
  TaskStatusUpdateEvent s = newStatusUpdateEvent(info, kTaskStateInputRequired, note);
  EXPECT_EQ(s.taskId, "t");
  EXPECT_EQ(s.contextId, "c");
  EXPECT_EQ(s.status.state, kTaskStateInputRequired);
  EXPECT_EQ(s.status.message, note);
  ASSERT_TRUE(s.status.timestamp.has_value());
  EXPECT_GE(*s.status.timestamp, before);
  // A remainder of zero means that the timestamp has no digits below a millisecond, so it survives
  // being written, which keeps three decimals.
  EXPECT_EQ(s.status.timestamp->time_since_epoch() % std::chrono::milliseconds(1),
            std::chrono::nanoseconds(0));

  TaskArtifactUpdateEvent a = newArtifactEvent(info, {textPart("a")});
  EXPECT_FALSE(a.append);
  EXPECT_TRUE(isUuid(a.artifact.artifactId));
  // Two artifacts made from the same info must not share an ID, since the ID is what later chunks
  // use to name the artifact they extend.
  EXPECT_NE(a.artifact.artifactId, newArtifactEvent(info, {}).artifact.artifactId);
  EXPECT_EQ(a.artifact.parts.at(0).text(), "a");

  // An update names an existing artifact, so it takes the ID given and sets append, where
  // newArtifactEvent makes a new ID and leaves append false. The earlier event serves here just as
  // the source of the task and context IDs.
  TaskArtifactUpdateEvent u = newArtifactUpdateEvent(a, "art-9", {textPart("b")});
  EXPECT_TRUE(u.append);
  EXPECT_EQ(u.artifact.artifactId, "art-9");
  EXPECT_EQ(u.taskInfo(), info);
}

}  // namespace
}  // namespace kivo::protocol::model
