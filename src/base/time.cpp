/*
 * Converts RFC 3339 text and typed durations to 64-bit nanosecond values and back, with its own
 * calendar arithmetic. Timestamp text first goes to a one-pass reader for the common UTC form;
 * what that declines goes to a step-by-step parser, which also words the errors. Both end in
 * timestampFromUnix, which clamps instead of overflowing. Formatting runs the other way: splitTime
 * floors the instant to seconds plus a non-negative fraction, and dateTime prints the seconds.
 */
#include "base/time.hpp"

#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace kivo {

// Combines seconds with nanoseconds that may be negative or exceed a second: (5, -1) becomes 4 s
// and 999999999 ns. Seconds that do not fit give Timestamp::max() or Timestamp::min().
Timestamp timestampFromUnix(int64_t secs, int64_t nanos) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  // One less than the quotient, so that secs * 10^9 plus a fraction of up to 999999999 still fits
  // in int64_t.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // Whole seconds of the fraction go to the seconds first, so that the fraction is in [0, 1s).
  int64_t carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  // The carry is taken off the limit, and before it is added to secs, so that no sum can overflow
  // on the way.
  if (secs > kMaxSecs || (carry > 0 && secs > kMaxSecs - carry)) return Timestamp::max();
  if (secs < -kMaxSecs || (carry < 0 && secs < -kMaxSecs - carry)) return Timestamp::min();
  secs += carry;
  auto ns = std::chrono::nanoseconds(secs * kNanosPerSecond + nanos);
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(ns));
}

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The quoting of time parse messages: the text in double quotes, `"` and `\` escaped with a backslash,
// bytes outside printable ASCII as \xNN.
std::string timeQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// The bounds check is part of the test, so callers may probe positions past the end.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, which puts the leap day last and lets one formula cover the month
  // lengths. 1970-01-01 becomes year 1969, day 306: era 4, day 135080 of the era, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of daysFromCivil, through the same 400-year eras and March-based years. Day 0 gives era
// 4, year 369 of it, day 306 and month index 10, hence 1 January 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// month must be 1 to 12, as it indexes the table; both callers check it first.
int daysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The form nearly every agent writes, "2006-01-02T15:04:05" with an optional fraction and "Z", read in
// one pass; nullopt for any other text, valid or not, which the parser below then reads step by step
// (and explains when it is wrong). Both give the same time for a text read here.
std::optional<Timestamp> parseCommonUtc(std::string_view v) {
  // Twenty bytes is the form without a fraction, so the fixed positions read below, up to v[19],
  // exist.
  if (v.size() < 20 || v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' || v[16] != ':')
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!isDigit(v, i)) return std::nullopt;
  }
  auto two = [v](size_t i) { return (v[i] - '0') * 10 + (v[i + 1] - '0'); };
  int64_t year = two(0) * 100 + two(2);
  int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (day < 1 || day > daysIn(month, year)) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (v[at] == '.') {
    if (!isDigit(v, at + 1)) return std::nullopt;
    int64_t scale = 1000000000;
    // ".12" adds 1 * 10^8 and 2 * 10^7, so 120000000 ns. From the tenth digit on, scale is 1 and
    // digits are skipped, not rounded.
    for (++at; isDigit(v, at); ++at) {
      if (scale >= 10) {
        scale /= 10;
        nanos += (v[at] - '0') * scale;
      }
    }
  }
  // The length test comes first: when the digits run to the end of the text, at equals v.size()
  // and v[at] must not be read.
  if (at + 1 != v.size() || (v[at] != 'Z' && v[at] != 'z')) return std::nullopt;
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return timestampFromUnix(secs, nanos);
}

// Reads from the front: value_ is the unread rest, while orig_ stays whole for the messages. Both
// are views, so the text must outlive the parser, and parse() can run once per object because it
// uses value_ up. The element readers return an Error that tests true on failure, and parse()
// stops at the first one.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : orig_(text), value_(text) {}

  Result<ZonedTimestamp> parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    int64_t nanos = 0;
    std::string_view hold = value_;
    if (value_.size() < 4 || !isDigit(value_, 0) || !isDigit(value_, 1) || !isDigit(value_, 2) ||
        !isDigit(value_, 3))
      return cannot("2006", hold);
    year = num(value_.substr(0, 4));
    value_.remove_prefix(4);
    if (Error e = literal('-')) return e;
    if (Error e = twoDigits("01", 1, 12, "month", month)) return e;
    if (Error e = literal('-')) return e;
    // Takes any two digits. The real range depends on month and year and is checked last, so a bad
    // zone or extra text is reported before a bad day.
    if (Error e = twoDigits("02", 0, 99, "", day)) return e;
    if (Error e = literal('T')) return e;
    if (Error e = twoDigits("15", 0, 23, "hour", hour)) return e;
    if (Error e = literal(':')) return e;
    if (Error e = twoDigits("04", 0, 59, "minute", minute)) return e;
    if (Error e = literal(':')) return e;
    if (Error e = twoDigits("05", 0, 59, "second", second)) return e;
    // A point without a digit after it is left unread, and zone() then rejects it.
    if (value_.size() >= 2 && value_[0] == '.' && isDigit(value_, 1)) {
      size_t n = 1;
      while (isDigit(value_, n)) ++n;
      int64_t scale = 1000000000;
      for (size_t i = 1; i < n && i <= 9; ++i) {
        scale /= 10;
        nanos += (value_[i] - '0') * scale;
      }
      value_.remove_prefix(n);
    }
    if (Error e = zone(offset)) return e;
    if (!value_.empty()) return Error::msg("parsing time " + timeQuote(orig_) + ": extra text: " + timeQuote(value_));
    if (day < 1 || day > daysIn(month, year)) return Error::msg("parsing time " + timeQuote(orig_) + ": day out of range");
    // The text holds local clock time, so the offset is subtracted to get UTC: 11:05:07+02:00 is
    // 09:05:07Z.
    int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return ZonedTimestamp{timestampFromUnix(secs, nanos), std::chrono::seconds(offset)};
  }

 private:
  static int num(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
  }

  Error cannot(std::string_view layoutElem, std::string_view valueElem) const {
    return Error::msg("parsing time " + timeQuote(orig_) + " as " + timeQuote(kLayout) + ": cannot parse " +
                      timeQuote(valueElem) + " as " + timeQuote(layoutElem));
  }

  Error literal(char c) {
    if (value_.empty() || value_[0] != c) return cannot(std::string_view(&c, 1), value_);
    value_.remove_prefix(1);
    return {};
  }

  Error twoDigits(std::string_view layoutElem, int lo, int hi, const char* what, int& out) {
    if (!isDigit(value_, 0) || !isDigit(value_, 1)) return cannot(layoutElem, value_);
    out = num(value_.substr(0, 2));
    value_.remove_prefix(2);
    if (out < lo || out > hi) return Error::msg("parsing time " + timeQuote(orig_) + ": " + what + " out of range");
    return {};
  }

  // Leaves offset untouched for "Z", so the caller must have set it to zero. "-05:30" gives -(5 *
  // 60 + 30) * 60 = -19800 seconds.
  Error zone(int& offset) {
    if (!value_.empty() && (value_[0] == 'Z' || value_[0] == 'z')) {
      value_.remove_prefix(1);
      return {};
    }
    std::string_view hold = value_;
    if (value_.size() < 6 || value_[3] != ':' || (value_[0] != '+' && value_[0] != '-') || !isDigit(value_, 1) ||
        !isDigit(value_, 2) || !isDigit(value_, 4) || !isDigit(value_, 5))
      return cannot("Z07:00", hold);
    int hh = num(value_.substr(1, 2)), mm = num(value_.substr(4, 2));
    if (hh >= 24) return Error::msg("parsing time " + timeQuote(orig_) + ": time zone offset hour out of range");
    if (mm >= 60) return Error::msg("parsing time " + timeQuote(orig_) + ": time zone offset minute out of range");
    offset = (hh * 60 + mm) * 60 * (value_[0] == '-' ? -1 : 1);
    value_.remove_prefix(6);
    return {};
  }

  std::string_view orig_;
  std::string_view value_;
};

struct Split {
  int64_t secs;   // floor of the instant in seconds
  int64_t nanos;  // 0..999999999
};

// Division truncates towards zero, so instants before 1970 need a correction: -1 ns first gives 0
// and -1, then -1 s and 999999999 ns.
Split splitTime(Timestamp t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return {secs, nanos};
}

std::string dateTime(int64_t secs, char sep) {
  // Floored, so that rem stays in 0 to 86399: second -1 is day -1 with rem 86399, printed as
  // 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

// The fraction v/10^prec as "." and its digits without trailing zeros (nothing when the fraction is
// zero); v becomes the integer part.
std::string fracDigits(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out from the right, so nothing is kept until the first non-zero one. v =
    // 1500000000 with prec 9 gives ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

Result<ZonedTimestamp> parseRFC3339Zoned(std::string_view text) {
  if (auto t = parseCommonUtc(text)) return ZonedTimestamp{*t, std::chrono::seconds(0)};
  return Rfc3339Parser(text).parse();
}

Result<Timestamp> parseRFC3339(std::string_view text) {
  if (auto t = parseCommonUtc(text)) return *t;
  auto r = Rfc3339Parser(text).parse();
  if (!r) return r.error();
  return r->time;
}

std::string formatRFC3339(Timestamp t) { return dateTime(splitTime(t).secs, 'T') + "Z"; }

std::string formatRFC3339(Timestamp t, std::chrono::seconds offset) {
  int64_t off = offset.count();
  if (off == 0) return formatRFC3339(t);
  // Shifts the instant to the local clock, the reverse of the subtraction in parse().
  std::string out = dateTime(splitTime(t).secs + off, 'T');
  char buf[16];
  // Works on the magnitude so that the sign is written once: -19800 prints as -05:30.
  int64_t a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>(a / 60 % 60));
  return out + buf;
}

// Cuts to milliseconds without rounding: 120999999 ns prints as .120.
std::string formatRFC3339Millis(Timestamp t) {
  Split s = splitTime(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(s.nanos / 1000000));
  return dateTime(s.secs, 'T') + buf + "Z";
}

std::string formatRFC3339Nano(Timestamp t) {
  Split s = splitTime(t);
  auto v = static_cast<uint64_t>(s.nanos);
  return dateTime(s.secs, 'T') + fracDigits(v, 9) + "Z";
}

std::string formatLocalDateTime(Timestamp t) {
  time_t secs = static_cast<time_t>(splitTime(t).secs);
  struct tm tm {};
  // Falls back to UTC when the C library cannot convert the value.
  if (!localtime_r(&secs, &tm)) return dateTime(secs, ' ');
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a non-zero whole part: 1500 ns
  // has prec 3 and prints as 1.5µs.
  if (u < 1000000000ULL) {
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns", prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xc2\xb5s", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // u turns into whole seconds here, then minutes, then hours, while the text grows to the left.
    // 3600 s gives "0s", "0m0s", then "1h0m0s"; 90 s stops at "1m30s".
    std::string frac = fracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Sums number-and-unit pairs as unsigned nanoseconds and applies the sign at the end. "1h30m"
// takes two rounds of the loop; empty text or a lone sign is invalid.
Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::msg("time: invalid duration " + timeQuote(orig)); };
  constexpr uint64_t kLimit = 1ULL << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap; the exact limit is
      // tested afterwards.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, further digits are consumed but change neither f nor scale: they cost
        // precision, not an error.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.h" and ".5h" pass, ".h" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h-3m" fails with the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error::msg("time: missing unit in duration " + timeQuote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000ULL;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Error::msg("time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns to 3.6e12. Parts
      // of a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Returned before the stricter test below: a magnitude of exactly 2^63 fits as a negative value
  // but not as a positive one.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace kivo
