/*
 * Allocates a zeroed sample vector with spare capacity, asking for huge pages before resize first
 * writes to the memory.
 */
#include "infrastructure/audio/sample_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorlen::audio {

std::vector<float> zeroed_samples(size_t count) {
  std::vector<float> samples;
  samples.reserve(count + kTailRoom);
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  // Rounding the start up and the end down keeps the advice to whole 2 MiB pages inside the
  // allocation.
  const auto begin =
      (reinterpret_cast<uintptr_t>(samples.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end =
      reinterpret_cast<uintptr_t>(samples.data() + count + kTailRoom) & ~(kHugePage - 1);
  // Advice only: a refusal leaves ordinary pages.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  samples.resize(count);
  return samples;
}

}  // namespace quorlen::audio
