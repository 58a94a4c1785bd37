#include "base/jsonreader.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/strings.hpp"

namespace kivo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The bytes a string holds as they are, with nothing to check: printable ASCII but the quote and the
// backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
// The bytes of the word `w` that need a look (see kPlainByte: a quote, a backslash, anything below
// 0x20 or above 0x7F), marked by their high bit; zero when there is none. A byte after a marked one
// may be marked wrongly (a borrow), never the first: the lowest mark is the first such byte.
uint64_t bytesNeedingALook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
         (w & kHigh);
}
// Numbers longer than this are copied to the heap to be converted; shorter ones on the stack.
constexpr size_t kNumberBuffer = 128;
// A number with more digits before its point than this may exceed the largest double.
constexpr int kMaxSafeIntegerDigits = 308;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[i..i+4) as a number, or -1.
int hex4(std::string_view t, size_t i) {
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = hexValue(t[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at t[i], or 0.
size_t utf8Length(std::string_view t, size_t i) {
  auto at = [&](size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0; };
  unsigned char lead = at(0);
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  size_t length = 0;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (inRange(lead, 0xE1, 0xEC) || inRange(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (inRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  if (!inRange(at(1), low, high)) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!inRange(at(k), 0x80, 0xBF)) return 0;
  }
  return length;
}

// True when the number's text converts to a finite double.
bool isFinite(std::string_view number) {
  char small[kNumberBuffer];
  std::string large;
  const char* text = small;
  if (number.size() < kNumberBuffer) {
    number.copy(small, number.size());
    small[number.size()] = '\0';
  } else {
    large.assign(number);
    text = large.c_str();
  }
  return std::isfinite(std::strtod(text, nullptr));
}

}  // namespace

JsonReader::JsonReader(std::string_view text, int maxDepth)
    : text_(text), maxDepth_(maxDepth < kMaxJsonDepth ? maxDepth : kMaxJsonDepth) {
  if (text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) at_ = kByteOrderMark.size();
}

JsonToken JsonReader::fail() {
  expect_ = Expect::kDone;
  at_ = text_.size() + 1;  // past the end: kDone never reads as kEnd again
  return token_ = JsonToken::kError;
}

inline void JsonReader::skipBlanks() {
  // Most texts are compact: the first byte is rarely a blank.
  if (at_ >= text_.size() || !isBlank(text_[at_])) return;
  do {
    ++at_;
  } while (at_ < text_.size() && isBlank(text_[at_]));
}

bool JsonReader::inObject() const {
  return depth_ > 0 && (objects_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64) & 1) != 0;
}

JsonToken JsonReader::next() {
  skipBlanks();
  if (at_ >= text_.size()) return atTextEnd();
  start_ = end_ = at_;
  const char c = text_[at_];
  switch (expect_) {
    case Expect::kFirstValue:
      return c == ']' ? close(c) : value(c);
    case Expect::kValue:
      return value(c);
    case Expect::kFirstKey:
      return c == '}' ? close(c) : key();
    case Expect::kKey:
      return key();
    case Expect::kAfterValue:
      if (c != ',') return close(c);
      ++at_;
      skipBlanks();
      start_ = end_ = at_;
      if (inObject()) return key();
      if (at_ >= text_.size()) return fail();
      return value(text_[at_]);
    case Expect::kDone:
      // A NUL byte ends the text as its end does: the parser stops there, whatever follows.
      if (c != '\0') return fail();
      return token_ = JsonToken::kEnd;
  }
  return fail();
}

JsonToken JsonReader::atTextEnd() {
  if (at_ > text_.size()) return JsonToken::kError;  // failed before
  start_ = end_ = at_;
  if (expect_ != Expect::kDone) return fail();
  return token_ = JsonToken::kEnd;
}

JsonToken JsonReader::key() {
  if (at_ >= text_.size() || text_[at_] != '"' || !scanString()) return fail();
  end_ = at_;
  if (at_ < text_.size() && text_[at_] != ':') skipBlanks();
  if (at_ >= text_.size() || text_[at_] != ':') return fail();
  ++at_;
  expect_ = Expect::kValue;
  return token_ = JsonToken::kKey;
}

JsonToken JsonReader::close(char c) {
  const bool object = inObject();
  if (depth_ == 0 || c != (object ? '}' : ']')) return fail();
  --depth_;
  end_ = ++at_;
  expect_ = depth_ == 0 ? Expect::kDone : Expect::kAfterValue;
  return token_ = object ? JsonToken::kEndObject : JsonToken::kEndArray;
}

JsonToken JsonReader::value(char c) {
  JsonToken scalar;
  switch (c) {
    case '{':
      return open(JsonToken::kBeginObject, true);
    case '[':
      return open(JsonToken::kBeginArray, false);
    case '"':
      if (!scanString()) return fail();
      scalar = JsonToken::kString;
      break;
    case 't':
      if (!scanLiteral("true")) return fail();
      scalar = JsonToken::kTrue;
      break;
    case 'f':
      if (!scanLiteral("false")) return fail();
      scalar = JsonToken::kFalse;
      break;
    case 'n':
      if (!scanLiteral("null")) return fail();
      scalar = JsonToken::kNull;
      break;
    default:
      if (c != '-' && !isDigit(c)) return fail();
      if (!scanNumber()) return fail();
      scalar = JsonToken::kNumber;
  }
  end_ = at_;
  expect_ = depth_ == 0 ? Expect::kDone : Expect::kAfterValue;
  return token_ = scalar;
}

JsonToken JsonReader::open(JsonToken token, bool isObject) {
  if (depth_ >= maxDepth_) return fail();
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  if (isObject) {
    objects_[depth_ / 64] |= bit;
  } else {
    objects_[depth_ / 64] &= ~bit;
  }
  ++depth_;
  end_ = ++at_;
  expect_ = isObject ? Expect::kFirstKey : Expect::kFirstValue;
  return token_ = token;
}

bool JsonReader::scanString() {
  plain_ = true;
  const std::string_view t = text_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
  const size_t size = t.size();
  size_t i = at_ + 1;
  for (;;) {
    // Eight bytes at a time up to the first that needs a look (the word's lowest mark when the first
    // byte is the lowest: on little-endian machines), then byte by byte.
    for (uint64_t w; i + 8 <= size; i += 8) {
      std::memcpy(&w, bytes + i, 8);
      if (uint64_t marks = bytesNeedingALook(w)) {
        if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(marks) / 8;
        break;
      }
    }
    while (i < size && kPlainByte[bytes[i]]) ++i;
    if (i >= size) return false;
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      at_ = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t length = utf8Length(t, i);
      if (length == 0) return false;
      i += length;
      continue;
    }
    // An escape.
    plain_ = false;
    if (++i >= t.size()) return false;
    switch (t[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    int code = hex4(t, i + 1);
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    i += 5;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
      int low = hex4(t, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
  }
}

bool JsonReader::scanNumber() {
  const std::string_view t = text_;
  size_t i = at_;
  if (t[i] == '-') ++i;
  if (i >= t.size() || !isDigit(t[i])) return false;
  size_t digitsStart = i;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  bool mayOverflow = i - digitsStart > kMaxSafeIntegerDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
    mayOverflow = true;
  }
  // A value beyond the largest double is refused, as the parser refuses it.
  if (mayOverflow && !isFinite(t.substr(at_, i - at_))) return false;
  at_ = i;
  return true;
}

bool JsonReader::scanLiteral(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

bool JsonReader::skipValue() {
  JsonToken t = token_;
  if (t == JsonToken::kKey) t = next();
  if (t == JsonToken::kBeginObject || t == JsonToken::kBeginArray) {
    const int outer = depth_ - 1;
    while (depth_ > outer) {
      if (next() == JsonToken::kError) return false;
    }
    return true;
  }
  return t == JsonToken::kString || t == JsonToken::kNumber || t == JsonToken::kTrue || t == JsonToken::kFalse ||
         t == JsonToken::kNull;
}

std::string JsonReader::text() const {
  std::string out;
  appendText(out);
  return out;
}

std::string_view JsonReader::decoded(std::string& scratch) const {
  scratch.clear();
  appendText(scratch);
  return scratch;
}

void JsonReader::appendText(std::string& out) const {
  std::string_view body = raw();
  if (body.size() < 2) return;
  body = body.substr(1, body.size() - 2);
  if (plain_) {
    out.append(body);
    return;
  }
  out.reserve(out.size() + body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    size_t escape = body.find('\\', i);
    if (escape == std::string_view::npos) escape = body.size();
    out.append(body.substr(i, escape - i));
    i = escape;
    if (i + 1 >= body.size()) break;
    char c = body[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t code = static_cast<uint32_t>(hex4(body, i + 1));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = static_cast<uint32_t>(hex4(body, i + 3));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        appendUtf8(out, code);
        break;
      }
      default:  // '"', '\\', '/'
        out += c;
    }
  }
}

}  // namespace kivo
