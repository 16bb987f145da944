#pragma once

#include <cstdint>
#include <string>

namespace quorlen {

// Wall-clock UTC time in milliseconds since the Unix epoch, truncated.
std::int64_t now_millis();

// The same conversion for a given (seconds, nanoseconds) pair.
std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanoseconds);

// A moment of the proleptic Gregorian calendar in UTC.
struct UtcTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The calendar time of whole seconds since the Unix epoch (negative ones too).
UtcTime utc_time(std::int64_t unix_seconds);
// Days since 1970-01-01 of a calendar date; month and day must be in range.
std::int64_t days_from_civil(std::int64_t year, int month, int day);

// "%Y%m%d-%H%M%S" of unix_ms in UTC, the fraction of the second dropped.
std::string format_utc_compact(std::int64_t unix_ms);

}  // namespace quorlen
