/*
 * Checks how Part and Message are read from and written to JSON, and how new messages get their
 * ids. A part carries one of four contents, chosen by which key is present, and reading reports
 * bad input through Result instead of throwing. Messages build on this: their parts go through the
 * same reading, and the error of a bad part comes out unchanged.
 */
#include "protocol/model/message.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "test_util.hpp"

namespace kivo::protocol::model {
namespace {

TEST(PartJson, ReadsTheContentKind) {
  struct Case {
    const char* json;
    const char* kind;  // text, raw, data, url
    Json value;        // the content (raw as the decoded bytes)
  };
  // An empty text or raw still counts as content, but an empty url counts as absent, so
  // {"data":"x","url":""} is a data part. A null data counts only when it stands alone: beside
  // "hi" it is ignored, by itself it gives a data part holding null.
  const Case cases[] = {
      {R"({"text":""})", "text", ""},
      {R"({"text":"hi","data":null})", "text", "hi"},
      {R"({"data":null})", "data", nullptr},
      {R"({"data":{"b":[1,2],"a":true}})", "data", Json::parse(R"({"a":true,"b":[1,2]})")},
      {R"({"data":"x","url":""})", "data", "x"},
      {R"({"raw":"aGVsbG8="})", "raw", "hello"},
      {R"({"raw":""})", "raw", ""},
      {R"({"url":"https://example.com/f.png","mediaType":"image/png"})", "url", "https://example.com/f.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Part> p = fromJsonText<Part>(c.json);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The url kind is what remains when the other three say no. The comparison of the value below
    // confirms it.
    std::string kind = p->isText() ? "text" : p->isRaw() ? "raw" : p->isData() ? "data" : "url";
    EXPECT_EQ(kind, c.kind);
    Json got = kind == "text"  ? Json(p->text())
               : kind == "raw" ? Json(p->raw())
               : kind == "url" ? Json(p->url())
                               : p->data();
    EXPECT_EQ(got, c.value);
  }
}

TEST(PartJson, AccessorsOfOtherKindsAreEmpty) {
  Part p = dataPart(Json{{"k", 1}});
  EXPECT_EQ(p.text(), "");
  EXPECT_EQ(p.raw(), "");
  EXPECT_EQ(p.url(), "");
  EXPECT_TRUE(textPart("x").data().is_null());
}

TEST(PartJson, RejectsMissingOrSeveralContents) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The number of contents found decides the message. With none, the keys that were present are
  // listed, including an empty url that did not count; with more than one, the number is given,
  // and there an empty raw is counted, which makes 4 in the last case.
  const Case cases[] = {
      {R"({"url":""})", "unknown part content type: [url]"},
      {R"({"filename":"a.txt","mediaType":"text/plain"})", "unknown part content type: [filename mediaType]"},
      {R"({})", "unknown part content type: []"},
      {R"({"text":"a","raw":"YQ=="})", "expected exactly one of text, raw, data, or url, got 2"},
      {R"({"text":"a","data":{"x":1}})", "expected exactly one of text, raw, data, or url, got 2"},
      {R"({"text":"a","raw":"","url":"u","data":1})",
       "expected exactly one of text, raw, data, or url, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Part> p = fromJsonText<Part>(c.json);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(PartJson, BadValuesFailWithoutThrowing) {
  for (const char* json : {R"({"raw":"not base64!"})", R"({"text":5})", R"({"metadata":[1]})", R"([1])",
                           R"({"text":"a","filename":false})"}) {
    SCOPED_TRACE(json);
    // An exception escaping from here would fail the test, so reaching the check means the failure
    // came back as a Result.
    Result<Part> p = fromJsonText<Part>(json);
    EXPECT_FALSE(p.ok());
  }
}

TEST(PartJson, WritesOneContentKeyInOrder) {
  Part text = textPart("");
  text.filename = "notes.txt";
  text.mediaType = "text/plain";
  text.setMeta("k", "v");
  // The content key comes first, then filename, mediaType and metadata. This is not alphabetical,
  // so the writer has to keep the order itself.
  EXPECT_EQ(dumpJson(toJson(text)),
            R"({"text":"","filename":"notes.txt","mediaType":"text/plain","metadata":{"k":"v"}})");
  EXPECT_EQ(dumpJson(toJson(rawPart(""))), R"({"raw":""})");
  // The length is given because the first byte is NUL and would end a C string. The two bytes 00
  // FF become AP8= in base64.
  EXPECT_EQ(dumpJson(toJson(rawPart(std::string("\x00\xff", 2)))), R"({"raw":"AP8="})");
  EXPECT_EQ(dumpJson(toJson(dataPart(nullptr))), R"({"data":null})");
  // An empty url is left out, so the part is written as {}, which the reader rejects as having no
  // content. The empty raw above is kept.
  EXPECT_EQ(dumpJson(toJson(urlPart(""))), R"({})");
  EXPECT_EQ(dumpJson(toJson(urlPart("https://x"))), R"({"url":"https://x"})");
}

TEST(MessageJson, RoundTripKeepsEveryField) {
  const char* full =
      R"({"messageId":"m1","contextId":"c1","extensions":["urn:ext:a"],"metadata":{"a":1,"b":{"c":null}},)"
      R"("parts":[{"text":"hello"},{"raw":"AQID","filename":"b.bin"},{"data":[1,"two"]},{"url":"https://x/y"}],)"
      R"("referenceTaskIds":["t0"],"role":"ROLE_USER","taskId":"t1"})";
  expectRoundTrip<Message>(full);
  // An empty list has to stay [] and must not turn into the null of a list that was never set, as
  // in the next test.
  expectRoundTrip<Message>(R"({"messageId":"m2","parts":[],"role":"ROLE_AGENT"})");
}

TEST(MessageJson, NeverSetListsAreNullAndRolesAreKept) {
  Message m;
  EXPECT_EQ(dumpJson(toJson(m)), R"({"messageId":"","parts":null,"role":"ROLE_UNSPECIFIED"})");

  struct Case {
    const char* role;
    std::string stored;
  };
  // The unspecified role is stored as an empty string and gets its name back only when written. An
  // unknown role such as "agent" is kept as it came, not rejected or mapped.
  for (const Case& c :
       {Case{"ROLE_UNSPECIFIED", ""}, Case{"ROLE_AGENT", "ROLE_AGENT"}, Case{"agent", "agent"}}) {
    Result<Message> r = fromJsonText<Message>(std::string(R"({"role":")") + c.role + R"("})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->role.value, c.stored);
  }
  EXPECT_EQ(MessageRole().string(), "ROLE_UNSPECIFIED");
}

TEST(MessageJson, UnknownKeysAreIgnoredAndPartErrorsSurface) {
  Result<Message> ok =
      fromJsonText<Message>(R"({"messageId":"m","kind":"message","parts":[{"text":"a","x":1}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->parts.at(0).text(), "a");

  // The first part is good, so one bad part later in the list is enough to fail the whole message.
  Result<Message> bad = fromJsonText<Message>(R"({"messageId":"m","parts":[{"text":"a"},{"url":""}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown part content type: [url]");

  Result<Message> wrongType = fromJsonText<Message>(R"({"messageId":7})");
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().message(),
            "json: cannot unmarshal number into Message.messageId of type string");
}

TEST(MessageJson, NewMessageHasAVersion7Id) {
  Message m = newMessage(kRoleUser, {textPart("hi")});
  ASSERT_EQ(m.messageId.size(), 36u);
  EXPECT_TRUE(isUuid(m.messageId));
  // Index 14 follows 8 digits, a dash, 4 digits and another dash, which is where a UUID holds its
  // version. The size was asserted first to make this index valid.
  EXPECT_EQ(m.messageId[14], '7');
  EXPECT_NE(m.messageId, newMessage(kRoleUser, {}).messageId);
  for (char c : m.messageId) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

}  // namespace
}  // namespace kivo::protocol::model
