// Reading and writing the configuration file formats: .env, JSON and YAML, and the text forms of values.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <regex>
#include <system_error>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "clicfg/clicfg.hpp"

namespace kivo::clicfg {

// ---- text forms ------------------------------------------------------------------------------------

namespace {

// The float in exponent form ("1e+06", "-1.5e-07") with the fewest digits that read back as it.
std::string shortestScientific(double d) {
  // Zero has no significant digit, so both searches below would find nothing; it is answered here,
  // with its sign kept.
  if (d == 0) return std::signbit(d) ? "-0e+00" : "0e+00";
  // {fmt}'s plain form has the fewest digits; the significant ones are those left without the sign,
  // the point, the exponent and the zeros around them.
  const std::string shortest = fmt::format("{}", d);
  const std::string_view mantissa = std::string_view(shortest).substr(0, shortest.find('e'));
  // For 1500000 the plain form is "1500000": first lands on the 1 and last on the 5, so two digits
  // count and the result is "1.5e+06". A point between them, as in 1.05, is inside the range but
  // is not counted.
  const size_t first = mantissa.find_first_not_of("-0."), last = mantissa.find_last_not_of("0.");
  int digits = 0;
  for (size_t i = first; i <= last; ++i) digits += mantissa[i] != '.';
  return fmt::format("{:.{}e}", d, digits - 1);
}

// A float in its shortest round-trip digits, laid out like the %v verb: exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.5e-07"), otherwise plain ("123456", "0.001").
std::string floatText(double d) {
  // NaN and the infinities must leave before shortestScientific, because their text has no
  // exponent for the code below to split off and parse.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string sci = shortestScientific(d);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // dp is the number of digits before the decimal point. 123.5 is "1.235e+02", so digits is
  // "1235", dp is 3 and the text splits into "123" and "5". 0.001 gives digits "1" and dp -2,
  // hence "0." with two zeros and the 1. 1200 gives "12" and dp 4, so two zeros are appended.
  int dp = exp + 1;
  int nd = static_cast<int>(digits.size());
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out = digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return neg ? "-" + out : out;
}

}  // namespace

// Calls itself for list elements and map values, so nesting keeps the same form at every depth.
// Texts are not quoted: a list of "a" and "b" and a list holding the single text "a b" both print
// as "[a b]". The result is for display and cannot be parsed back.
std::string defaultText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::string:
      return v.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return floatText(v.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += defaultText(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // The JSON library keeps object keys sorted, so the same map prints the same text whatever
      // order the file had.
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + defaultText(item);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

// Only the outermost level differs from defaultText: a null gives an empty text instead of
// "<nil>", and a list loses its brackets. A list holding the list a, b and the text c shows as "[a
// b],c". An empty list and a null look the same here.
std::string displayTextOf(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      out += defaultText(v[i]);
    }
    return out;
  }
  return defaultText(v);
}

// ---- .env ------------------------------------------------------------------------------------------

namespace {

// A single forward pass over the text with one cursor, pos_, and the line number for error
// messages. It holds only a view, so the text must outlive the parser, and parse can run once per
// object because nothing moves the cursor back.
class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // byte-order mark
  }

  // Each statement leaves the cursor on a newline or at the end, and skipBlank then steps over it
  // to the next line. The first bad statement ends the parse and the entries gathered so far are
  // dropped. Duplicate keys are all kept, in file order.
  Result<std::vector<DotenvEntry>> parse() {
    std::vector<DotenvEntry> out;
    while (true) {
      skipBlank();
      if (eof()) break;
      if (peek() == '#') {
        skipToLineEnd();
        continue;
      }
      auto entry = statement();
      if (!entry) return entry.error();
      out.push_back(entry.take());
    }
    return out;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  // Reads without a bounds check, so callers test eof() first.
  char peek() const { return s_[pos_]; }
  // The newline is left out on purpose: it ends a statement and has to be counted. The carriage
  // return is included, so files with CRLF line ends do not leave one at the end of an unquoted
  // value.
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
  static bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  }

  Error fail(const std::string& what) const {
    return Error::msg("line " + std::to_string(line_) + ": " + what);
  }

  // Any move that may cross a newline must go through here, or later errors name the wrong line.
  // skipSpaces and skipToLineEnd add to pos_ directly because they stop before a newline.
  void advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void skipBlank() {
    while (!eof() && (isSpace(peek()) || peek() == '\n')) advance();
  }
  void skipSpaces() {
    while (!eof() && isSpace(peek())) ++pos_;
  }
  void skipToLineEnd() {
    while (!eof() && peek() != '\n') ++pos_;
  }

  Result<DotenvEntry> statement() {
    // The word counts as a prefix only when a blank follows it, so "exported=1" and "export=1"
    // define the keys "exported" and "export".
    if (s_.substr(pos_, 6) == "export" && pos_ + 6 < s_.size() && (s_[pos_ + 6] == ' ' || s_[pos_ + 6] == '\t')) {
      pos_ += 6;
      skipSpaces();
    }
    DotenvEntry e;
    size_t start = pos_;
    while (!eof() && isKeyChar(peek())) ++pos_;
    e.key = std::string(s_.substr(start, pos_ - start));
    skipSpaces();
    // Tells apart the ways a key can fail: "export" with nothing after it is a missing key, "$A=1"
    // is an invalid character, and "A B=1" lacks the "=" after "A".
    if (eof() || peek() != '=') {
      if (e.key.empty()) {
        return fail(eof() || peek() == '\n' ? "missing key" : "invalid character " + quote(std::string(1, peek())) + " in key");
      }
      return fail("expected \"=\" after " + quote(e.key));
    }
    if (e.key.empty()) return fail("missing key before \"=\"");
    ++pos_;
    // Stops at a newline, so "A=" gives an empty value rather than taking the next line as its
    // value.
    skipSpaces();
    Error err;
    if (!eof() && peek() == '\'') {
      err = singleQuoted(e.value);
    } else if (!eof() && peek() == '"') {
      err = doubleQuoted(e.value);
    } else {
      unquoted(e.value);
    }
    if (err) return err;
    return e;
  }

  // After a closing quote only blanks and a comment may follow on the line.
  Error restOfLine() {
    skipSpaces();
    if (eof() || peek() == '\n') return {};
    if (peek() == '#') {
      skipToLineEnd();
      return {};
    }
    return fail("unexpected text after quoted value");
  }

  Error singleQuoted(std::string& out) {
    // Remembers the opening line: an unterminated quote runs to the end of the text, where line_
    // would no longer point at the cause.
    int startLine = line_;
    advance();
    while (!eof() && peek() != '\'') {
      out += peek();
      advance();
    }
    if (eof()) return Error::msg("line " + std::to_string(startLine) + ": unterminated single-quoted value");
    advance();
    return restOfLine();
  }

  Error doubleQuoted(std::string& out) {
    int startLine = line_;
    advance();
    while (!eof() && peek() != '"') {
      char c = peek();
      advance();
      // A backslash as the very last character has nothing to escape; it is kept as text, and the
      // loop then ends in the unterminated error.
      if (c != '\\' || eof()) {
        out += c;
        continue;
      }
      char n = peek();
      advance();
      switch (n) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': case '"': case '\'': case '$': case '`': out += n; break;
        case '\n': break;  // a line continuation
        // An unknown escape keeps its backslash, so "\d" stays two characters.
        default: out += '\\'; out += n;
      }
    }
    if (eof()) return Error::msg("line " + std::to_string(startLine) + ": unterminated double-quoted value");
    advance();
    return restOfLine();
  }

  // Up to the end of the line; a "#" that follows a blank starts a comment. Trailing blanks go.
  void unquoted(std::string& out) {
    size_t start = pos_;
    while (!eof() && peek() != '\n') {
      // "A=b#c" keeps the whole "b#c" and "A=b #c" gives "b". With "A=#c" the character before is
      // the "=", so the value is "#c", while "A= #c" is empty.
      if (peek() == '#' && isSpace(s_[pos_ - 1])) break;  // pos_ > 0: a "=" came before
      ++pos_;
    }
    out = std::string(s_.substr(start, pos_ - start));
    while (!out.empty() && isSpace(out.back())) out.pop_back();
    // When the loop stopped at a comment, this moves past it so that parse continues at the
    // newline.
    skipToLineEnd();
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<std::vector<DotenvEntry>> parseDotenv(std::string_view text) {
  return DotenvParser(text).parse();
}

Result<Value> parseDotenvConfig(std::string_view text) {
  auto entries = parseDotenv(text);
  if (!entries) return wrap(entries.error(), "parsing .env config");
  Value out = Value::object();
  // Assignment overwrites, which is what makes the last of several equal keys win.
  for (auto& e : *entries) out[e.key] = e.value;
  return out;
}

// ---- JSON ------------------------------------------------------------------------------------------

namespace {

bool allBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Wording for the error messages of the JSON and YAML readers, which deal with null and objects
// before they call it.
std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array: return "a list";
    case Value::value_t::string: return "a text";
    case Value::value_t::boolean: return "a boolean";
    default: return v.is_number() ? "a number" : "a non-object value";
  }
}

}  // namespace

Result<Value> parseJsonConfig(std::string_view text) {
  if (allBlank(text)) return Value::object();
  Result<Value> parsed = parseJsonDocument(text);
  if (!parsed) return wrap(parsed.error(), "parsing JSON config");
  Value v = parsed.take();
  if (v.is_null()) return Value::object();
  if (!v.is_object()) return Error::msg("parsing JSON config: the document holds " + typeName(v) + ", not an object");
  return v;
}

// ---- YAML ------------------------------------------------------------------------------------------

namespace {

const std::regex& floatPattern() {
  // Compiled once, on first use. Every form needs a digit: "1.", ".5" and "1e3" match, while "-",
  // "." and "1.2.3" do not and stay texts.
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return re;
}

// Gives nullopt for anything that is not a whole number fitting 64 bits, and resolvePlain then
// tries a float. Underscores are dropped, so "1_000" is 1000. A sign may precede a base prefix:
// "-0x10" is -16. A bare leading zero does not mean octal: "0755" is 755, "0o755" is 493.
std::optional<Value> parseIntText(std::string plain) {
  std::erase(plain, '_');
  if (plain.empty()) return std::nullopt;
  bool neg = false;
  std::string_view s = plain;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a lone "0x" in base 10, where the "x" makes the parse fail and the
  // scalar stays a text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  // Trailing characters and overflow are both refused, so "12ab" is not read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!neg) {
    // Signed is preferred whenever the number fits; only values above INT64_MAX are stored as
    // unsigned.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    return Value(u);
  }
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(-static_cast<int64_t>(u));
  // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be made by negating a
  // signed value.
  if (u == static_cast<uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
  return std::nullopt;
}

// The value of a plain (unquoted, untagged) scalar under the YAML core schema.
Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return s;
  // Integers go first because the float pattern also matches "45", which would otherwise become a
  // double. A number too large for 64 bits falls through to the float.
  if (auto i = parseIntText(s)) return *i;
  std::string plain = s;
  std::erase(plain, '_');
  if (std::regex_match(plain, floatPattern())) {
    if (auto d = parseDouble(std::string_view(plain).substr(plain[0] == '+' ? 1 : 0))) return *d;
  }
  // Returns the original spelling, with any underscores still in place.
  return s;
}

Value resolveScalar(const YAML::Node& n) {
  // yaml-cpp tags a quoted scalar "!" and a plain one "?". This is how a quoted "true" stays a
  // text while a plain one becomes a boolean.
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:null")
    return resolvePlain(text);
  return text;
}

Result<Value> fromYaml(const YAML::Node& n, int depth) {
  // Bounds the recursion on deeply nested input. Only lists and maps are refused at the limit; a
  // scalar there adds no further level.
  if (depth >= kMaxJsonDepth && (n.IsSequence() || n.IsMap())) return errJsonTooDeep();
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar:
      return resolveScalar(n);
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : n) {
        auto v = fromYaml(item, depth + 1);
        if (!v) return v;
        arr.push_back(v.take());
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) return Error::msg("mapping keys must be scalars");
        // Keys become texts after they are resolved, so the plain key 0x10 is stored as "16" and a
        // null key as "<nil>". Keys that end in the same text share one entry, and the later one
        // wins.
        std::string key = defaultText(kv.first.IsNull() ? Value(nullptr) : resolveScalar(kv.first));
        auto v = fromYaml(kv.second, depth + 1);
        if (!v) return v;
        obj[key] = v.take();
      }
      return obj;
    }
  }
  return Value(nullptr);
}

void emitValue(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
        // Keys take the same path as text values, so a key such as "true" or "45" is quoted too.
        emitValue(out, Value(k));
        out << YAML::Value;
        emitValue(out, item);
      }
      out << YAML::EndMap;
      break;
    case Value::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emitValue(out, item);
      out << YAML::EndSeq;
      break;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // A text that would read back as another kind is quoted.
      if (!resolvePlain(s).is_string()) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Value::value_t::null:
      out << YAML::Null;
      break;
    case Value::value_t::boolean:
      out << v.get<bool>();
      break;
    case Value::value_t::number_float: {
      // The spellings for NaN and infinity are ones resolvePlain recognises. A whole number such
      // as 5.0 has the float text "5" and gets ".0" appended, while "1e+06" is already read as a
      // float.
      double d = v.get<double>();
      if (std::isnan(d)) out << ".nan";
      else if (std::isinf(d)) out << (d > 0 ? ".inf" : "-.inf");
      else {
        std::string t = floatText(d);
        // Keep it a float when read back.
        if (t.find_first_of(".eE") == std::string::npos) t += ".0";
        out << t;
      }
      break;
    }
    default:
      out << defaultText(v);
  }
}

}  // namespace

Result<Value> parseYamlConfig(std::string_view text) {
  if (allBlank(text)) return Value::object();
  Value v;
  // yaml-cpp reports bad input by throwing; the catch turns that into an Error, so callers handle
  // one kind of failure.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    auto r = fromYaml(root, 0);
    if (!r) return wrap(r.error(), "parsing YAML config");
    v = r.take();
  } catch (const std::exception& e) {
    return Error::msg(std::string("parsing YAML config: ") + e.what());
  }
  if (v.is_null()) return Value::object();
  if (!v.is_object()) return Error::msg("parsing YAML config: the document holds " + typeName(v) + ", not a mapping");
  return v;
}

// Reading the result back also refuses a list or a plain text passed as mapping, since
// parseYamlConfig accepts only an object or null at the top.
Result<std::string> encodeYaml(const Value& mapping) {
  try {
    YAML::Emitter out;
    emitValue(out, mapping);
    if (!out.good()) return Error::msg(out.GetLastError());
    std::string s = out.c_str();
    if (s.empty() || s.back() != '\n') s += '\n';
    // yaml-cpp reads some texts it cannot write back (bytes that are not UTF-8, say); a file that
    // would not read again is never handed out to be written over a good one.
    if (auto again = parseYamlConfig(s); !again) return wrap(again.error(), "the YAML written does not read back");
    return s;
  } catch (const std::exception& e) {
    return Error::msg(e.what());
  }
}

}  // namespace kivo::clicfg
