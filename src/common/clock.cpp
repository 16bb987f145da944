/*
 * Reads the wall clock and converts between Unix time and calendar dates with integer arithmetic,
 * apart from any time zone setting. Dates are counted in eras of 400 years, or 146097 days, and
 * divisions that may meet negative values round down.
 */
#include "common/clock.h"

#include <time.h>

#include <cstdio>

namespace quorlen {
namespace {

// Division in C++ rounds towards zero, so -1 / 1000 is 0; this gives -1, which keeps moments
// before 1970 in the right second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::int64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return millis_from_timespec(ts.tv_sec, ts.tv_nsec);
}

// Howard Hinnant's civil-date algorithms.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts a leap day at the end. For 1970-01-01 this gives year
  // 1969, era 4, yoe 369 and doy 306; 584388 + 135080 - 719468 is then 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

UtcTime utc_time(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t rest = unix_seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  UtcTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month back: 0 is March, and 10 and 11 are January and February of the
  // next year.
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

std::string format_utc_compact(std::int64_t unix_ms) {
  const UtcTime t = utc_time(floor_div(unix_ms, 1000));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld%02d%02d-%02d%02d%02d",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buffer;
}

}  // namespace quorlen
