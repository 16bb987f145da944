#pragma once

#include <cstddef>
#include <vector>

namespace quorlen::audio {

// count zeroed samples. Long audio takes hundreds of megabytes, where first-touch
// page faults cost more than the processing; the buffer asks the system for huge
// pages, which cut their number by 512 where they are offered.
std::vector<float> zeroed_samples(size_t count);

}  // namespace quorlen::audio
