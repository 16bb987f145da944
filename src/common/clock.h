#pragma once

#include <cstdint>

namespace quorlen {

// Wall-clock UTC time in milliseconds since the Unix epoch, truncated.
std::int64_t now_millis();

// The same conversion for a given (seconds, nanoseconds) pair.
std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace quorlen
