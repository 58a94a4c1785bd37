/*
 * Checks the converters between the 1.0 model records and the two JSON forms of protocol 0.3, the
 * kind-tagged one and the protobuf-JSON one. Most tests build a record, convert it and compare the
 * result with a literal, or feed a literal to a reader and look at the record or error that comes
 * out. The part table goes both ways, so its expected JSON also serves as the reader's input.
 * Readers return a result that holds either a value or an error, which is why an ASSERT on it
 * comes before its value or error is used.
 */
#include "protocol/compat03/convert.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace kivo::protocol::compat03 {
namespace {

using namespace model;

Context bg() {
  return Context::background();
}

// Converters return OrderedJson while the expectations are Json. Going through text gives both
// sides one type, so the order in which a converter writes its keys plays no part in the
// comparison.
Json plain(const OrderedJson& j) {
  return Json::parse(j.dump());
}

// Takes the part by value, so a part with metadata can be built inside a table's initializer. The
// given metadata replaces what the part had.
Part withMeta(Part p, Metadata md) {
  p.metadata = std::move(md);
  return p;
}

TEST(Compat03Parts, EachContentKindGoesToBothFormsAndComesBack) {
  // The length is given explicitly because this is a byte buffer, not text. Bytes 01 02 are the
  // bits 00000001 00000010, which split into the sextets 0, 16 and 8, hence "AQI=" in the table
  // below.
  Part file = rawPart(std::string("\x01\x02", 2));
  file.filename = "a.bin";
  file.mediaType = "application/octet-stream";
  Part link = urlPart("https://files.example/x.png");
  link.mediaType = "image/png";
  // One part with the JSON expected in both forms. The same two literals are read back afterwards,
  // so a changed literal affects the writing and the reading check alike.
  struct Case {
    std::string name;
    Part part;
    Json kinded;     // the kind-tagged form
    Json protoJson;  // the protobuf-JSON form
  };
  // Data that is not a JSON object is wrapped as {"value": ...} and marked with data_part_compat
  // in the metadata: [1, 2] becomes {"value": [1, 2]}. An object such as {"a": 1} goes out
  // unwrapped and without the mark. Reading must undo the wrapping, since the expected part holds
  // the bare value and its metadata has no mark. Metadata the caller set, here "k", stands beside
  // the mark.
  const std::vector<Case> cases{
      {"text", withMeta(textPart("hi"), {{"k", 1}}),
       {{"kind", "text"}, {"text", "hi"}, {"metadata", {{"k", 1}}}},
       {{"text", "hi"}, {"metadata", {{"k", 1}}}}},
      {"raw bytes", file,
       {{"kind", "file"}, {"file", {{"bytes", "AQI="}, {"mimeType", "application/octet-stream"}, {"name", "a.bin"}}}},
       // The bytes field carries the base64 text of the bytes, itself base64 in JSON.
       {{"file",
         {{"fileWithBytes", base64Encode("AQI=")}, {"mimeType", "application/octet-stream"}, {"name", "a.bin"}}}}},
      {"url", link,
       {{"kind", "file"}, {"file", {{"uri", "https://files.example/x.png"}, {"mimeType", "image/png"}}}},
       {{"file", {{"fileWithUri", "https://files.example/x.png"}, {"mimeType", "image/png"}}}}},
      {"data object", dataPart(Json{{"a", 1}}),
       {{"kind", "data"}, {"data", {{"a", 1}}}},
       {{"data", {{"data", {{"a", 1}}}}}}},
      {"data array is wrapped and flagged", withMeta(dataPart(Json::array({1, 2})), {{"k", "v"}}),
       {{"kind", "data"}, {"data", {{"value", {1, 2}}}}, {"metadata", {{"data_part_compat", true}, {"k", "v"}}}},
       {{"data", {{"data", {{"value", {1, 2}}}}}}, {"metadata", {{"data_part_compat", true}, {"k", "v"}}}}},
      {"data string is wrapped", dataPart("s"),
       {{"kind", "data"}, {"data", {{"value", "s"}}}, {"metadata", {{"data_part_compat", true}}}},
       {{"data", {{"data", {{"value", "s"}}}}}, {"metadata", {{"data_part_compat", true}}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(plain(partTo03(tc.part)), tc.kinded);
    EXPECT_EQ(plain(partToProtoJson(tc.part)), tc.protoJson);
    // The reader gets the literal, not the output of the writer, so an error made the same way in
    // both directions cannot cancel itself out.
    auto back = partFrom03(bg(), tc.kinded);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, tc.part);
    auto backProto = partFromProtoJson(bg(), tc.protoJson);
    ASSERT_TRUE(backProto) << backProto.error().message();
    EXPECT_EQ(*backProto, tc.part);
  }
}

TEST(Compat03Parts, ReadingRefusesWhatCannotBeUsed) {
  // The flag protoJson picks which of the two readers gets the part. The text in want only has to
  // occur somewhere in the error message.
  struct Case {
    std::string name;
    Json part;
    bool protoJson;
    std::string want;
  };
  // A file must have exactly one source, so none and both are separate errors. The last two rows
  // tell the two base64 layers apart: "!!" fails at the outer one, while its encoding "ISE="
  // passes the outer layer, gives "!!" again and fails at the inner one.
  const std::vector<Case> cases{
      {"unknown kind", {{"kind", "image"}}, false, "unknown part kind image"},
      {"file with neither", {{"kind", "file"}, {"file", Json::object()}}, false,
       "invalid file part: either Bytes or URI must be set"},
      {"file with both", {{"kind", "file"}, {"file", {{"bytes", "AQI="}, {"uri", "http://x"}}}}, false,
       "invalid file part: Bytes and URI cannot be set at the same time"},
      {"no oneof key", {{"metadata", {{"a", 1}}}}, true, "part has no known oneof key"},
      {"null part", nullptr, true, "part is nil"},
      {"outer base64", {{"file", {{"fileWithBytes", "!!"}}}}, true, "failed to decode fileWithBytes (outer)"},
      {"inner base64", {{"file", {{"fileWithBytes", base64Encode("!!")}}}}, true,
       "failed to decode fileWithBytes (inner)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.protoJson ? partFromProtoJson(bg(), tc.part) : partFrom03(bg(), tc.part);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(tc.want), std::string::npos) << got.error().message();
  }
}

// Records what the converters log.
struct Recorder final : log::Handler {
  // Read by the test through its own shared_ptr, after the converter has returned. There is no
  // lock, so logging has to happen on the test's thread.
  std::vector<log::Record> records;
  // Accepts all levels, so that a record of an unexpected level reaches the checks instead of
  // being dropped.
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override { records.push_back(r); }
};

TEST(Compat03Parts, UndecodableBytesAreKeptAsTextWithAWarning) {
  auto rec = std::make_shared<Recorder>();
  // The logger travels in the context, so the converter finds it through the argument it is given
  // and no global logger has to be replaced.
  Context ctx = log::withLogger(bg(), log::Logger(rec));
  // The kind-tagged reader is lenient where the protobuf-JSON reader is strict: text that is not
  // base64 becomes the raw content as it stands, while a bad fileWithBytes is an error.
  auto part = partFrom03(ctx, Json{{"kind", "file"}, {"file", {{"bytes", "not base64!"}}}});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->raw(), "not base64!");
  // Exactly one record is expected, and the ASSERT also keeps the accesses to element 0 within
  // range.
  ASSERT_EQ(rec->records.size(), 1u);
  EXPECT_EQ(rec->records[0].message, "failed to decode base64 content");
  EXPECT_EQ(rec->records[0].level, log::Level::Warn);
}

TEST(Compat03Records, MessageAndSendParamsInTheKindTaggedForm) {
  SendMessageRequest req;
  req.message.messageId = "m1";
  req.message.contextId = "c1";
  req.message.role = kRoleUser;
  req.message.parts = {textPart("hello")};
  req.message.referenceTaskIds = {"t0"};
  req.metadata = {{"trace", "x"}};
  req.configuration = SendMessageConfig{};
  req.configuration->returnImmediately = true;
  // Zero is a value here, not the absence of one: it must appear in the output as "historyLength":
  // 0.
  req.configuration->historyLength = 0;
  // The initializer of PushAuthInfo is positional, credentials first and scheme second. The empty
  // tenant and taskId must leave no key in the expected JSON below.
  req.configuration->taskPushNotificationConfig =
      PushConfig{.tenant = {}, .taskId = {}, .id = "p1", .authentication = PushAuthInfo{"secret", "Bearer"},
                 .token = "tok", .url = "https://hook.example"};
  // Note the inversion: returnImmediately = true is written as "blocking": false. The single
  // scheme becomes a list of one.
  const Json want = {
      {"message",
       {{"kind", "message"},
        {"messageId", "m1"},
        {"contextId", "c1"},
        {"role", "user"},
        {"parts", {{{"kind", "text"}, {"text", "hello"}}}},
        {"referenceTaskIds", {"t0"}}}},
      {"configuration",
       {{"blocking", false},
        {"historyLength", 0},
        {"pushNotificationConfig",
         {{"id", "p1"},
          {"url", "https://hook.example"},
          {"token", "tok"},
          {"authentication", {{"schemes", {"Bearer"}}, {"credentials", "secret"}}}}}}},
      {"metadata", {{"trace", "x"}}}};
  EXPECT_EQ(plain(sendParamsTo03(req)), want);

  // An empty configuration still says "blocking": true; none says nothing.
  req.configuration = SendMessageConfig{};
  EXPECT_EQ(plain(sendParamsTo03(req))["configuration"], (Json{{"blocking", true}}));
  req.configuration.reset();
  EXPECT_FALSE(plain(sendParamsTo03(req)).contains("configuration"));

  // The protobuf-JSON form of the same message differs in its names: the parts are under
  // "content", a text part has no "kind", and the role is "ROLE_USER" instead of "user".
  req.configuration = SendMessageConfig{};
  req.configuration->returnImmediately = true;
  Json proto = plain(sendRequestToProtoJson(req));
  EXPECT_EQ(proto["message"]["role"], "ROLE_USER");
  EXPECT_EQ(proto["message"]["content"], (Json{{{"text", "hello"}}}));
  EXPECT_EQ(proto["configuration"], (Json{{"blocking", false}}));
}

TEST(Compat03Records, EventsAreChosenByKindAndConverted) {
  // Used on its own and also nested in the task below, as status message and as history entry, so
  // the id "m2" shows that nested messages are converted too.
  const Json message = {{"kind", "message"},   {"messageId", "m2"},        {"role", "agent"},
                        {"contextId", "c1"},   {"parts", Json::array()}};
  const Json task = {{"kind", "task"},
                     {"id", "t1"},
                     {"contextId", "c1"},
                     {"status", {{"state", "input-required"}, {"message", message}}},
                     {"history", {message}},
                     {"artifacts", {{{"artifactId", "a1"}, {"parts", {{{"kind", "text"}, {"text", "x"}}}}}}}};
  const Json status = {{"kind", "status-update"},
                       {"taskId", "t1"},
                       {"contextId", "c1"},
                       {"status", {{"state", "canceled"}}},
                       {"final", true}};
  const Json artifact = {{"kind", "artifact-update"},
                         {"taskId", "t1"},
                         {"contextId", "c1"},
                         {"artifact", {{"artifactId", "a1"}, {"parts", {{{"kind", "text"}, {"text", "x"}}}}}},
                         {"append", true},
                         {"lastChunk", true}};

  auto m = eventFrom03(bg(), message);
  ASSERT_TRUE(m) << m.error().message();
  // std::get throws when the variant holds another type, so this line checks the chosen event type
  // as well as the role.
  EXPECT_EQ(std::get<Message>(*m).role, kRoleAgent);

  auto t = eventFrom03(bg(), task);
  ASSERT_TRUE(t) << t.error().message();
  const Task& got = std::get<Task>(*t);
  EXPECT_EQ(got.status.state, kTaskStateInputRequired);
  ASSERT_TRUE(got.status.message);
  EXPECT_EQ(got.status.message->messageId, "m2");
  EXPECT_EQ(got.history.size(), 1u);
  EXPECT_EQ(got.artifacts.at(0).parts.at(0).text(), "x");

  auto s = eventFrom03(bg(), status);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(std::get<TaskStatusUpdateEvent>(*s).status.state, kTaskStateCanceled);
  // No trace of "final" in the 1.0 record.
  EXPECT_FALSE(plain(toJson(*s)).contains("final"));

  auto a = eventFrom03(bg(), artifact);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(std::get<TaskArtifactUpdateEvent>(*a).append);
  EXPECT_TRUE(std::get<TaskArtifactUpdateEvent>(*a).lastChunk);

  // The event type is taken from "kind" alone. An absent kind is treated as an empty one, even if
  // other keys such as "id" are there, and the message then ends after the colon.
  auto unknown = eventFrom03(bg(), Json{{"kind", "surprise"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown event kind: surprise");
  auto missing = eventFrom03(bg(), Json{{"id", "t1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown event kind: ");
  // The kind is known but the id is a number instead of a string. Only the start of the message is
  // compared, because the rest comes from the failed parse.
  auto badTask = eventFrom03(bg(), Json{{"kind", "task"}, {"id", 5}});
  ASSERT_FALSE(badTask);
  EXPECT_EQ(badTask.error().message().rfind("failed to unmarshal Task event: ", 0), 0u) << badTask.error().message();
}

TEST(Compat03Records, RolesAndStatesOfEveryName) {
  EXPECT_EQ(role03(kRoleUser), "user");
  EXPECT_EQ(role03(kRoleAgent), "agent");
  // Values outside the known roles map to empty in both directions rather than to an error.
  EXPECT_EQ(role03(MessageRole{}), "");
  EXPECT_EQ(roleFrom03("system"), MessageRole{});
  // The last two rows are names this form does not know. They give an empty state, and that
  // includes the protobuf-style "TASK_STATE_WORKING", which belongs to the other form.
  const std::vector<std::pair<std::string, TaskState>> states{
      {"submitted", kTaskStateSubmitted},   {"working", kTaskStateWorking},
      {"completed", kTaskStateCompleted},   {"failed", kTaskStateFailed},
      {"canceled", kTaskStateCanceled},     {"input-required", kTaskStateInputRequired},
      {"rejected", kTaskStateRejected},     {"auth-required", kTaskStateAuthRequired},
      {"unknown", TaskState{}},             {"TASK_STATE_WORKING", TaskState{}},
  };
  for (const auto& [name, state] : states) EXPECT_EQ(stateFrom03(name), state) << name;

  // The protobuf-JSON form spells canceled with two L and may say unspecified.
  auto task = taskFromProtoJson(bg(), Json{{"id", "t"}, {"contextId", "c"}, {"status", {{"state", "TASK_STATE_CANCELLED"}}}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->status.state, kTaskStateCanceled);
  task = taskFromProtoJson(bg(), Json{{"id", "t"}, {"contextId", "c"}, {"status", {{"state", "TASK_STATE_UNSPECIFIED"}}}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_TRUE(task->status.state.empty());
}

TEST(Compat03Records, PushConfigurationsCarryAListOfSchemes) {
  // The task id ends up beside the configuration, not in it: "taskId" is at the top level, the
  // other fields are under "pushNotificationConfig".
  PushConfig config{.tenant = {}, .taskId = "t1", .id = "h1", .authentication = PushAuthInfo{"cred", "Bearer"},
                    .token = "tok", .url = "https://hook.example"};
  const Json kinded = {{"taskId", "t1"},
                       {"pushNotificationConfig",
                        {{"id", "h1"},
                         {"url", "https://hook.example"},
                         {"token", "tok"},
                         {"authentication", {{"schemes", {"Bearer"}}, {"credentials", "cred"}}}}}};
  EXPECT_EQ(plain(taskPushConfigTo03(config)), kinded);
  // The record has room for one scheme only, so of ["Bearer", "Basic"] the first is kept and the
  // result equals the configuration above.
  auto back = taskPushConfigFrom03(Json{{"taskId", "t1"},
                                        {"pushNotificationConfig",
                                         {{"id", "h1"},
                                          {"url", "https://hook.example"},
                                          {"token", "tok"},
                                          {"authentication", {{"schemes", {"Bearer", "Basic"}}, {"credentials", "cred"}}}}}});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, config);

  // Without a scheme there is no "schemes" list.
  config.authentication = PushAuthInfo{"cred", ""};
  EXPECT_FALSE(plain(taskPushConfigTo03(config))["pushNotificationConfig"]["authentication"].contains("schemes"));

  // The protobuf-JSON form names the configuration by its resource name.
  EXPECT_EQ(plain(createPushConfigToProtoJson(config))["parent"], "tasks/t1");
  EXPECT_EQ(plain(createPushConfigToProtoJson(config))["configId"], "h1");
  // An agent that reads the body as the configuration itself finds it whole.
  auto asConfig = taskPushConfigFromProtoJson(plain(createPushConfigToProtoJson(config)));
  ASSERT_TRUE(asConfig) << asConfig.error().message();
  EXPECT_EQ(*asConfig, config);
  // The ids come from the segments of the name, t9 and h9, since the inner configuration has none
  // of its own.
  auto named = taskPushConfigFromProtoJson(
      Json{{"name", "tasks/t9/pushNotificationConfigs/h9"}, {"pushNotificationConfig", {{"url", "https://h"}}}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->taskId, "t9");
  EXPECT_EQ(named->id, "h9");
  // With "other" as the third segment the name does not match the expected pattern. It is then
  // ignored, not refused: the task id stays empty and the id comes from the inner configuration.
  auto odd = taskPushConfigFromProtoJson(
      Json{{"name", "tasks/t9/other/h9"}, {"pushNotificationConfig", {{"id", "h1"}, {"url", "https://h"}}}});
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->taskId, "");
  EXPECT_EQ(odd->id, "h1");
}

TEST(Compat03Records, ExtensionsParameterIsRenamed) {
  ServiceParams params{{"A2A-Extensions", {"https://ext.example/a"}}, {"A2A-Version", {"0.3"}}};
  ServiceParams got = serviceParams03(params);
  // The old name must be gone, not merely joined by the new one. Names go in with capitals and are
  // looked up in lower case; parameters such as the version pass through unchanged.
  EXPECT_FALSE(got.has("a2a-extensions"));
  EXPECT_EQ(got.get("x-a2a-extensions"), ServiceParams::Values{"https://ext.example/a"});
  EXPECT_EQ(got.get("a2a-version"), ServiceParams::Values{"0.3"});
}

}  // namespace
}  // namespace kivo::protocol::compat03
