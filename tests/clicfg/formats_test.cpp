/*
 * Checks the conversions between configuration text and values: option names to variable names and
 * back, the .env, JSON and YAML parsers, the YAML encoder, and the text shown for a value. The
 * parsers return either a value or an error, and the tests compare that value whole or pin the
 * start of the message. Each test stands alone and works on literal text, so no files or
 * environment are involved.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "clicfg/clicfg.hpp"

namespace kivo::clicfg {
namespace {

TEST(Names, OptionAndVariableNamesMapBothWays) {
  struct Case {
    std::string option, variable;
  } cases[] = {
      {"agent-card", "KIVOCLI_AGENT_CARD"},
      {"a2a-version", "KIVOCLI_A2A_VERSION"},
      {"oauth-default-client-id", "KIVOCLI_OAUTH_DEFAULT_CLIENT_ID"},
      {"timeout", "KIVOCLI_TIMEOUT"},
  };
  for (const auto& c : cases) {
    // Checking both directions shows that nothing is lost on the way: digits stay, and dashes and
    // underscores trade places.
    EXPECT_EQ(envVarName(c.option), c.variable);
    EXPECT_EQ(optionName(c.variable), c.option);
  }
}

TEST(Dotenv, ReadsTheUsualSyntax) {
  const char* text =
      "\xEF\xBB\xBF# a comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED  =  padded value   \n"
      "TRAILING=abc # comment after blank\n"
      "HASH=a#b\n"
      "HASH_START=#c\n"
      "EMPTY=\n"
      "EMPTY_COMMENT= # only a comment\n"
      "SINGLE='literal \\n $HOME # kept'\n"
      "DOUBLE=\"tab\\there\\nnew \\\"q\\\" \\\\ \\$x \\q\" # trailing\n"
      "MULTI=\"line one\n"
      "line two\"\n"
      "CRLF=windows\r\n"
      "export=plain-key-named-export\n"
      "PLAIN=overridden\n";
  // A "#" opens a comment only after a blank, so a#b and a leading #c are kept. Single quotes keep
  // everything literally; double quotes decode known escapes, leave the unknown \q with its
  // backslash, and may span lines. The word export is a prefix only when a key follows it, and a
  // repeated key takes its last value.
  auto r = parseDotenvConfig(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Value want = {
      {"PLAIN", "overridden"},
      {"EXPORTED", "yes"},
      {"SPACED", "padded value"},
      {"TRAILING", "abc"},
      {"HASH", "a#b"},
      {"HASH_START", "#c"},
      {"EMPTY", ""},
      {"EMPTY_COMMENT", ""},
      {"SINGLE", "literal \\n $HOME # kept"},
      {"DOUBLE", "tab\there\nnew \"q\" \\ $x \\q"},
      {"MULTI", "line one\nline two"},
      {"CRLF", "windows"},
      {"export", "plain-key-named-export"},
  };
  EXPECT_EQ(*r, want) << r->dump(2);
}

TEST(Dotenv, RejectsMalformedLinesWithTheirLineNumber) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"A=1\nNOEQUALS\n", "line 2: expected \"=\" after \"NOEQUALS\""},
      {"=value\n", "line 1: missing key before \"=\""},
      {"A=1\n\nB='open\n", "line 3: unterminated single-quoted value"},
      {"B=\"open\n", "line 1: unterminated double-quoted value"},
      {"C='x' junk\n", "line 1: unexpected text after quoted value"},
      {"D E=1\n", "line 1: expected \"=\" after \"D\""},
      {"{json: 1}\n", "line 1: invalid character \"{\" in key"},
  };
  for (const auto& c : cases) {
    auto r = parseDotenv(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Json, OneObjectAtTheTop) {
  // Blank text counts as an empty configuration, not as a syntax error.
  EXPECT_EQ(*parseJsonConfig(""), Value::object());
  EXPECT_EQ(*parseJsonConfig(" \n\t "), Value::object());
  auto ok = parseJsonConfig(R"({"timeout": "10s", "transport": ["grpc"], "verbose": true})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["transport"], Value::array({"grpc"}));

  for (const char* bad : {"[1, 2]", "\"text\"", "{\"a\": ", "45"}) {
    auto r = parseJsonConfig(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 tests for a prefix, leaving the parser's own wording after it open.
    EXPECT_EQ(r.error().message().rfind("parsing JSON config: ", 0), 0u) << r.error().message();
  }
}

TEST(Yaml, ScalarsResolveLikeTheCoreSchema) {
  auto r = parseYamlConfig(
      "int: 45\n"
      "quoted: \"45\"\n"
      "hex: 0x1f\n"
      "neg: -3\n"
      "float: 1.5\n"
      "bool: true\n"
      "boolCaps: FALSE\n"
      "yes: yes\n"
      "nul: ~\n"
      "empty:\n"
      "tagged: !!str true\n"
      "dur: 10s\n"
      "list: [grpc, jsonrpc]\n"
      "map: {a: 1}\n"
      "block: |\n  two\n  lines\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only plain scalars are given a type: quotes or the !!str tag keep text as text, 0x1f becomes
  // 31, and 10s matches no number form. The word yes stays text, unlike true and FALSE.
  const Value& v = *r;
  EXPECT_EQ(v["int"], Value(45));
  EXPECT_EQ(v["quoted"], Value("45"));
  EXPECT_EQ(v["hex"], Value(31));
  EXPECT_EQ(v["neg"], Value(-3));
  EXPECT_EQ(v["float"], Value(1.5));
  EXPECT_EQ(v["bool"], Value(true));
  EXPECT_EQ(v["boolCaps"], Value(false));
  EXPECT_EQ(v["yes"], Value("yes"));
  EXPECT_TRUE(v["nul"].is_null());
  EXPECT_TRUE(v["empty"].is_null());
  EXPECT_EQ(v["tagged"], Value("true"));
  EXPECT_EQ(v["dur"], Value("10s"));
  EXPECT_EQ(v["list"], Value::array({"grpc", "jsonrpc"}));
  EXPECT_EQ(v["map"], Value({{"a", 1}}));
  EXPECT_EQ(v["block"], Value("two\nlines\n"));
}

TEST(Yaml, EmptyOrNullDocumentsAreEmptyAndOtherTopsFail) {
  for (const char* empty : {"", "  \n", "~\n", "# only a comment\n", "null"}) {
    auto r = parseYamlConfig(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_EQ(*r, Value::object()) << empty;
  }
  // A list, a bare text and two syntax errors: all must fail with the same prefix, whether the
  // YAML itself is valid or not.
  for (const char* bad : {"- a\n- b\n", "just text\n", "a: [unclosed\n", "a: b\n  c: d\n"}) {
    auto r = parseYamlConfig(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parsing YAML config: ", 0), 0u) << r.error().message();
  }
}

TEST(Yaml, EncodedMappingsReadBackUnchanged) {
  // The texts "45", "true" and "~" would come back as a number, a boolean and null if written
  // without quotes, and "a: b # c" would lose its meaning, so the encoder has to quote them.
  Value m = {{"plugins-enabled", true}, {"timeout", "45"}, {"looks-bool", "true"}, {"n", 3},
             {"f", 2.0},                {"list", {"a", "b"}}, {"nul", "~"},         {"text", "a: b # c"}};
  auto enc = encodeYaml(m);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  auto back = parseYamlConfig(*enc);
  ASSERT_TRUE(back.ok()) << *enc;
  EXPECT_EQ(*back, m) << *enc;

  // A first key starting with the bytes of a UTF-16 byte-order mark reads as one text when written at
  // the top of a file: refused rather than handed out to overwrite a good file.
  auto odd = parseYamlConfig(std::string(8, ' ') + "\xfe\xff\xff\xfc 388 : ");
  // The eight blanks keep the marker bytes away from the start of the input, so this parse
  // succeeds; the trouble starts once the key is written first.
  ASSERT_TRUE(odd.ok());
  auto refused = encodeYaml(*odd);
  ASSERT_FALSE(refused.ok()) << *refused;
  EXPECT_EQ(refused.error().message().rfind("the YAML written does not read back: parsing YAML config: ", 0), 0u)
      << refused.error().message();
}

TEST(ValueText, DisplayAndDefaultForms) {
  struct Case {
    Value v;
    std::string display;
  } cases[] = {
      {nullptr, ""},
      {"text", "text"},
      {true, "true"},
      {45, "45"},
      {Value(static_cast<uint64_t>(18446744073709551615ull)), "18446744073709551615"},
      {1.5, "1.5"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.0, "1.23456789e+08"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {Value::array({"grpc", "jsonrpc"}), "grpc,jsonrpc"},
      {Value::array({1, true, "x"}), "1,true,x"},
      {Value::array({Value::array({"a", "b"}), nullptr}), "[a b],<nil>"},
      {Value({{"b", "x"}, {"a", 1}}), "map[a:1 b:x]"},
      {std::nan(""), "NaN"},
  };
  // Numbers print with just enough digits to read back, and switch to an exponent at 1e+06 and
  // below 0.0001. The largest unsigned integer stays exact. A list at the top is joined with
  // commas, but inside another list it gets brackets and blanks, and null turns from empty text
  // into <nil>.
  for (const auto& c : cases) EXPECT_EQ(displayTextOf(c.v), c.display) << c.v.dump();
  // Unlike the display form, the default form has brackets at the top level too.
  EXPECT_EQ(defaultText(Value::array({"a", "b"})), "[a b]");
}

}  // namespace
}  // namespace kivo::clicfg
