/*
 * Converts between RFC 3339 text and an instant held as epoch seconds plus nanoseconds. The parser
 * walks the text once with a shared position that each helper advances on success, and any failed
 * step ends in nullopt. Calendar arithmetic comes from the clock helpers; fractions, offsets and
 * differences are handled here. The nanoseconds count forward from the second even before 1970,
 * and formatting relies on that.
 */
#include "infrastructure/update/rfc3339.h"

#include <cstdio>

#include "common/clock.h"

namespace quorlen::update {
namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly count digits at text[pos]; advances pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Instant instant_from_millis(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division truncates toward zero: -1 ms gives 0 seconds and -1 ms, which becomes second -1 plus
  // 999 ms, keeping the nanoseconds non-negative.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  return {seconds, millis * 1'000'000};
}

std::string format_rfc3339_utc(Instant instant) {
  const UtcTime t = utc_time(instant.seconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  std::string out = buffer;
  if (instant.nanos != 0) {
    std::snprintf(buffer, sizeof buffer, "%09lld", static_cast<long long>(instant.nanos));
    // The buffer holds nine zero-padded digits, so cutting it drops only zeros: 120000000 is
    // divisible by a million and is written as "120".
    std::size_t width = instant.nanos % 1'000'000 == 0 ? 3 : (instant.nanos % 1000 == 0 ? 6 : 9);
    out += '.';
    out.append(buffer, width);
  }
  return out + "+00:00";
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  // The month is checked before days_in_month runs; the short circuit keeps a month such as 13
  // away from its table.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  // Second 60 is let through for leap seconds and simply adds up to the first second of the next
  // minute.
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Further digits are still consumed so that the offset is found after them.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    auto offset_hour = digits(text, pos, 2);
    if (!offset_hour || !expect(text, pos, ':')) return std::nullopt;
    auto offset_minute = digits(text, pos, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // Local time is UTC plus the offset, so it is subtracted below: 00:13:20+02:00 less 7200
    // seconds is 22:13:20 the day before.
    offset = sign * (*offset_hour * 3600 + *offset_minute * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return Instant{seconds, nanos};
}

// Works in 128 bits because nanoseconds in 64 bits overflow after about 292 years. Dividing the
// combined difference truncates toward zero, so half a second in either direction gives 0.
std::int64_t whole_seconds_between(Instant earlier, Instant later) {
  const __int128 difference =
      (static_cast<__int128>(later.seconds) - earlier.seconds) * 1'000'000'000 +
      (later.nanos - earlier.nanos);
  return static_cast<std::int64_t>(difference / 1'000'000'000);
}

}  // namespace quorlen::update
