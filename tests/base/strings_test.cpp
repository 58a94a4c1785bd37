#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using V = std::vector<std::string>;

TEST(Strings, SplitFamily) {
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("a--b--", "--"), (V{"a", "b", ""}));
  EXPECT_EQ(split("abc", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(splitN("a=b=c", "=", 2), (V{"a", "b=c"}));
  EXPECT_EQ(splitN("a=b=c", "=", 1), (V{"a=b=c"}));
  EXPECT_EQ(splitN("a=b=c", "=", 0), V{});
  EXPECT_EQ(splitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(fields("  one\ttwo \n three  "), (V{"one", "two", "three"}));
  EXPECT_EQ(fields(" \t "), V{});

  auto c = cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  auto none = cut("novalue", "=");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.before, "novalue");
  EXPECT_EQ(none.after, "");
}

TEST(Strings, TrimFamily) {
  EXPECT_EQ(trim(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("vv1.2vV", "vV"), "1.2");
  EXPECT_EQ(trimLeft("vvv", "v"), "");
  EXPECT_EQ(trimRight("a//", "/"), "a");
  EXPECT_EQ(trimPrefix("kivo-plugin", "kivo-"), "plugin");
  EXPECT_EQ(trimPrefix("plugin", "kivo-"), "plugin");
  EXPECT_EQ(trimSuffix("file.json", ".json"), "file");
  EXPECT_EQ(trimSuffix("json", "file.json"), "json");
}

TEST(Strings, CaseJoinAndSearch) {
  EXPECT_EQ(toLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");  // ASCII only
  EXPECT_EQ(toUpper("task_state-1"), "TASK_STATE-1");
  EXPECT_TRUE(equalFold("Bearer", "bEARER"));
  EXPECT_FALSE(equalFold("Bearer", "Bearers"));
  EXPECT_EQ(joinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(joinStrings({}, ","), "");
  EXPECT_TRUE(startsWith("https://x", "https://"));
  EXPECT_FALSE(startsWith("http", "https"));
  EXPECT_TRUE(endsWith("x.yaml", ".yaml"));
  EXPECT_FALSE(endsWith("yaml", "x.yaml"));
  EXPECT_TRUE(contains("abc", "b"));
  EXPECT_TRUE(contains("abc", ""));
}

TEST(Strings, ReplaceAll) {
  EXPECT_EQ(replaceAll("a-b-c", "-", "_"), "a_b_c");
  EXPECT_EQ(replaceAll("aaaa", "aa", "a"), "aa");  // non-overlapping, left to right
  EXPECT_EQ(replaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(replaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(replaceAll("", "a", "b"), "");
}

// Escapes for what cannot be printed as is: controls, invalid UTF-8, format and separator code points.
TEST(Strings, QuoteEscapesWhatCannotBePrinted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kivo
