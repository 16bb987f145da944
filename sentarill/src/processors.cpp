/*
 * Reports how many processors the calling thread may run on, read from its scheduler affinity
 * mask, unless a count set for tests takes precedence.
 */
#include "sentarill/processors.h"

#include <sched.h>

#include <atomic>

namespace sentarill {
namespace {
// Zero stands for no override, so pinning a count of 0 removes it.
std::atomic<std::size_t> override_count{0};
}

std::optional<std::size_t> affinity_processors() {
  if (std::size_t pinned = override_count.load()) return pinned;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::size_t available_processors() { return affinity_processors().value_or(1); }

void set_processor_count_for_testing(std::optional<std::size_t> count) {
  override_count.store(count.value_or(0));
}

}  // namespace sentarill
