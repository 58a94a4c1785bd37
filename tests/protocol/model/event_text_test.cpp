/*
 * Checks decodeEventText, which turns text straight into an event, against the general path
 * through parseJson and fromJson. Where a case is marked as readable, both must give equal events
 * that are written as the same JSON. Elsewhere decodeEventText has to return nullopt, which covers
 * malformed text as well as valid events it does not handle, such as a task event. The first test
 * runs its cases both as a bare stream item and inside a JSON-RPC envelope; the second covers what
 * differs between these two forms.
 */
#include "protocol/model/event_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::protocol::model {
namespace {

// The full decoding of an item: the JSON document, then the StreamResponse record. Nullopt where the
// full decoding gives no event (an error, or the agent's error object).
std::optional<Event> fullDecoding(std::string_view text, EventTextForm form) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = doc->find("error");
  // Only an error member at the top level of the text counts, and a null one is treated as absent.
  // An error inside the result is not looked at here.
  if (error != doc->end() && !error->is_null()) return std::nullopt;
  // Points into doc rather than copying, so doc has to stay alive and unchanged until fromJson has
  // read from it.
  const Json* response = &*doc;
  if (form == EventTextForm::kJsonRpcResponse) {
    auto result = doc->find("result");
    if (result == doc->end()) return std::nullopt;
    response = &*result;
  }
  auto r = fromJson<StreamResponse>(*response);
  if (!r) return std::nullopt;
  return r->event;
}

// The result comes last and the text is inserted unchecked, so a broken item also gives a broken
// envelope.
std::string inEnvelope(const std::string& response) {
  return R"({"jsonrpc":"2.0","id":"1","result":)" + response + "}";
}

// Each item in both forms (alone, and as the result of a JSON-RPC response): either read, giving exactly
// the event of the full decoding (its written form included), or declined.
TEST(EventText, ReadsWhatTheFullDecodingReadsAndDeclinesTheRest) {
  // Inside the three objects of its case this makes 73 open levels for an item, and 74 with the
  // envelope. The exact depth at which decoding stops is not pinned by this.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case holds a NUL byte. That case passes its
    // length, 21: 19 bytes of JSON, the NUL and an x.
    std::string text;
    // Says what decodeEventText does, not whether the text is valid. For false, the full decoding
    // is not consulted at all.
    bool read;
  };
  // Several cases come in pairs that mark a boundary. In metadata, an integer of 18 digits is read
  // but one of 19 is declined, as are fractions and exponents; in a skipped member these same
  // number forms are accepted, since no value has to be kept. A repeated metadata key keeps its
  // last value, while a repeated known field is declined. A surrogate pair in escapes is read, but
  // a lone half is not. When the decoder learns a new form, move its case to the upper group so
  // that it is compared with the full decoding.
  const Case cases[] = {
      {"a status update with metadata",
       R"({"statusUpdate":{"taskId":"task-7","contextId":"ctx-1","status":{"state":"TASK_STATE_WORKING",)"
       R"("timestamp":"2025-01-31T09:05:07.120Z"},"metadata":{"seq":123456}}})",
       true},
      {"a status message with escapes and UTF-8",
       R"({"statusUpdate":{"taskId":"t","status":{"state":"TASK_STATE_INPUT_REQUIRED","message":{"messageId":"m",)"
       R"("role":"ROLE_AGENT","parts":[{"text":"a\"b\\c\/d\b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 é 日本 😀"}]}}}})",
       true},
      {"an artifact chunk",
       R"({"artifactUpdate":{"append":true,"lastChunk":false,"taskId":"t","contextId":"c","artifact":{)"
       R"("artifactId":"a1","name":"r.md","description":"d","extensions":["urn:x"],"metadata":{"m":{"n":[1]}},)"
       R"("parts":[{"text":"chunk","filename":"r.md","mediaType":"text/markdown","metadata":{"p":true}}]}}})",
       true},
      {"a message event",
       R"({"message":{"messageId":"m","role":"ROLE_UNSPECIFIED","parts":[],"extensions":null,)"
       R"("referenceTaskIds":["a",null],"metadata":{},"taskId":"t","contextId":"c"}})",
       true},
      {"null members everywhere",
       R"({"task":null,"message":null,"artifactUpdate":null,"statusUpdate":{"taskId":null,"contextId":null,)"
       R"("status":{"state":null,"timestamp":null,"message":null},"metadata":null}})",
       true},
      {"a null status and artifact", R"({"statusUpdate":{"status":null}})", true},
      {"an empty artifact update", R"({"artifactUpdate":{"artifact":null,"append":null}})", true},
      {"unknown members of every shape",
       R"({"x":[1,{"y":[true,false,null,-2,"s"]}],"statusUpdate":{"z":{"a":-5},"taskId":"t"},"w":{}})", true},
      {"metadata: a repeated key keeps its last value",
       R"({"statusUpdate":{"metadata":{"k":1,"k":{"deep":[0,-0,999999999999999999,-7]}}}})", true},
      {"an unknown state", R"({"statusUpdate":{"status":{"state":"TASK_STATE_SLEEPING"}}})", true},
      {"whitespace between tokens", " \r\n\t{ \"statusUpdate\" : { \"taskId\" : \"t\" } } \n", true},
      {"numbers of every form in members kivo skips",
       R"({"x":[1.5,-2e-3,1E308,12345678901234567890],"statusUpdate":{"taskId":"t","y":{"z":-0.25}}})", true},
      {"escaped member names", R"({"status\u0055pdate":{"task\u0049d":"t","metadat\u0061":{"\u006b":1}}})", true},

      {"a task event", R"({"task":{"id":"t","contextId":"c","status":{"state":"TASK_STATE_WORKING"}}})", false},
      {"a data part", R"({"message":{"messageId":"m","parts":[{"data":{"a":1}}]}})", false},
      {"a raw part", R"({"message":{"messageId":"m","parts":[{"raw":"AAEC"}]}})", false},
      {"a url part beside text", R"({"message":{"messageId":"m","parts":[{"text":"a","url":""}]}})", false},
      {"a part with null text", R"({"message":{"messageId":"m","parts":[{"text":null}]}})", false},
      {"a null part", R"({"message":{"messageId":"m","parts":[null]}})", false},
      {"a fraction", R"({"statusUpdate":{"metadata":{"f":0.5}}})", false},
      {"an exponent", R"({"statusUpdate":{"metadata":{"f":1e3}}})", false},
      {"a 19-digit integer", R"({"statusUpdate":{"metadata":{"n":1000000000000000000}}})", false},
      {"a leading zero", R"({"statusUpdate":{"metadata":{"n":01}}})", false},
      {"a repeated event member", R"({"statusUpdate":{"taskId":"a"},"statusUpdate":null})", false},
      {"a repeated field", R"({"statusUpdate":{"taskId":"a","taskId":"b"}})", false},
      {"two events", R"({"statusUpdate":{},"message":{"messageId":"m"}})", false},
      {"no event", R"({"other":1})", false},
      {"only null", R"({"statusUpdate":null})", false},
      {"a number for a text", R"({"statusUpdate":{"taskId":5}})", false},
      {"a string for a flag", R"({"artifactUpdate":{"append":"yes"}})", false},
      {"a bad timestamp", R"({"statusUpdate":{"status":{"timestamp":"yesterday"}}})", false},
      {"a list for the status", R"({"statusUpdate":{"status":[]}})", false},
      {"an overlong UTF-8 form", "{\"statusUpdate\":{\"taskId\":\"\xC0\xAF\"}}", false},
      {"an encoded surrogate", "{\"statusUpdate\":{\"taskId\":\"\xED\xA0\x80\"}}", false},
      {"past U+10FFFF", "{\"statusUpdate\":{\"taskId\":\"\xF4\x90\x80\x80\"}}", false},
      {"a cut UTF-8 sequence", "{\"statusUpdate\":{\"taskId\":\"\xE6\x97\"}}", false},
      {"a lone surrogate escape", R"({"statusUpdate":{"taskId":"\ud800"}})", false},
      {"a lone low surrogate escape", R"({"statusUpdate":{"taskId":"\udc00x"}})", false},
      {"an unknown escape", R"({"statusUpdate":{"taskId":"\x"}})", false},
      {"a control character", "{\"statusUpdate\":{\"taskId\":\"a\tb\"}}", false},
      {"data after the value", R"({"statusUpdate":{}} x)", false},
      {"a second value", R"({"statusUpdate":{}}{})", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"statusUpdate\":{}}", false},
      {"a NUL byte after the value", std::string("{\"statusUpdate\":{}}\0x", 21), false},
      {"a cut text", R"({"statusUpdate":{"taskId":"t"})", false},
      {"a trailing comma", R"({"statusUpdate":{"taskId":"t",}})", false},
      {"a misspelt literal", R"({"statusUpdate":{"status":nul}})", false},
      {"deep nesting", R"({"statusUpdate":{"metadata":{"d":)" + deep + "}}}", false},
      {"not an object", R"(["statusUpdate"])", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    for (EventTextForm form : {EventTextForm::kStreamItem, EventTextForm::kJsonRpcResponse}) {
      // The wrapping must not repair a bad case. The cut text lacks one brace: the envelope's
      // closing brace fills that gap, but then the envelope itself stays open. The empty text
      // leaves "result": without a value.
      std::string text = form == EventTextForm::kStreamItem ? c.text : inEnvelope(c.text);
      SCOPED_TRACE(std::string(c.name) + (form == EventTextForm::kStreamItem ? " (item)" : " (JSON-RPC)"));
      std::optional<Event> quick = decodeEventText(text, form);
      // Decoded before the flag is looked at, so that declined cases run through the decoder in
      // both forms too.
      if (!c.read) {
        EXPECT_FALSE(quick.has_value());
        continue;
      }
      std::optional<Event> full = fullDecoding(text, form);
      // Checked before the quick result, so a case wrongly marked as readable is told apart from a
      // decoder that declines too much. Both optionals have to hold a value before they are
      // dereferenced below.
      ASSERT_TRUE(full.has_value());
      ASSERT_TRUE(quick.has_value());
      EXPECT_EQ(*quick, *full);
      EXPECT_EQ(dumpJson(toJson(StreamResponse{*quick})), dumpJson(toJson(StreamResponse{*full})));
    }
  }
}

// Where the two forms differ: the agent's error object, and the envelope around the result.
TEST(EventText, ErrorMembersAndTheEnvelope) {
  // Readable by itself as a stream item, so in the cases built from it the outcome depends only on
  // what surrounds it.
  const std::string update = R"({"statusUpdate":{"taskId":"t"}})";
  struct Case {
    const char* name;
    std::string text;
    // The form is set per case here, because the same text can be read in one form and declined in
    // the other.
    EventTextForm form;
    bool read;
  };
  // An error object stops the reading only at the top level of the text. In a stream item
  // {"code":5} beside statusUpdate makes it decline, but within a result the same object is just
  // an unknown member and is skipped. The envelope is read loosely otherwise: jsonrpc may be a
  // number and id an object. The result is required, though, and must be neither null nor
  // repeated; keeping the last of two values would turn an update followed by null into no event.
  const Case cases[] = {
      {"an item with an error", R"({"error":{"code":5},"statusUpdate":{}})", EventTextForm::kStreamItem, false},
      {"an item with a null error", R"({"error":null,"statusUpdate":{}})", EventTextForm::kStreamItem, true},
      {"a result holding an error member", inEnvelope(R"({"error":{"code":5},"statusUpdate":{}})"),
       EventTextForm::kJsonRpcResponse, true},
      {"a response with an error", R"({"error":{"code":-32000,"message":"m"},"result":)" + update + "}",
       EventTextForm::kJsonRpcResponse, false},
      {"a response with a null error", R"({"error":null,"result":)" + update + "}",
       EventTextForm::kJsonRpcResponse, true},
      {"jsonrpc and id of any kind", R"({"jsonrpc":2,"id":{"n":[1]},"result":)" + update + "}",
       EventTextForm::kJsonRpcResponse, true},
      {"no result", R"({"jsonrpc":"2.0","id":"1"})", EventTextForm::kJsonRpcResponse, false},
      {"a null result", R"({"result":null})", EventTextForm::kJsonRpcResponse, false},
      {"a repeated result", R"({"result":)" + update + R"(,"result":null})", EventTextForm::kJsonRpcResponse,
       false},
      {"an item read as a response", update, EventTextForm::kJsonRpcResponse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Event> quick = decodeEventText(c.text, c.form);
    // EXPECT lets the remaining cases run after a mismatch, so the comparison below needs its own
    // check that there is an event.
    EXPECT_EQ(quick.has_value(), c.read);
    if (quick) {
      // Compares the optionals themselves, so a full decoding that gives no event fails here
      // instead of being dereferenced.
      EXPECT_EQ(quick, fullDecoding(c.text, c.form));
    }
  }
}

}  // namespace
}  // namespace kivo::protocol::model
