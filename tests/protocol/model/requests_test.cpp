/*
 * Pins down how the request and response records look as JSON and how their readers treat bad
 * input. Records pass through toJson and dumpJson on the way out and fromJsonText on the way in,
 * and the results are compared as text, so key order and the presence of a key matter as much as
 * its value. Default records show which keys are written regardless, filled ones go through
 * expectRoundTrip, and the failure tests compare or search the message in the returned Result.
 */
#include "protocol/model/requests.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

TEST(RequestJson, EmptyRecordsWriteOnlyRequiredKeys) {
  struct Case {
    OrderedJson written;
    const char* want;
  };
  // A default record shows which keys are required: these appear even when empty, while tenant,
  // metadata and paging fields vanish. An unset list is written as null here, yet the round-trip
  // test below keeps "tasks":[] as [], so an unset list and an empty one must stay
  // distinguishable.
  const Case cases[] = {
      {toJson(SendMessageRequest{}),
       R"({"message":{"messageId":"","parts":null,"role":"ROLE_UNSPECIFIED"}})"},
      {toJson(SendMessageConfig{}), R"({})"},
      {toJson(GetTaskRequest{}), R"({"id":""})"},
      {toJson(ListTasksRequest{}), R"({})"},
      {toJson(ListTasksResponse{}), R"({"tasks":null,"totalSize":0,"pageSize":0,"nextPageToken":""})"},
      {toJson(CancelTaskRequest{}), R"({"id":""})"},
      {toJson(SubscribeToTaskRequest{}), R"({"id":""})"},
      {toJson(GetTaskPushConfigRequest{}), R"({"taskId":"","id":""})"},
      {toJson(ListTaskPushConfigRequest{}), R"({"taskId":""})"},
      {toJson(ListTaskPushConfigResponse{}), R"({"configs":null})"},
      {toJson(DeleteTaskPushConfigRequest{}), R"({"taskId":"","id":""})"},
      {toJson(GetExtendedAgentCardRequest{}), R"({})"},
      {toJson(PushConfig{}), R"({"taskId":"","url":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumpJson(c.written), c.want);
}

TEST(RequestJson, FullRecordsRoundTrip) {
  // expectRoundTrip compares dumps with the key order kept, so the keys in these literals stand in
  // the order in which the writer emits them. Moving a key here breaks the test even though the
  // JSON means the same.
  expectRoundTrip<SendMessageRequest>(
      R"({"tenant":"acme","configuration":{"acceptedOutputModes":["text/plain"],"returnImmediately":true,)"
      R"("historyLength":0,"taskPushNotificationConfig":{"taskId":"t","id":"p1","authentication":{"credentials":"s3cret",)"
      R"("scheme":"Bearer"},"token":"tok","url":"https://hook.example/cb"}},)"
      R"("message":{"messageId":"m","parts":[{"text":"hi"}],"role":"ROLE_USER"},"metadata":{"trace":"abc"}})");
  expectRoundTrip<GetTaskRequest>(R"({"tenant":"acme","id":"t","historyLength":5})");
  expectRoundTrip<ListTasksRequest>(
      R"({"tenant":"acme","contextId":"c","status":"TASK_STATE_WORKING","pageSize":50,"pageToken":"next",)"
      R"("historyLength":0,"statusTimestampAfter":"2025-01-31T09:05:07.120Z","includeArtifacts":true})");
  // The total 12345678901 is larger than a 32-bit integer can hold, so the round trip fails if the
  // count is narrowed on the way in or out. The empty nextPageToken is a required key and must
  // survive.
  expectRoundTrip<ListTasksResponse>(
      R"({"tasks":[{"id":"t","contextId":"c","status":{"state":"TASK_STATE_COMPLETED"}}],"totalSize":12345678901,)"
      R"("pageSize":1,"nextPageToken":""})");
  expectRoundTrip<ListTasksResponse>(R"({"tasks":[],"totalSize":0,"pageSize":0,"nextPageToken":"x"})");
  expectRoundTrip<CancelTaskRequest>(R"({"tenant":"acme","id":"t","metadata":{"reason":"done"}})");
  expectRoundTrip<SubscribeToTaskRequest>(R"({"tenant":"acme","id":"t"})");
  expectRoundTrip<GetTaskPushConfigRequest>(R"({"tenant":"acme","taskId":"t","id":"p"})");
  expectRoundTrip<ListTaskPushConfigRequest>(
      R"({"tenant":"acme","taskId":"t","pageSize":10,"pageToken":"n"})");
  expectRoundTrip<ListTaskPushConfigResponse>(
      R"({"configs":[{"taskId":"t","url":"https://h"},{"tenant":"x","taskId":"t","id":"2","url":"https://g"}],"nextPageToken":"n"})");
  expectRoundTrip<DeleteTaskPushConfigRequest>(R"({"tenant":"acme","taskId":"t","id":"p"})");
  expectRoundTrip<GetExtendedAgentCardRequest>(R"({"tenant":"acme"})");
}

TEST(RequestJson, HistoryLengthZeroIsDistinctFromAbsent) {
  // Leaving historyLength unset and setting it to 0 are different requests, so the field is
  // optional and the writer tests for presence, not for a non-zero value.
  GetTaskRequest r;
  r.id = "t";
  EXPECT_EQ(dumpJson(toJson(r)), R"({"id":"t"})");
  r.historyLength = 0;
  EXPECT_EQ(dumpJson(toJson(r)), R"({"id":"t","historyLength":0})");
  Result<GetTaskRequest> read = fromJsonText<GetTaskRequest>(R"({"id":"t","historyLength":0})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->historyLength, std::optional<int64_t>(0));
  // An explicit null reads as absent, neither as 0 nor as an error.
  EXPECT_FALSE(fromJsonText<GetTaskRequest>(R"({"id":"t","historyLength":null})")->historyLength.has_value());
}

TEST(RequestJson, BadNumbersFail) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The message names the record, the field and the expected type. Numbers are quoted in it,
  // strings are not. 9223372036854775808 is one more than the largest int64, so it must be refused
  // and not wrapped to a negative value.
  const Case cases[] = {
      {R"({"pageSize":1.5})",
       "json: cannot unmarshal number 1.5 into ListTasksRequest.pageSize of type int64"},
      {R"({"pageSize":"10"})", "json: cannot unmarshal string into ListTasksRequest.pageSize of type int64"},
      {R"({"pageSize":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into ListTasksRequest.pageSize of type int64"},
      {R"({"includeArtifacts":"true"})",
       "json: cannot unmarshal string into ListTasksRequest.includeArtifacts of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ListTasksRequest> r = fromJsonText<ListTasksRequest>(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The reader checks type and range of the integer but not its meaning: -3 is a valid int64 and
  // passes through, so a limit on page sizes has to be applied by whoever uses the record.
  Result<ListTasksRequest> negative = fromJsonText<ListTasksRequest>(R"({"pageSize":-3})");
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->pageSize, -3);
}

TEST(RequestJson, MalformedTextFailsWithoutThrowing) {
  // The text stops right after the colon. The parser's failure has to arrive as an error in the
  // Result, because callers of fromJsonText check ok() and do not expect an exception.
  Result<SendMessageRequest> r = fromJsonText<SendMessageRequest>(R"({"message":)");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid JSON"), std::string::npos);
}

}  // namespace
}  // namespace kivo::protocol::model
