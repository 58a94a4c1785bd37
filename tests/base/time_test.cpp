#include "base/time.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono;

Timestamp at(int64_t unixSeconds, int64_t nanos = 0) {
  return Timestamp(duration_cast<Timestamp::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(Time, ParseRFC3339Forms) {
  const int64_t base = 1738314307;  // 2025-01-31T09:05:07Z
  struct Case {
    const char* text;
    int64_t secs;
    int64_t nanos;
    int offsetSeconds;
  } cases[] = {
      {"2025-01-31T09:05:07Z", base, 0, 0},
      {"2025-01-31T09:05:07z", base, 0, 0},
      {"2025-01-31T09:05:07.12Z", base, 120000000, 0},
      {"2025-01-31T09:05:07.123456789Z", base, 123456789, 0},
      {"2025-01-31T09:05:07.1234567891234Z", base, 123456789, 0},  // digits past nine ignored
      {"2025-01-31T11:05:07+02:00", base, 0, 7200},
      {"2025-01-31T03:35:07.5-05:30", base, 500000000, -19800},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},  // leap day
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2000-02-29T12:00:00.000Z", 951825600, 0, 0},  // leap century
      {"2000-02-29T12:00:00.000+00:00", 951825600, 0, 0},
      {"2025-12-31T23:59:59.999999999Z", 1767225599, 999999999, 0},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339Zoned(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->time, at(c.secs, c.nanos)) << c.text;
    EXPECT_EQ(r->offset.count(), c.offsetSeconds) << c.text;
    auto instant = parseRFC3339(c.text);
    ASSERT_TRUE(instant.ok()) << c.text;
    EXPECT_EQ(*instant, r->time) << c.text;
  }
}

TEST(Time, ParseRFC3339FailuresNameWhatIsWrong) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", R"(parsing time "")" + layout + R"(cannot parse "" as "2006")"},
      {"yesterday", R"(parsing time "yesterday")" + layout + R"(cannot parse "yesterday" as "2006")"},
      {"2025-01-31", R"(parsing time "2025-01-31")" + layout + R"(cannot parse "" as "T")"},
      {"2025-01-31 09:05:07Z", R"(parsing time "2025-01-31 09:05:07Z")" + layout + R"(cannot parse " 09:05:07Z" as "T")"},
      {"2025-01-31T09:05:07", R"(parsing time "2025-01-31T09:05:07")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2025-01-31T9:05:07Z", R"(parsing time "2025-01-31T9:05:07Z")" + layout + R"(cannot parse "9:05:07Z" as "15")"},
      {"2025-01-31T09:05:07,5Z", R"(parsing time "2025-01-31T09:05:07,5Z")" + layout + R"(cannot parse ",5Z" as "Z07:00")"},
      {"2025-01-31T09:05:07+0200", R"(parsing time "2025-01-31T09:05:07+0200")" + layout + R"(cannot parse "+0200" as "Z07:00")"},
      {"2025-13-01T00:00:00Z", R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2025-01-00T00:00:00Z", R"(parsing time "2025-01-00T00:00:00Z": day out of range)"},
      {"2025-01-31T09:05:07.Z", R"(parsing time "2025-01-31T09:05:07.Z")" + layout + R"(cannot parse ".Z" as "Z07:00")"},
      {"2025-01-31T09:05:07.5", R"(parsing time "2025-01-31T09:05:07.5")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2025-01-31T09:05:07.5ZZ", R"(parsing time "2025-01-31T09:05:07.5ZZ": extra text: "Z")"},
      {"2025-01-31T24:00:00Z", R"(parsing time "2025-01-31T24:00:00Z": hour out of range)"},
      {"2025-01-31T09:05:60Z", R"(parsing time "2025-01-31T09:05:60Z": second out of range)"},
      {"2025-01-31T09:05:07+24:00", R"(parsing time "2025-01-31T09:05:07+24:00": time zone offset hour out of range)"},
      {"2025-01-31T09:05:07Zjunk", R"(parsing time "2025-01-31T09:05:07Zjunk": extra text: "junk")"},
      {"2025-01-31T09:05:07Z\xc3\xa9", R"(parsing time "2025-01-31T09:05:07Z\xc3\xa9": extra text: "\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Time, FormatRFC3339Forms) {
  Timestamp t = at(1738314307, 120456789);
  EXPECT_EQ(formatRFC3339(t), "2025-01-31T09:05:07Z");
  EXPECT_EQ(formatRFC3339Millis(t), "2025-01-31T09:05:07.120Z");
  EXPECT_EQ(formatRFC3339Millis(at(1738314307)), "2025-01-31T09:05:07.000Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2025-01-31T09:05:07.120456789Z");
  EXPECT_EQ(formatRFC3339Nano(at(1738314307, 500000000)), "2025-01-31T09:05:07.5Z");
  EXPECT_EQ(formatRFC3339Nano(at(1738314307)), "2025-01-31T09:05:07Z");
  EXPECT_EQ(formatRFC3339(t, seconds(7200)), "2025-01-31T11:05:07+02:00");
  EXPECT_EQ(formatRFC3339(t, seconds(-19800)), "2025-01-31T03:35:07-05:30");
  EXPECT_EQ(formatRFC3339(t, seconds(0)), "2025-01-31T09:05:07Z");
  // Before 1970 the fraction is still dropped towards the earlier second.
  EXPECT_EQ(formatRFC3339Millis(at(-1, 500000000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(formatRFC3339(at(-1, 500000000)), "1969-12-31T23:59:59Z");
}

TEST(Time, RoundTripKeepsTheOffset) {
  auto r = parseRFC3339Zoned("2025-06-01T23:30:00-04:00");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(formatRFC3339(r->time, r->offset), "2025-06-01T23:30:00-04:00");
  EXPECT_EQ(formatRFC3339(r->time), "2025-06-02T03:30:00Z");
}

TEST(Time, OutOfRangeYearsClampInsteadOfWrapping) {
  auto early = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, Timestamp::min());
  auto late = parseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, Timestamp::max());
}

TEST(Time, FormatDurationInLargestUnitsFirst) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(30), "30s"},
      {minutes(5), "5m0s"},
      {milliseconds(1500), "1.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {-(minutes(2) + seconds(3)), "-2m3s"},
      {seconds(61) + nanoseconds(1), "1m1.000000001s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Time, ParseDurationFromUnitSuffixedNumbers) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"45s", seconds(45)},          {"5m", minutes(5)},
      {"1h30m", minutes(90)},        {"250ms", milliseconds(250)},
      {"1.5h", minutes(90)},         {"0", Duration(0)},
      {"-3s", seconds(-3)},          {"+2m", minutes(2)},
      {".5s", milliseconds(500)},    {"1.s", seconds(1)},
      {"10us", microseconds(10)},    {"10\xc2\xb5s", microseconds(10)},
      {"3ns", nanoseconds(3)},       {"1h1m1s1ms", hours(1) + minutes(1) + seconds(1) + milliseconds(1)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
}

TEST(Time, ParseDurationRefusals) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"45", R"(time: missing unit in duration "45")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Time, DurationTextRoundTrips) {
  for (Duration d : {Duration(0), Duration(seconds(30)), Duration(minutes(5)), Duration(milliseconds(1500)),
                     Duration(hours(26) + nanoseconds(5)), Duration(-milliseconds(250)), Duration(nanoseconds(1500))}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.ok()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace kivo
