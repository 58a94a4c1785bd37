/*
 * Byte-level text helpers: splitting, trimming, ASCII case mapping, replacing, quoting, UTF-8
 * checks and strict number reading. Case mapping and blank tests look at ASCII bytes alone and
 * ignore the process's locale, so multi-byte characters pass through unchanged. quote,
 * appendEscapedControls and invalidUtf8Offset walk the text through decodeRune, which reports a
 * bad byte with width 1, so that a walk can go on at the next byte. The trim functions return
 * views into the caller's text, which must outlive them.
 */
#include "base/strings.hpp"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char upperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

// A positive n caps the number of parts, the last one keeping the unsplit rest: "a,b,c" with n = 2
// gives "a" and "b,c". A negative n sets no cap and zero gives no parts. With a separator, empty
// parts are kept and empty text gives one empty part.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator splits into single bytes, not characters, and empty text then gives no
  // parts at all. The search below could not handle this case, since an empty match never moves
  // start forward.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(s.substr(i, 1));
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) { return splitN(s, sep, -1); }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing blanks leave start at the end of the text; the test keeps them from adding an empty
    // field.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at the first separator only: "a=b=c" at "=" gives "a" and "b=c". Without a match the
// whole text is the first part and the flag is false.
CutResult cut(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s, std::string_view cutset) { return trimRight(trimLeft(s, cutset), cutset); }

// Removes the prefix once at most, unlike trimLeft, which strips every leading byte found in its
// set.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return startsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  return endsWith(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerByte);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upperByte);
  return out;
}

// Folding keeps the length, so texts of different sizes can be told apart at once. Letters outside
// ASCII match only when their bytes are identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  return true;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// substr shortens the count to what is there, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction would wrap around for a longer suffix and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern matches before each byte and at the end: "ab" with "-" becomes "-a-b-".
  if (from.empty()) {
    out += to;
    for (char c : s) {
      out += c;
      out += to;
    }
    return out;
  }
  size_t start = 0;
  // The search resumes behind the match in the source, so inserted text is never searched again
  // and matches do not overlap: "aaa" with "aa" to "b" gives "ba".
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

// ---- quoting --------------------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its width, or -1 with width 1 when
// the bytes are not valid UTF-8 (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  int32_t cp;
  int32_t min;
  // The lead byte tells how many continuation bytes follow and supplies the top bits; min is the
  // smallest code point that needs this length. E2 82 AC starts with cp = 2, then becomes 0x82 and
  // finally 0x20AC, with width 3.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {-1, 1};
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // A value below min was written with more bytes than it needs, as C0 80 is for zero.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

// Printable for the ranges a command line meets: letters, marks, numbers, punctuation and symbols
// (Unicode general categories L, M, N, P and S), plus the ASCII space. Control, format, separator (other than
// U+0020), surrogate, private-use and non-character code points are not printable.
bool isPrint(int32_t r) {
  // Works by exclusion: a code point that none of these tests rejects counts as printable,
  // unassigned ones too.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;                // soft hyphen
  if (r == 0x34F || r == 0x61C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width/directional format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0x1680) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as 0xFFFE, 0xFFFF and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = decodeRune(s, i);
    if (r < 0) {
      // The cast to unsigned char prevents sign extension, which would print a byte such as 0xFF
      // as eight digits instead of two.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
          } else {
            appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Returns the index of the first byte at or after i outside 0x20 to 0x7E, or the size of s. Eight
// bytes are tested at a time; when a word holds such a byte, the byte loop below finds its exact
// place and also handles a tail shorter than eight.
size_t printableAsciiEnd(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    // A byte below 0x20 borrows from its high bit, DEL (0x7F) becomes zero when 0x7F is taken away,
    // and a byte from 0x80 up has its high bit already.
    const uint64_t del = w ^ (kOnes * 0x7F);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del) | w) & kHigh) break;
  }
  while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7F) ++i;
  return i;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  appendEscapedControls(out, s);
  return out;
}

void appendEscapedControls(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII, newlines and tabs (nearly all text) is copied as it is.
    size_t plain = i;
    // printableAsciiEnd stops at newlines and tabs too, so the loop steps over them and goes on
    // until another byte or the end stops it.
    for (;;) {
      plain = printableAsciiEnd(s, plain);
      if (plain == s.size() || (s[plain] != '\n' && s[plain] != '\t')) break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto [r, width] = decodeRune(s, i);
    if (r < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7F) {
      appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
    } else if (r >= 0x80 && r <= 0x9F) {
      appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
}

size_t invalidUtf8Offset(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = decodeRune(s, i);
    if (r < 0) return i;
    i += width;
  }
  return std::string_view::npos;
}

// Gives a cut position of at most max that does not split a character. For the bytes 61 E2 82 AC
// and max 3, the lead E2 needs three bytes but only two fit, so the result is 1; with max 4 it is
// 4.
size_t utf8Boundary(std::string_view s, size_t max) {
  size_t end = std::min(max, s.size());
  // Step back over at most three continuation bytes to the lead byte of the last sequence; keep it
  // only when the whole sequence fits before end.
  for (size_t back = 0; back < 4 && back < end; ++back) {
    auto b = static_cast<unsigned char>(s[end - 1 - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return back + 1 >= need ? end : end - 1 - back;
  }
  // Reached for an empty range, or when only continuation bytes were seen; with no lead byte to
  // cut before, end stands.
  return end;
}

std::optional<double> parseDouble(std::string_view text) {
  // strtod reads more than that (leading blanks, a '+', hexadecimal numbers): those are refused here.
  std::string_view body = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (body.empty()) return std::nullopt;
  const char first = body[0];
  const bool decimal = (first >= '0' && first <= '9') || first == '.';
  // Lets through the words strtod knows, such as "inf" and "nan"; strtod itself decides whether
  // the rest of the word fits.
  const bool word = first == 'i' || first == 'I' || first == 'n' || first == 'N';
  if (!decimal && !word) return std::nullopt;
  if (body.size() > 1 && first == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  // Read in the C locale whatever the process's locale, so that the point is always '.'.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);  // strtod reads up to a NUL byte
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(copy.c_str(), &end, cLocale);
  // The whole text must be consumed, which refuses "1.5x", a lone "." and text with a NUL inside.
  // ERANGE refuses values out of range, such as "1e999"; errno is cleared beforehand because
  // strtod does not reset it on success.
  if (end != copy.c_str() + copy.size() || errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace kivo
