/*
 * Checks a reader that hands out JSON tokens one at a time, and holds it to the full parser: over
 * a table of texts and many generated strings, the two must accept the same input and decode
 * strings alike. next() drives the reader, while raw(), text(), start(), end() and depth()
 * describe the token it gave last, so they have to be called before moving on. After an error the
 * reader stays failed.
 */
#include "base/jsonreader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

// Reads the whole text; true when it ends with kEnd.
bool readsWhole(std::string_view text, int maxDepth = kMaxJsonDepth) {
  JsonReader r(text, maxDepth);
  // Both final tokens must end the loop, because next() keeps giving the same one when it is
  // called again.
  for (;;) {
    JsonToken t = r.next();
    if (t == JsonToken::kEnd) return true;
    if (t == JsonToken::kError) return false;
  }
}

// The reader must accept exactly what the parser accepts; each case also says which it is, so that a
// change on both sides shows too.
TEST(JsonReader, AcceptsExactlyWhatTheParserAccepts) {
  // Among the numbers, the range of a double decides: 308 nines still fit, 309 nines and 1e309 do
  // not, and 1e-400 is too small but accepted. An integer past 64 bits is fine too. Among the
  // strings, a high surrogate escape needs a low one right after it, and raw UTF-8 must be neither
  // overlong, nor an encoded surrogate, nor above U+10FFFF.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      // Values and blanks.
      {"{}", true},
      {" \t\r\n[ ] \n", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"", false},
      {"   ", false},
      {"1", true},
      {"\"x\"", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"nul", false},
      {"truex", false},
      {"True", false},
      {"{} {}", false},
      {"{}x", false},
      // The parser reads a NUL byte after the value as the end of the text.
      {std::string("{}\0", 3), true},
      {std::string("1 \0x]", 5), true},
      {std::string("\0", 1), false},
      {std::string("[\0]", 3), false},
      {"\v{}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{\"a\":1,\"a\":2}", true},
      {"[[[]],{\"k\":[{}]}]", true},
      {"[}", false},
      {"{]", false},
      {"[", false},
      {"]", false},
      {"/* c */ {}", false},
      // Numbers.
      {"-0", true},
      {"0.5e-3", true},
      {"1E+2", true},
      {"-", false},
      {"01", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"0x10", false},
      {"1e308", true},
      {"1e309", false},
      {"-1.8e308", false},
      {"1e-400", true},
      {"18446744073709551616", true},
      {std::string(309, '9'), false},
      {std::string(308, '9'), true},
      {"NaN", false},
      {"Infinity", false},
      // Strings: escapes, surrogates, control characters, UTF-8.
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\\a\"", false},
      {"\"\\'\"", false},
      {"\"\\u00e9\\u00E9\\u0000\"", true},
      {"\"\\u00g9\"", false},
      {"\"\\u12\"", false},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ud83d\"", false},
      {"\"\\ud83dx\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\\ude00\"", false},
      {"\"\\ude00\\ud83d\"", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"\"\x7f\"", true},
      {"\"\xC3\xA9\"", true},
      {"\"\xC0\xAF\"", false},
      {"\"\xC2\"", false},
      {"\"\xE0\xA0\x80\"", true},
      {"\"\xE0\x9F\xBF\"", false},
      {"\"\xED\x9F\xBF\"", true},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xEF\xBF\xBF\"", true},
      {"\"\xF0\x90\x80\x80\"", true},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF4\x8F\xBF\xBF\"", true},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\"abc", false},
      {"\"abc\\", false},
      {"\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // The texts hold zero bytes and broken UTF-8, so they are printed in escaped form to keep a
    // failure readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parseJsonDocument(c.text).ok(), c.valid);
    EXPECT_EQ(readsWhole(c.text), c.valid);
  }
}

TEST(JsonReader, RefusesAContainerPastTheDepthLimit) {
  // Two arrays, an object and an inner array make four containers, which the limit allows. One
  // more is refused even when empty and whatever its kind, while a number inside the fourth adds
  // no level.
  EXPECT_TRUE(readsWhole("[[{\"a\":[]}]]", 4));
  EXPECT_FALSE(readsWhole("[[{\"a\":[[]]}]]", 4));
  EXPECT_FALSE(readsWhole("[[{\"a\":[{}]}]]", 4));
  EXPECT_TRUE(readsWhole("[[{\"a\":[1]}]]", 4));
  EXPECT_TRUE(readsWhole(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  EXPECT_FALSE(readsWhole(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')));
  EXPECT_FALSE(readsWhole(std::string(100000, '[')));
}

TEST(JsonReader, GivesTheTokensInOrderWithTheirText) {
  // The byte order mark and the blank in front make sure that start() and end() count from the
  // first byte of the text and not from the first token.
  std::string text = "\xEF\xBB\xBF {\"a\" : [1, -2.5e3, \"x\\ny\"], \"b\":{}, \"c\":[true,false,null]} ";
  JsonReader r(text);
  // raw is the source text of the token, with quotes and escapes left as written. depth is the
  // level after the token: an opening bracket already counts itself, and a closing one has already
  // left, so the last brace gives 0.
  struct Expected {
    JsonToken token;
    std::string raw;
    int depth;
  } expected[] = {
      {JsonToken::kBeginObject, "{", 1}, {JsonToken::kKey, "\"a\"", 1},     {JsonToken::kBeginArray, "[", 2},
      {JsonToken::kNumber, "1", 2},      {JsonToken::kNumber, "-2.5e3", 2}, {JsonToken::kString, "\"x\\ny\"", 2},
      {JsonToken::kEndArray, "]", 1},    {JsonToken::kKey, "\"b\"", 1},     {JsonToken::kBeginObject, "{", 2},
      {JsonToken::kEndObject, "}", 1},   {JsonToken::kKey, "\"c\"", 1},     {JsonToken::kBeginArray, "[", 2},
      {JsonToken::kTrue, "true", 2},     {JsonToken::kFalse, "false", 2},   {JsonToken::kNull, "null", 2},
      {JsonToken::kEndArray, "]", 1},    {JsonToken::kEndObject, "}", 0},   {JsonToken::kEnd, "", 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.raw);
    ASSERT_EQ(r.next(), e.token);
    EXPECT_EQ(r.raw(), e.raw);
    EXPECT_EQ(text.substr(r.start(), r.end() - r.start()), e.raw);
    EXPECT_EQ(r.depth(), e.depth);
  }
  EXPECT_EQ(r.next(), JsonToken::kEnd);
}

TEST(JsonReader, DecodesStringsAsTheParserDoes) {
  // The last text holds an escaped backslash followed by the plain letters u0041, which must not
  // be taken for a Unicode escape.
  const char* texts[] = {
      "\"plain\"",
      "\"\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"caf\\u00e9 \\u20AC \\ud83d\\ude00 \\u0000 end\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "\"a\\\\u0041\"",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonReader r(text);
    ASSERT_EQ(r.next(), JsonToken::kString);
    auto parsed = parseJsonDocument(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(r.text(), parsed->get<std::string>());
    // Plain means free of backslashes; raw UTF-8 bytes need no decoding and still count as plain.
    EXPECT_EQ(r.plain(), std::string_view(text).find('\\') == std::string_view::npos);
    // The view: into the text when plain, else into the scratch string, whatever that held before.
    std::string scratch = "left over";
    std::string_view view = r.textView(scratch);
    EXPECT_EQ(view, parsed->get<std::string>());
    // text + 1 steps over the opening quote. Since the view may point into scratch, that string
    // must outlive it and stay unchanged while the view is in use.
    EXPECT_EQ(view.data(), r.plain() ? text + 1 : scratch.data());
  }
}

// Strings are scanned eight bytes at a time while nothing in them needs a look: every such byte must
// be caught wherever it falls in a word, and the bytes around it that need none (0x20, 0x7F) pass.
TEST(JsonReader, FindsEveryByteThatNeedsALookWhereverItFalls) {
  // A bare quote ends the string early, and the filler left behind it must then make the whole
  // text invalid. The zero byte needs the counted constructor, as a literal would give an empty
  // string.
  const std::string inserts[] = {"\"",           "\\n",  "\\u00e9",
                                 "\\\"",         "\x01", "\x1f",
                                 "\n",           " ",    "\x7f",
                                 "\x80",         "\xC3", "\xC3\xA9",
                                 "\xE2\x82\xAC", "\xFF", std::string(1, '\0'),
                                 "\xC3\xA9\x01"};
  for (const std::string& insert : inserts) {
    // Eighteen positions take the insert through each offset of an eight-byte word at least twice,
    // and at least seven filler bytes follow it, so it is also met well inside the text.
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = "\"" + std::string(at, 'a') + insert + std::string(24 - at, 'b') + "\"";
      SCOPED_TRACE(::testing::PrintToString(text));
      auto parsed = parseJsonDocument(text);
      JsonReader r(text);
      bool isString = r.next() == JsonToken::kString;
      // The string is decoded before the check below calls next() again, which moves the reader to
      // another token.
      std::string decoded = isString ? r.text() : "";
      ASSERT_EQ(isString && r.next() == JsonToken::kEnd, parsed.ok());
      if (parsed.ok()) {
        EXPECT_EQ(decoded, parsed->get<std::string>());
      }
    }
  }
}

TEST(JsonReader, SkipsAMembersValueHoweverDeep) {
  JsonReader r("{\"skip\":{\"a\":[1,{\"b\":[]}]},\"n\":3,\"s\":\"x\",\"last\":[[]]}");
  ASSERT_EQ(r.next(), JsonToken::kBeginObject);
  std::vector<std::string> keys;
  // skipValue() stops on the last token of the value, for "skip" its closing brace, so the next()
  // in the loop header gives either the following key or the end of the object.
  for (JsonToken t = r.next(); t == JsonToken::kKey; t = r.next()) {
    keys.push_back(r.text());
    ASSERT_TRUE(r.skipValue());
  }
  EXPECT_EQ(r.token(), JsonToken::kEndObject);
  EXPECT_EQ(keys, (std::vector<std::string>{"skip", "n", "s", "last"}));
  EXPECT_EQ(r.next(), JsonToken::kEnd);

  JsonReader broken("{\"skip\":{\"a\":[1,}}");
  ASSERT_EQ(broken.next(), JsonToken::kBeginObject);
  ASSERT_EQ(broken.next(), JsonToken::kKey);
  // The array breaks off at the brace after the comma. Skipping has to report that instead of
  // taking the brace for the end of the value.
  EXPECT_FALSE(broken.skipValue());
  EXPECT_EQ(broken.next(), JsonToken::kError);
}

TEST(JsonReader, StaysFailedAfterAnError) {
  JsonReader r("[1,,2]");
  ASSERT_EQ(r.next(), JsonToken::kBeginArray);
  ASSERT_EQ(r.next(), JsonToken::kNumber);
  // The error comes at the second comma; the 2 behind it must not be picked up by later calls.
  EXPECT_EQ(r.next(), JsonToken::kError);
  EXPECT_EQ(r.next(), JsonToken::kError);
  EXPECT_FALSE(r.skipValue());
}

}  // namespace
}  // namespace kivo
