#pragma once

#include <cstddef>
#include <optional>

namespace sentarill {

// Processors the process may run on (its affinity mask, which taskset and
// cpusets narrow); none when the system cannot tell.
std::optional<std::size_t> affinity_processors();

// affinity_processors(), or 1 when the system cannot tell.
std::size_t available_processors();

// Tests pin the count; nullopt returns to the mask.
void set_processor_count_for_testing(std::optional<std::size_t> count);

}  // namespace sentarill
