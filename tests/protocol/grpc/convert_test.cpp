// Conversions between kivo's records and the 1.0 gRPC schema, and the checks on what an agent sends.
#include "protocol/grpc/convert.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "a2a/v1/a2a.grpc.pb.h"
#include "lf/a2a/v1/a2a.grpc.pb.h"
#include "protocol/grpc/structs.hpp"

namespace kivo::protocol::grpc::detail {
namespace {

using model::Json;

// Turns protobuf text form into a message of type M. It uses EXPECT rather than ASSERT because
// ASSERT returns without a value and so can't be used here; after a parse error the text is
// logged, the test is marked failed and the caller carries on with whatever m holds.
template <class M>
M parseText(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Both schema generations are generated and linked into one program without clashing.
TEST(GrpcSchemas, BothGenerationsLiveSideBySide) {
  EXPECT_EQ(::lf::a2a::v1::A2AService::service_full_name(), std::string("lf.a2a.v1.A2AService"));
  EXPECT_EQ(::a2a::v1::A2AService::service_full_name(), std::string("a2a.v1.A2AService"));
  // The two Task types share their short name, so comparing the file descriptors shows that they
  // come from two separately registered schema files and not from one registered twice.
  EXPECT_NE(::a2a::v1::Task::descriptor()->file(), ::lf::a2a::v1::Task::descriptor()->file());
}

// A protobuf Struct stores numbers as doubles, so 3 travels as 3.0 and has to be turned back into
// an integer on the way in. The input also holds a negative, a fraction, a number far beyond any
// integer type, null and nested containers.
TEST(GrpcStructs, JsonSurvivesTheRoundTripWithIntegersKept) {
  Json in = Json::parse(R"({"n": 3, "neg": -7, "f": 1.5, "big": 1e300, "s": "x", "b": true, "z": null,
                            "list": [1, "two", [3], {"k": false}], "obj": {"deep": {"x": 0}}})");
  auto s = toProtoStruct(in);
  ASSERT_TRUE(s.ok()) << s.error().message();
  Json out = fromProtoStruct(*s);
  EXPECT_EQ(out, in);
  // The equality above can't prove this, since the JSON library treats 3 and 3.0 as equal. The
  // number's type and the dumped text are what show that the integer was kept.
  EXPECT_TRUE(out["n"].is_number_integer());
  EXPECT_EQ(out.dump().find("3.0"), std::string::npos);
}

// Struct strings must be valid UTF-8 and a Struct is a map with string keys, so bad bytes and a
// non-object at the top level have to come back as errors before anything is sent.
TEST(GrpcStructs, RefusesWhatAStructCannotCarry) {
  // The offending byte is escaped in the message, so the error text stays printable and is itself
  // valid UTF-8.
  EXPECT_EQ(toProtoStruct(Json{{"k", "a\xff"}}).error().message(), "invalid UTF-8 in string: \"a\\xff\"");
  EXPECT_FALSE(toProtoStruct(Json{{"\xc0\x80", 1}}).ok());  // overlong form in a key
  // An array can be a value inside a Struct but has no keys of its own, so it is refused as the
  // outermost value.
  EXPECT_FALSE(toProtoStruct(Json::array({1})).ok());
  EXPECT_TRUE(toProtoStruct(Json{{"k", "\xe2\x82\xac"}}).ok());  // a valid three-byte sequence
}

// Sends one message with its optional fields filled to protobuf and back and compares the whole
// record, so a field dropped in either direction fails the test. A new field of Message needs a
// value here to be covered.
TEST(GrpcConvert, MessagePartsOfEveryKindRoundTrip) {
  model::Message m;
  m.messageId = "m1";
  m.contextId = "c1";
  m.taskId = "t1";
  m.role = model::kRoleAgent;
  m.extensions = model::List<std::string>({"urn:x"});
  m.referenceTaskIds = model::List<std::string>({"t0"});
  m.metadata = {{"k", Json{{"nested", 1}}}};
  model::Part file = model::urlPart("https://example.com/f.png");
  file.filename = "f.png";
  file.mediaType = "image/png";
  file.metadata = {{"size", 10}};
  // These parts sit on the edges where content could be mistaken for missing: an empty text, a
  // data part holding null and bytes with a zero in the middle. The raw string is given its length
  // of 3 because a plain C string would end at that zero.
  m.parts =
      model::List<model::Part>({model::textPart(""), model::rawPart(std::string("\x01\x00\x02", 3)),
                                model::dataPart(Json::array({1, "a"})), model::dataPart(nullptr), file});
  auto p = toProto(m);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->role(), pb::ROLE_AGENT);
  auto back = fromProto(*p);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

// The same UTF-8 error is reached through two places, and the prefix is what tells the caller
// whether a part's data or the message's metadata was at fault.
TEST(GrpcConvert, OutgoingFailuresNameWhatFailed) {
  model::Message m = model::newMessage(model::kRoleUser, model::List<model::Part>({model::dataPart("\xff")}));
  EXPECT_EQ(toProto(m).error().message(),
            "failed to convert data to proto value: invalid UTF-8 in string: \"\\xff\"");
  // The bad part is replaced by a good one first, so that the metadata is the one thing left that
  // can fail.
  m.parts = model::List<model::Part>({model::textPart("hi")});
  m.metadata = {{"bad", "\xfe"}};
  EXPECT_EQ(toProto(m).error().message(),
            "failed to convert metadata to proto struct: invalid UTF-8 in string: \"\\xfe\"");
}

TEST(GrpcConvert, RolesAndStatesMapByWireName) {
  // A role the schema doesn't have becomes the unspecified value; the conversion has no error
  // result to report it with.
  EXPECT_EQ(toProtoRole(model::MessageRole("ROLE_SYSTEM")), pb::ROLE_UNSPECIFIED);
  EXPECT_EQ(toProtoRole(model::kRoleUser), pb::ROLE_USER);
  EXPECT_EQ(fromProtoRole(pb::ROLE_AGENT), model::kRoleAgent);
  // Each state goes to its enum value and back. Two states mapped to the same value, or one
  // missing from either direction, would come back different and be named by the streamed wire
  // name.
  for (const auto& s : {model::kTaskStateSubmitted, model::kTaskStateWorking, model::kTaskStateInputRequired,
                        model::kTaskStateAuthRequired, model::kTaskStateCompleted, model::kTaskStateFailed,
                        model::kTaskStateCanceled, model::kTaskStateRejected}) {
    EXPECT_EQ(fromProtoState(toProtoState(s)), s) << s.value;
  }
  // The match is exact: this spelling with a double L is not taken as another form of the canceled
  // state.
  EXPECT_EQ(toProtoState(model::TaskState("TASK_STATE_CANCELLED")), pb::TASK_STATE_UNSPECIFIED);
  // Protobuf 3 enums are open, so a number the schema doesn't define can arrive from a newer
  // agent. It must give an empty state rather than an arbitrary known one.
  EXPECT_TRUE(fromProtoState(static_cast<pb::TaskState>(42)).empty());
}

TEST(GrpcConvert, TimestampsKeepSubSecondPrecision) {
  // 1738314307120 ms splits into 1738314307 whole seconds and 120 ms, which is 120000000 ns.
  Timestamp t{std::chrono::milliseconds(1738314307120)};
  auto p = toProtoTime(t);
  EXPECT_EQ(p.seconds(), 1738314307);
  EXPECT_EQ(p.nanos(), 120000000);
  EXPECT_EQ(fromProtoTime(p), t);
  // The seconds round down, not towards zero: -1500 ms is -2 s plus 500000000 ns. Truncation would
  // give -1 s and -500000000 ns, which a protobuf Timestamp doesn't allow.
  Timestamp before{std::chrono::milliseconds(-1500)};  // before 1970: nanos stay positive
  EXPECT_EQ(toProtoTime(before).seconds(), -2);
  EXPECT_EQ(fromProtoTime(toProtoTime(before)), before);
}

// A task status time read from the gRPC form and the same instant read from the JSON form give the same
// timestamp: inside the range kivo can hold exactly, and clamped to its ends outside it (never a wrapped,
// garbage date for a year after 2262).
TEST(GrpcConvert, TimestampsOutsideTheHeldRangeClampAsInJson) {
  // These are the ends of a signed 64-bit count of nanoseconds from 1970, about 9223372036.854
  // seconds either way, shown in milliseconds. The earlier end rounds down to .145.
  const std::string latest = "2262-04-11T23:47:16.854Z", earliest = "1677-09-21T00:12:43.145Z";
  struct Case {
    std::string text;  // the instant in the JSON form
    int64_t seconds;   // and in the gRPC form
    int32_t nanos;
    std::string shown;  // as kivo writes it back
  } cases[] = {
      {"2025-01-31T09:05:07.12Z", 1738314307, 120000000, "2025-01-31T09:05:07.120Z"},
      {"2262-04-11T23:47:16Z", 9223372036, 0, latest},
      {"2300-01-01T00:00:00Z", 10413792000, 0, latest},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, latest},
      {"1600-01-01T00:00:00Z", -11676096000, 0, earliest},
      {"0001-01-01T00:00:00Z", -62135596800, 0, earliest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides go through the full status conversion, not just a time helper, so the test covers
    // the path a received task status takes.
    auto fromJson = model::fromJsonText<model::TaskStatus>(R"({"state": "TASK_STATE_WORKING", "timestamp": ")" +
                                                            c.text + "\"}");
    ASSERT_TRUE(fromJson.ok()) << fromJson.error().message();
    auto fromGrpc = fromProto(parseText<pb::TaskStatus>("state: TASK_STATE_WORKING timestamp { seconds: " +
                                                       std::to_string(c.seconds) +
                                                       " nanos: " + std::to_string(c.nanos) + " }"));
    ASSERT_TRUE(fromGrpc.ok()) << fromGrpc.error().message();
    // Both timestamps are optional, and this check must come before the dereferences below.
    ASSERT_TRUE(fromJson->timestamp && fromGrpc->timestamp);
    EXPECT_EQ(*fromGrpc->timestamp, *fromJson->timestamp);
    // The equality above would also hold if both readers wrapped in the same way, so the written
    // form is compared with a fixed text too.
    EXPECT_EQ(formatRFC3339Millis(*fromGrpc->timestamp), c.shown);
  }
}

// Each bad record from the agent fails with the record's check inside its wrappers.
TEST(GrpcConvert, ChecksOnTheAgentsRecords) {
  struct Case {
    const char* name;
    std::string text;  // a SendMessageResponse in text form
    std::string want;
  };
  // Records are valid up to the field under test, so that the intended check is reached: an empty
  // "status {}" counts as present and lets a task get as far as its artifacts or history. The
  // wrappers depend on the place, too: a bad status message gains "failed to convert message",
  // while a bad history message has just the history prefix.
  const std::vector<Case> cases = {
      {"message id", "message { role: ROLE_AGENT }", "failed to convert message: message id cannot be empty"},
      {"message role", "message { message_id: 'm' }",
       "failed to convert message: message role cannot be unspecified"},
      {"part content", "message { message_id: 'm' role: ROLE_USER parts { filename: 'x' } }",
       "failed to convert message: failed to convert part: unsupported part type: <nil>"},
      {"task id", "task { status { state: TASK_STATE_WORKING } }",
       "failed to convert task: task id cannot be empty"},
      {"task status", "task { id: 't' }", "failed to convert task: invalid status"},
      {"status message", "task { id: 't' status { message { role: ROLE_AGENT } } }",
       "failed to convert task: failed to convert status: failed to convert message: message id cannot be "
       "empty"},
      {"artifact id", "task { id: 't' status {} artifacts { parts { text: 'x' } } }",
       "failed to convert task: failed to convert artifacts: artifact id cannot be empty"},
      {"history", "task { id: 't' status {} history { message_id: 'h' } }",
       "failed to convert task: failed to convert history: message role cannot be unspecified"},
      {"no payload", "", "unsupported SendMessageResponse payload type: <nil>"},
  };
  for (const auto& c : cases) {
    auto r = fromProto(parseText<pb::SendMessageResponse>(c.text));
    // ASSERT stops here on an unexpected success, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(GrpcConvert, PushConfigs) {
  model::PushConfig c{"ten", "t1", "c1", model::PushAuthInfo{"secret", "Bearer"}, "tok", "https://hook"};
  auto p = toProto(c);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*fromProto(*p), c);
  // The url is the required field; an id alone doesn't make a config.
  EXPECT_EQ(fromProto(parseText<pb::TaskPushNotificationConfig>("id: 'c'")).error().message(),
            "url cannot be empty");
  // Authentication as a whole may be left out, but once it is present it must name a scheme, even
  // when credentials are given.
  EXPECT_EQ(
      fromProto(parseText<pb::TaskPushNotificationConfig>("url: 'u' authentication { credentials: 'x' }"))
          .error()
          .message(),
      "authentication scheme cannot be empty");
  auto none = fromProto(parseText<pb::TaskPushNotificationConfig>("url: 'u'"));
  ASSERT_TRUE(none.ok());
  // Absent authentication stays absent instead of turning into an empty record, which the scheme
  // check would refuse on the way back.
  EXPECT_FALSE(none->authentication.has_value());
}

// Optional fields in the request tell "not asked" from "asked with zero", so the conversion must
// not set a field just because its default is at hand.
TEST(GrpcConvert, RequestsSetOnlyTheFieldsThatArePresent) {
  pb::ListTasksRequest empty = toProto(model::ListTasksRequest{});
  EXPECT_FALSE(empty.has_page_size());
  EXPECT_FALSE(empty.has_history_length());
  EXPECT_FALSE(empty.has_status_timestamp_after());
  EXPECT_TRUE(empty.has_include_artifacts());  // always sent, false here
  // The status enum is compared by value here: a request without a status filter goes out as
  // unspecified.
  EXPECT_EQ(empty.status(), pb::TASK_STATE_UNSPECIFIED);

  model::ListTasksRequest full;
  full.status = model::kTaskStateWorking;
  full.pageSize = 5;
  // Zero is a real request for no history and has to reach the agent as a set field, unlike the
  // unset length above.
  full.historyLength = 0;
  full.statusTimestampAfter = Timestamp{std::chrono::seconds(100)};
  full.includeArtifacts = true;
  pb::ListTasksRequest p = toProto(full);
  EXPECT_EQ(p.page_size(), 5);
  EXPECT_TRUE(p.has_history_length());
  EXPECT_EQ(p.history_length(), 0);
  EXPECT_EQ(p.status_timestamp_after().seconds(), 100);
  EXPECT_EQ(p.status(), pb::TASK_STATE_WORKING);
  EXPECT_TRUE(p.include_artifacts());

  EXPECT_FALSE(toProto(model::GetTaskRequest{"", "t", std::nullopt}).has_history_length());
  // The record holds 64 bits and the wire field 32, so large lengths clamp. Plain narrowing of 1
  // << 40 would keep the low 32 bits, which are all zero, and ask for no history at all.
  EXPECT_EQ(toProto(model::GetTaskRequest{"", "t", int64_t{1} << 40}).history_length(), INT32_MAX);
}

TEST(GrpcConvert, SendMessageRequestCarriesItsConfiguration) {
  model::SendMessageRequest req;
  req.tenant = "ten";
  req.message = model::newMessage(model::kRoleUser, model::List<model::Part>({model::textPart("hi")}));
  model::SendMessageConfig cfg;
  cfg.acceptedOutputModes = model::List<std::string>({"text/plain"});
  cfg.returnImmediately = true;
  cfg.historyLength = 3;
  // Unlike an incoming config, whose url is checked, this one is nested in an outgoing request,
  // with just its url filled in.
  cfg.taskPushNotificationConfig = model::PushConfig{"", "", "", std::nullopt, "", "https://hook"};
  req.configuration = cfg;
  req.metadata = {{"k", "v"}};
  auto p = toProto(req);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->tenant(), "ten");
  EXPECT_EQ(p->message().parts(0).text(), "hi");
  EXPECT_EQ(p->configuration().accepted_output_modes(0), "text/plain");
  EXPECT_TRUE(p->configuration().return_immediately());
  EXPECT_EQ(p->configuration().history_length(), 3);
  EXPECT_EQ(p->configuration().task_push_notification_config().url(), "https://hook");
  EXPECT_EQ(p->metadata().fields().at("k").string_value(), "v");
}

// A card that passes the checks in AgentCardChecks, shared by the two tests below. Keep it valid
// when editing: each failing case there is this card with one thing wrong, so a second fault could
// change which error is reported.
const char* kGoodCard = R"(
  name: 'agent' description: 'does things' version: '1.2'
  supported_interfaces { url: 'https://a.example/grpc' protocol_binding: 'GRPC' protocol_version: '1.0' tenant: 'x' }
  provider { url: 'https://org' organization: 'Org' }
  capabilities { streaming: true extended_agent_card: true extensions { uri: 'urn:e' params { fields { key: 'n' value { number_value: 2 } } } } }
  default_input_modes: 'text/plain' default_output_modes: 'text/plain'
  skills { id: 's' name: 'S' description: 'd' tags: 'x' examples: 'e' }
  security_schemes { key: 'oauth' value { oauth2_security_scheme { flows { device_code {
      device_authorization_url: 'https://d' token_url: 'https://t' scopes { key: 'read' value: 'Read' } } } } } }
  security_schemes { key: 'key' value { api_key_security_scheme { location: 'header' name: 'X-Key' } } }
  security_requirements { schemes { key: 'oauth' value { list: 'read' } } }
  signatures { protected: 'p' signature: 's' header { fields { key: 'kid' value { string_value: 'k1' } } } }
  documentation_url: 'https://docs'
)";

TEST(GrpcConvert, AgentCardConverts) {
  auto card = fromProto(parseText<pb::AgentCard>(kGoodCard));
  ASSERT_TRUE(card.ok()) << card.error().message();
  EXPECT_EQ(card->supportedInterfaces.at(0).tenant, "x");
  EXPECT_EQ(card->provider->organization, "Org");
  EXPECT_TRUE(card->capabilities.streaming);
  EXPECT_TRUE(card->capabilities.extendedAgentCard);
  EXPECT_EQ(card->capabilities.extensions.at(0).params.at("n"), 2);
  // std::get throws when the variant holds another alternative, so these lines also check that the
  // scheme and the flow were converted to the right type, not just that the values match.
  auto& oauth = std::get<model::OAuth2SecurityScheme>(card->securitySchemes.at("oauth"));
  EXPECT_EQ(std::get<model::DeviceCodeOAuthFlow>(oauth.flows).scopes.at("read"), "Read");
  EXPECT_EQ(std::get<model::APIKeySecurityScheme>(card->securitySchemes.at("key")).name, "X-Key");
  EXPECT_EQ(card->securityRequirements.at(0).at("oauth").at(0), "read");
  EXPECT_EQ(card->signatures.at(0).header.at("kid"), "k1");
  EXPECT_EQ(card->documentationUrl, "https://docs");
}

TEST(GrpcConvert, AgentCardChecks) {
  struct Case {
    std::string extra;  // merged into the good card after the clearing
    std::string clear;  // a field of the good card to clear first
    std::string want;
  };
  // Merging appends to repeated fields, so an extra interface, skill or signature comes after the
  // good one, and the case shows that later entries are checked as well. Merging into a single
  // message combines fields instead: the provider must be cleared first, or it would keep the
  // organization 'Org' and pass.
  const std::vector<Case> cases = {
      {"", "name", "agent card name cannot be empty"},
      {"", "description", "agent card description cannot be empty"},
      {"", "supported_interfaces",
       "failed to convert supported interfaces: supported interfaces cannot be empty"},
      {"supported_interfaces { protocol_binding: 'GRPC' }", "",
       "failed to convert supported interfaces: url cannot be empty"},
      {"supported_interfaces { url: 'u' }", "",
       "failed to convert supported interfaces: protocol binding cannot be empty"},
      {"provider { url: 'u' }", "provider", "failed to convert agent provider: organization cannot be empty"},
      {"", "version", "agent card version cannot be empty"},
      {"", "capabilities", "failed to convert agent capabilities: capabilities is nil"},
      {"", "default_input_modes", "default input modes cannot be empty"},
      {"", "default_output_modes", "default output modes cannot be empty"},
      {"", "skills", "failed to convert skills: skills cannot be empty"},
      {"skills { name: 'n' description: 'd' tags: 't' }", "",
       "failed to convert skills: skill ID cannot be empty"},
      {"skills { id: 'i' name: 'n' description: 'd' }", "",
       "failed to convert skills: skill tags cannot be empty"},
      {"security_schemes { key: 'x' value {} }", "",
       "failed to convert security schemes: unsupported security scheme type: <nil>"},
      {"security_schemes { key: 'x' value { oauth2_security_scheme {} } }", "",
       "failed to convert security schemes: oauth flows is nil"},
      {"security_schemes { key: 'x' value { oauth2_security_scheme { flows {} } } }", "",
       "failed to convert security schemes: unsupported oauth flow type: <nil>"},
      {"signatures { signature: 's' }", "",
       "failed to convert signatures: signature protected cannot be empty"},
      {"signatures { protected: 'p' }", "", "failed to convert signatures: signature cannot be empty"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, because the clearing and merging below change the message.
    auto msg = parseText<pb::AgentCard>(kGoodCard);
    if (!c.clear.empty()) {
      // The field is looked up by name at run time, and the ASSERT makes a misspelt name fail
      // instead of leaving the card untouched.
      const auto* field = msg.GetDescriptor()->FindFieldByName(c.clear);
      ASSERT_NE(field, nullptr) << c.clear;
      msg.GetReflection()->ClearField(&msg, field);
    }
    // MergeFromString keeps what the message already holds, whereas ParseFromString would clear it
    // first. An empty extra leaves the card as it is.
    ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(c.extra, &msg)) << c.extra;
    auto card = fromProto(msg);
    ASSERT_FALSE(card.ok()) << c.want;
    EXPECT_EQ(card.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kivo::protocol::grpc::detail
