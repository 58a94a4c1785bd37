#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Text for a terminal: every control character shows as an escape, so no ESC, CSI or OSC sequence (nor
// a carriage return that rewrites a line) survives; line breaks, tabs and printable UTF-8 stay.
TEST(Strings, EscapeControlsLeavesNoSequenceForTheTerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \"text\" with \\ and 'quotes'", "plain \"text\" with \\ and 'quotes'"},
      {"two\nlines\tand a tab\n", "two\nlines\tand a tab\n"},
      {"caf\xc3\xa9 \xe2\x98\xba \xc2\xa0", "caf\xc3\xa9 \xe2\x98\xba \xc2\xa0"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},                                    // clear screen
      {"\x1b]0;owned\a", R"(\x1b]0;owned\x07)"},                               // window title
      {"\x1b]52;c;cm0gLXJmIH4=\x1b\\", R"(\x1b]52;c;cm0gLXJmIH4=\x1b\)"},   // clipboard
      {"Error: x\r\x1b[2KSuccess!", R"(Error: x\x0d\x1b[2KSuccess!)"},          // rewritten line
      {std::string("nul\0bel\abs\bvt\vff\fdel\x7f", 21), R"(nul\x00bel\x07bs\x08vt\x0bff\x0cdel\x7f)"},
      {"\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c \xc2\x80", R"(\u009b2J \u009d0;t\u009c \u0080)"},  // C1 in UTF-8
      {"\x9b" "2J \xff \xe2\x82", R"(\x9b2J \xff \xe2\x82)"},  // not UTF-8: bytes, one by one
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

TEST(Strings, Utf8BoundaryNeverSplitsACharacter) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string in;
    size_t max, want;
  } cases[] = {
      {"abc", 10, 3},       {"abc", 2, 2},
      {"a" + euro, 4, 4},   {"a" + euro, 3, 1},
      {"a" + euro, 2, 1},   {"a" + euro, 1, 1},
      {"a\xe2\x82", 9, 1}, {"a\xf0\x9f\x98", 9, 1},  // unfinished at the end
      {"a\xf0\x9f\x98\x80", 9, 5},                  // four-byte character complete
      {"\x80\x80\x80\x80\x80", 9, 5},                // stray continuation bytes are left alone
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Boundary(c.in, c.max), c.want) << quote(c.in) << " " << c.max;
}

TEST(Strings, InvalidUtf8OffsetNamesTheFirstBadByte) {
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", kNone},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", kNone},
      {"ab\xff", 2},
      {"a\xc3", 1},                  // cut short at the end
      {"ab\xc3(", 2},                // lead byte without its continuation
      {"\x80", 0},                    // stray continuation byte
      {"ok\xc0\xaf", 2},             // overlong "/"
      {"ok\xed\xa0\x80", 2},         // a surrogate
      {"ok\xf4\x90\x80\x80", 2},     // past U+10FFFF
      {std::string("nul\0ok", 6), kNone},  // NUL is UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(invalidUtf8Offset(c.in), c.want) << quote(c.in);
}

TEST(Strings, ParseDoubleReadsOnlyTheWholeDecimalForm) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view in;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"2.5E-3", 0.0025}, {"0.1", 0.1},
      {"inf", kInf}, {"-Infinity", -kInf},
      // What strtod reads but a plain decimal is not, and what does not fit a double.
      {"", std::nullopt}, {"-", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"0x10", std::nullopt}, {"-0X1p3", std::nullopt}, {"e5", std::nullopt},
      {"1e999", std::nullopt}, {"-1e999", std::nullopt}, {std::string_view("1\0" "2", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDouble(c.in), c.want) << quote(c.in);
  auto nan = parseDouble("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Strings, PrintableAsciiEndStopsAtTheFirstOtherByteWhereverItIs) {
  // Every position in and across the eight-byte words, for bytes at both edges of the printable range.
  for (char other : {'\x00', '\t', '\n', '\x1F', '\x7F', '\x80', '\xC3', '\xFF'}) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, '~');
      text[0] = ' ';
      text[at] = other;
      for (size_t from = 0; from <= at; ++from) {
        EXPECT_EQ(printableAsciiEnd(text, from), at) << quote(text) << " from " << from;
      }
    }
  }
  EXPECT_EQ(printableAsciiEnd(std::string(19, ' '), 3), 19u);
  EXPECT_EQ(printableAsciiEnd("", 0), 0u);
}

}  // namespace
}  // namespace kivo
