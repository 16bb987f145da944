#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::update {

// A moment as whole seconds since the Unix epoch and nanoseconds past them.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0..999999999
};

// "YYYY-MM-DDTHH:MM:SS[.f]+00:00" in UTC, the fraction written with the fewest
// of 3, 6 or 9 digits that hold it exactly, and left out when it is zero.
std::string format_rfc3339_utc(Instant instant);
Instant instant_from_millis(std::int64_t unix_ms);

// Any RFC 3339 date-time ("T", "t" or a blank between date and time, a
// fraction of any length, "Z", "z" or a numeric offset, a leap second);
// digits of the fraction past the ninth are dropped.
std::optional<Instant> parse_rfc3339(std::string_view text);

// Whole seconds from earlier to later, any fraction dropped (negative when
// later is before earlier).
std::int64_t whole_seconds_between(Instant earlier, Instant later);

}  // namespace quorlen::update
