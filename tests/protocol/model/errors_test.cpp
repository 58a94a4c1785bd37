/*
 * Pins the mapping between error sentinels, reason strings and JSON-RPC codes, and the behaviour
 * of the ProtocolError record that carries one such kind with its details. The first two tests
 * look at the table from both sides: one walks it and asks that the lookups lead back to the same
 * row, the other compares it with values written out by hand. The record tests follow a kind
 * through wrapping, message text and the ErrorInfo detail derived from its reason. The last two
 * tests cover Typed in JSON and the case-insensitive ServiceParams map, both of which a
 * ProtocolError holds.
 */
#include "protocol/model/errors.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

TEST(ErrorKinds, TableIsCompleteAndLookupsAgree) {
  const auto& kinds = errorKinds();
  // The hand-written list in the next test also has 17 rows but compares no sizes, so this count
  // is what makes an added kind show up. Raise it together with the two counts below and add a row
  // to that list.
  ASSERT_EQ(kinds.size(), 17u);
  // Sets drop duplicates, so a size of 17 after the loop proves that no two kinds share a code or
  // a reason.
  std::set<int> codes;
  std::set<std::string_view> reasons;
  for (const ErrorKind& k : kinds) {
    SCOPED_TRACE(k.reason);
    EXPECT_EQ(k.sentinel->message(), k.text);
    // Compares addresses: a lookup has to return the row of the table itself, not an equal copy.
    // This is also why the loop variable is a reference.
    EXPECT_EQ(errorKindByReason(k.reason), &k);
    EXPECT_EQ(errorKindByJsonRpcCode(k.jsonRpcCode), &k);
    // Two layers of wrapping show that the search goes down the whole chain and not just one
    // level.
    EXPECT_EQ(errorKindOf(wrap(wrap(*k.sentinel, "inner"), "outer")), &k);
    codes.insert(k.jsonRpcCode);
    reasons.insert(k.reason);
  }
  EXPECT_EQ(codes.size(), 17u);
  EXPECT_EQ(reasons.size(), 17u);
  EXPECT_EQ(errorKindByReason("TASK_NOT_CANCELABLE")->jsonRpcCode, -32002);
  EXPECT_EQ(errorKindByJsonRpcCode(-31403)->sentinel, &kUnauthorized);
  EXPECT_EQ(errorKindByJsonRpcCode(-1), nullptr);
  EXPECT_EQ(errorKindOf(Error::msg("task not found")), nullptr);  // identity, not text
  // An error of no known kind has no row, yet it still gets a reason to send, the one of
  // kInternalError.
  EXPECT_EQ(reasonOf(Error::msg("x")), "INTERNAL_ERROR");
}

// Every kind with its names on the wire, written out here rather than read from the code's table, so
// that two codes or reasons swapped in that table fail.
TEST(ErrorKinds, WireNamesOfEveryKind) {
  struct Case {
    // Held as a pointer because kinds are told apart by the address of the sentinel.
    const Error* kind;
    const char* reason;
    const char* text;
    int jsonRpcCode;
  };
  const Case cases[] = {
      {&kParseError, "PARSE_ERROR", "parse error", -32700},
      {&kInvalidRequest, "INVALID_REQUEST", "invalid request", -32600},
      {&kMethodNotFound, "METHOD_NOT_FOUND", "method not found", -32601},
      {&kInvalidParams, "INVALID_PARAMS", "invalid params", -32602},
      {&kInternalError, "INTERNAL_ERROR", "internal error", -32603},
      {&kServerError, "SERVER_ERROR", "server error", -32000},
      {&kTaskNotFound, "TASK_NOT_FOUND", "task not found", -32001},
      {&kTaskNotCancelable, "TASK_NOT_CANCELABLE", "task cannot be canceled", -32002},
      {&kPushNotificationNotSupported, "PUSH_NOTIFICATION_NOT_SUPPORTED", "push notification not supported",
       -32003},
      {&kUnsupportedOperation, "UNSUPPORTED_OPERATION", "this operation is not supported", -32004},
      {&kContentTypeNotSupported, "CONTENT_TYPE_NOT_SUPPORTED", "incompatible content types", -32005},
      {&kInvalidAgentResponse, "INVALID_AGENT_RESPONSE", "invalid agent response", -32006},
      {&kExtendedCardNotConfigured, "EXTENDED_AGENT_CARD_NOT_CONFIGURED", "extended card not configured",
       -32007},
      {&kExtensionSupportRequired, "EXTENSION_SUPPORT_REQUIRED", "extension support required", -32008},
      {&kVersionNotSupported, "VERSION_NOT_SUPPORTED", "this version is not supported", -32009},
      {&kUnauthenticated, "UNAUTHENTICATED", "unauthenticated", -31401},
      {&kUnauthorized, "UNAUTHORIZED", "permission denied", -31403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(c.kind->message(), c.text);
    const ErrorKind* byCode = errorKindByJsonRpcCode(c.jsonRpcCode);
    // ASSERT stops the test here, since the next lines dereference the pointer.
    ASSERT_NE(byCode, nullptr);
    EXPECT_EQ(byCode->sentinel, c.kind);
    EXPECT_EQ(byCode->reason, c.reason);
    const ErrorKind* byReason = errorKindByReason(c.reason);
    ASSERT_NE(byReason, nullptr);
    EXPECT_EQ(byReason->sentinel, c.kind);
    EXPECT_EQ(byReason->jsonRpcCode, c.jsonRpcCode);
    EXPECT_EQ(reasonOf(wrap(*c.kind, "outer")), c.reason);
  }
}

TEST(ProtocolErrorRecord, KindIsFoundThroughWrapping) {
  // The record's own text replaces that of its kind, so the full message reads "failed to get
  // task: no task abc" and "task not found" appears nowhere in it. The kind must therefore be
  // found by identity through both the wrapper and the record.
  Error e = wrap(ProtocolError(kTaskNotFound, "no task abc").toError(), "failed to get task");
  EXPECT_TRUE(is(e, kTaskNotFound));
  EXPECT_FALSE(is(e, kTaskNotCancelable));
  EXPECT_EQ(e.message(), "failed to get task: no task abc");
  const ProtocolError* pe = as<ProtocolError>(e);
  ASSERT_NE(pe, nullptr);
  // The record comes back without the prefix that wrap added, so the text meant for the peer stays
  // separate from local context.
  EXPECT_EQ(pe->peerMessage, "no task abc");
  EXPECT_EQ(errorKindOf(e)->reason, "TASK_NOT_FOUND");
}

TEST(ProtocolErrorRecord, TextFallsBackToKindThenInternalError) {
  // The order of choice is the record's own message, then the text of its kind, then "internal
  // error" for a record with neither. A wrapped kind counts with its whole text, as "bad id:
  // invalid params" shows.
  EXPECT_EQ(newProtocolError(kUnauthenticated).message(), "unauthenticated");
  EXPECT_EQ(newProtocolError(kUnauthenticated, "token expired").message(), "token expired");
  EXPECT_EQ(ProtocolError().message(), "internal error");
  EXPECT_EQ(ProtocolError(wrap(kInvalidParams, "bad id")).message(), "bad id: invalid params");
}

TEST(ProtocolErrorRecord, ErrorInfoIsCreatedOnceWithReasonAndDomain) {
  // The kind sits below a wrapper here, and the reason is still taken from it rather than falling
  // back to INTERNAL_ERROR.
  ProtocolError e(wrap(kVersionNotSupported, "v9"));
  Typed& first = e.errorInfo();
  EXPECT_EQ(first.typeUrl, "type.googleapis.com/google.rpc.ErrorInfo");
  EXPECT_EQ(first.value.at("reason"), "VERSION_NOT_SUPPORTED");
  EXPECT_EQ(first.value.at("domain"), kProtocolErrorDomain);
  // The first call stored the detail in typedDetails, so the second finds that entry instead of
  // adding another. Without this, reading the info twice would send it twice.
  Typed& second = e.errorInfo();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(e.typedDetails.size(), 1u);

  ProtocolError plain(Error::msg("boom"));
  // std::as_const picks the const overload, which has to build the detail without storing it.
  EXPECT_EQ(std::as_const(plain).errorInfo().value.at("reason"), "INTERNAL_ERROR");
  EXPECT_TRUE(plain.typedDetails.empty());  // the const form records nothing
}

TEST(ProtocolErrorRecord, ExistingErrorInfoDetailWins) {
  ProtocolError e(kTaskNotFound);
  Typed other{std::string(kStructTypeUrl), {{"a", 1}}};
  Typed info{std::string(kErrorInfoTypeUrl), {{"reason", "CUSTOM"}, {"domain", "elsewhere"}}};
  // The ErrorInfo stands second, behind a Struct, so the search has to go by type URL and not by
  // position. Its reason CUSTOM stays although the kind would give TASK_NOT_FOUND, and the size
  // stays at 2 because nothing is created.
  e.withTypedDetails({other, info});
  EXPECT_EQ(e.errorInfo().value.at("reason"), "CUSTOM");
  EXPECT_EQ(e.typedDetails.size(), 2u);
}

TEST(ProtocolErrorRecord, BuildersReturnTheSameRecord) {
  ProtocolError e(kUnauthorized, "nope");
  // The order of the chain fixes the positions checked below: withErrorInfoMeta creates the
  // ErrorInfo at index 0, then withTypedDetails adds the Struct behind it. It must add and not
  // replace, or the size would be 1.
  ProtocolError& same = e.withDetails({{"field", "x"}})
                            .withErrorInfoMeta({{"scope", "admin"}})
                            .withTypedDetails({Typed{std::string(kStructTypeUrl), {{"b", 2}}}})
                            .withServiceParams(ServiceParams{{"WWW-Authenticate", {"Bearer"}}});
  EXPECT_EQ(&same, &e);
  EXPECT_EQ(e.details.at("field"), "x");
  ASSERT_EQ(e.typedDetails.size(), 2u);
  EXPECT_EQ(e.typedDetails[0].typeUrl, kErrorInfoTypeUrl);
  EXPECT_EQ(e.typedDetails[0].value.at("reason"), "UNAUTHORIZED");
  EXPECT_EQ(e.typedDetails[0].value.at("metadata"), Json({{"scope", "admin"}}));
  EXPECT_EQ(e.serviceParams.get("www-authenticate"), std::vector<std::string>{"Bearer"});
}

TEST(TypedJson, TypeUrlTravelsAsAtType) {
  Typed t = expectRoundTrip<Typed>(
      R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","domain":"a2a-protocol.org","metadata":{"k":"v"},"reason":"TASK_NOT_FOUND"})");
  EXPECT_EQ(t.typeUrl, kErrorInfoTypeUrl);
  // The type moves out of the value into typeUrl, so it is not held in two places that could
  // disagree.
  EXPECT_EQ(t.value.count("@type"), 0u);
  EXPECT_EQ(t.value.at("reason"), "TASK_NOT_FOUND");

  // A missing @type and one that is not a string both fall back to the Struct type. The 7 is
  // dropped rather than kept as an ordinary member, which is why both texts give the same value.
  for (const char* json : {R"({"field":"x"})", R"({"@type":7,"field":"x"})"}) {
    SCOPED_TRACE(json);
    Result<Typed> r = fromJsonText<Typed>(json);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->typeUrl, "type.googleapis.com/google.protobuf.Struct");
    EXPECT_EQ(r->value, (Metadata{{"field", "x"}}));
  }
  EXPECT_FALSE(fromJsonText<Typed>("[1]").ok());
}

TEST(ServiceParamsMap, NamesAreLowerCasedAndValuesKeptOnce) {
  ServiceParams p;
  p.append("A2A-Version", "1.0");
  p.append("X-Trace", {"a", "b"});
  // This adds to the entry made as X-Trace. The value b is already there, so {a, b} and {b, c}
  // give {a, b, c} in order of first appearance.
  p.append("x-trace", {"b", "c"});
  // Appending no values must not create an entry, so has("empty") is false below.
  p.append("Empty", ServiceParams::Values{});
  p.append("x-one", std::string("v"));
  EXPECT_EQ(p.get("a2a-version"), std::vector<std::string>{"1.0"});
  EXPECT_EQ(p.get("X-TRACE"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(p.has("empty"));
  EXPECT_EQ(p.get("X-One"), std::vector<std::string>{"v"});
  EXPECT_TRUE(p.get("missing").empty());
  // Unlike append, set replaces the earlier values: 1.0 is gone and only 0.3 is left.
  p.set("A2A-VERSION", {"0.3"});
  EXPECT_EQ(p.get("a2a-version"), std::vector<std::string>{"0.3"});

  ServiceParams copy = p;
  copy.append("x-trace", {"d"});
  EXPECT_EQ(p.get("x-trace").size(), 3u);  // copies are deep
  std::vector<std::string> names;
  for (const auto& [name, values] : copy) names.push_back(name);
  // Iteration goes by name and not by insertion, so x-one comes before x-trace although it was
  // added later.
  EXPECT_EQ(names, (std::vector<std::string>{"a2a-version", "x-one", "x-trace"}));
  copy.erase("X-Trace");
  EXPECT_EQ(copy.size(), 2u);
}

}  // namespace
}  // namespace kivo::protocol::model
