#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// `levels` containers, each opening the next: alternating arrays and objects, with `core` innermost.
std::string nested(int levels, const std::string& core = "1") {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + core + close;
}

TEST(JsonDocument, DepthIsCountedInContainersAndRefusedPastTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool tooDeep;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth), false},
      {"one past the limit", nested(kMaxJsonDepth + 1), true},
      {"an empty container one past the limit", nested(kMaxJsonDepth, "[]"), true},
      {"brackets inside strings are text", nested(2, "\"" + std::string(1000, '[') + "\""), false},
      {"an escaped quote keeps the string open", nested(2, "\"\\\"" + std::string(1000, '[') + "\""), false},
      {"a hundred thousand levels, never closed", std::string(100000, '['), true},
      {"a hundred thousand levels of objects", nested(100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> doc = parseJsonDocument(c.text);
    if (!c.tooDeep) {
      ASSERT_TRUE(doc.ok()) << doc.error().message();
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(is(doc.error(), errJsonTooDeep()));
    EXPECT_EQ(doc.error().message(), "nested deeper than 256 levels");
  }
}

// A lower limit refuses at its own depth, in its own words, and is still recognisable; a malformed text
// too deep further on reads as the error the parser meets first.
TEST(JsonDocument, ALowerLimitRefusesAtItsDepth) {
  EXPECT_TRUE(parseJsonDocument(nested(4), 4).ok());
  EXPECT_TRUE(parseJsonDocument("[\"" + std::string(10, '[') + "\"]", 4).ok());  // brackets in a string are text
  Result<nlohmann::json> deep = parseJsonDocument(nested(5), 4);
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(is(deep.error(), errJsonTooDeep()));
  EXPECT_EQ(deep.error().message(), "nested deeper than 4 levels");
  EXPECT_EQ(parseJsonDocument(nested(kMaxJsonDepth + 1), kMaxJsonDepth + 100).error().message(),
            "nested deeper than 256 levels");

  Result<nlohmann::json> early = parseJsonDocument("[1,}" + nested(10), 4);
  ASSERT_FALSE(early.ok());
  EXPECT_FALSE(is(early.error(), errJsonTooDeep()));
  EXPECT_EQ(early.error().message().rfind("parse error at line 1, column 4: ", 0), 0u) << early.error().message();
}

TEST(JsonDocument, MalformedTextKeepsTheParserDescription) {
  Result<nlohmann::json> doc = parseJsonDocument("{\"a\": }");
  ASSERT_FALSE(doc.ok());
  EXPECT_FALSE(is(doc.error(), errJsonTooDeep()));
  EXPECT_EQ(doc.error().message().rfind("parse error at line 1, column 7: ", 0), 0u) << doc.error().message();
}

}  // namespace
}  // namespace kivo
