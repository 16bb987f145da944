#include "common/clock.h"

#include <time.h>

namespace quorlen {

std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::int64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return millis_from_timespec(ts.tv_sec, ts.tv_nsec);
}

}  // namespace quorlen
