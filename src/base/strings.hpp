// Small text helpers: splitting, trimming, case, joining, and quoting for messages. All of them work on
// bytes; case mapping and white space are ASCII only, which is what header names, option values and
// identifiers need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Splits s around every sep. An empty sep splits after each byte. split("", ",") gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// At most n pieces, the last holding the unsplit rest; n < 0 means no limit, n == 0 gives none.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of ASCII white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);

struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// Slices s around the first sep; when sep is absent: {s, "", false}.
CutResult cut(std::string_view s, std::string_view sep);

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// Removes leading and trailing bytes that appear in cutset.
std::string_view trim(std::string_view s, std::string_view cutset);
std::string_view trimLeft(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);
std::string_view trimPrefix(std::string_view s, std::string_view prefix);
std::string_view trimSuffix(std::string_view s, std::string_view suffix);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Case-insensitive ASCII comparison.
bool equalFold(std::string_view a, std::string_view b);

// The parts with sep between each two: joinStrings({"a", "b"}, ", ") gives "a, b".
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view sub);
// Replaces every non-overlapping from with to, left to right. An empty from inserts to between bytes.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// s in double quotes, safe to print inside a message (the "%q" of a message): `"` and `\` are escaped
// with a backslash; \a \b \f \n \r \t \v stand for those controls; other control and non-printing
// code points become \xNN (below U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 become
// \xNN; printable UTF-8 (letters, marks, numbers, punctuation, symbols and the ASCII space) is kept.
std::string quote(std::string_view s);

// Appends the UTF-8 encoding of a Unicode code point (at most U+10FFFF, not a surrogate).
void appendUtf8(std::string& out, uint32_t code);

// s made safe to write to a terminal: line breaks and tabs are kept, and so is every other valid UTF-8
// character, but control characters are shown as escapes instead of acting on the terminal: C0
// controls (carriage return and ESC included) and DEL as \xNN, C1 controls (U+0080 to U+009F) as
// \uNNNN, and bytes that are not valid UTF-8 as \xNN. No escape or control sequence survives.
std::string escapeControls(std::string_view s);
// escapeControls(s) appended to out (a caller that prints many lines reuses one buffer).
void appendEscapedControls(std::string& out, std::string_view s);
// The end of the run of printable ASCII (0x20 to 0x7E) that starts at s[i]: the offset of the first
// other byte at or after i, or s.size(). Text is mostly such runs, which this reads eight bytes at a time.
size_t printableAsciiEnd(std::string_view s, size_t i);

// The length of the longest prefix of s that ends neither inside a UTF-8 sequence that may still be
// completed by further bytes, nor past max bytes cut inside a sequence: at most max, never splitting a
// well-formed character. (With max >= s.size(), the length of s without an unfinished trailing
// sequence.)
size_t utf8Boundary(std::string_view s, size_t max);

// The offset of the first byte of s that does not begin a well-formed UTF-8 sequence (overlong forms
// and surrogates are not well formed), or std::string_view::npos when all of s is UTF-8.
size_t invalidUtf8Offset(std::string_view s);

// The whole of `text` as a double, read as std::from_chars reads one: an optional '-', then decimal
// digits with an optional point and exponent, or "inf", "infinity" or "nan" in any case. Nothing for
// anything else (a '+', blanks, hexadecimal, trailing bytes) or a value out of a double's range.
// Unlike std::from_chars it needs nothing but the C library: the C++ runtime's floating-point
// conversions pull in libm, whose loading costs every kivo command a quarter of a millisecond.
std::optional<double> parseDouble(std::string_view text);

}  // namespace kivo
