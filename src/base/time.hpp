// Timestamps in RFC 3339 text and durations in the text form people type ("30s", "1h30m"). Parse
// failures name the text and the expected layout (`parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "x" as "2006"`), the messages agents and other A2A tools also print.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/errors.hpp"

namespace kivo {

using Timestamp = std::chrono::system_clock::time_point;

// A timestamp together with the UTC offset it was written in.
struct ZonedTimestamp {
  Timestamp time;
  std::chrono::seconds offset{0};
};

// Reads "2025-01-31T09:05:07Z", "2025-01-31T09:05:07.120+02:00" and the like: fractional seconds are
// optional (digits past nine are ignored), the zone is "Z", "z" or an offset "+hh:mm"/"-hh:mm".
// Failures read like `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
// Instants outside the range of Timestamp (years before 1678 or after 2261) are clamped to its ends.
Result<Timestamp> parseRFC3339(std::string_view text);
Result<ZonedTimestamp> parseRFC3339Zoned(std::string_view text);

// "2025-01-31T09:05:07Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string formatRFC3339(Timestamp t);
// Whole seconds at the given offset: "2025-01-31T11:05:07+02:00", or "...Z" for offset zero.
std::string formatRFC3339(Timestamp t, std::chrono::seconds offset);
// "2025-01-31T09:05:07.120Z": UTC with exactly three fractional digits.
std::string formatRFC3339Millis(Timestamp t);
// UTC with as many fractional digits as needed, none when the fraction is zero:
// "2025-01-31T09:05:07.12Z", "2025-01-31T09:05:07Z".
std::string formatRFC3339Nano(Timestamp t);
// "2025-01-31 10:05:07" in the local time zone.
std::string formatLocalDateTime(Timestamp t);

// "30s", "5m0s", "1.5s", "1h0m0s", "250ms", "0s", "-2m3s", "1.5µs".
std::string formatDuration(Duration d);
// "45s", "5m", "1h30m", "250ms", "1.5h", "-3s", "0"; units ns, us, µs, ms, s, m, h. A number without
// unit fails with `time: missing unit in duration "45"`.
Result<Duration> parseDuration(std::string_view text);

}  // namespace kivo
