#pragma once

#include <cstddef>
#include <vector>

namespace quorlen::audio {

// count zeroed samples. Long audio takes hundreds of megabytes, where first-touch
// page faults cost more than the processing; the buffer asks the system for huge
// pages, which cut their number by 512 where they are offered. Its capacity leaves
// kTailRoom samples past count, so a short tail (a breath: 0.39 s of stereo at 48 kHz)
// is appended in place instead of moving the whole audio into fresh pages.
inline constexpr size_t kTailRoom = 48000;
std::vector<float> zeroed_samples(size_t count);

}  // namespace quorlen::audio
