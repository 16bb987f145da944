#pragma once

namespace sentarill::kernels {

// The processor features that select vector forms of the kernels.
struct CpuFeatures {
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vnni = false;
};

// Detected once per process; an active override takes its place.
CpuFeatures cpu_features();

// Replaces the detected features while it lives, so tests can run the portable paths on any
// processor. Not for use while kernels run on other threads.
class ScopedCpuFeatureOverride {
 public:
  explicit ScopedCpuFeatureOverride(CpuFeatures features);
  ~ScopedCpuFeatureOverride();
  ScopedCpuFeatureOverride(const ScopedCpuFeatureOverride&) = delete;
  ScopedCpuFeatureOverride& operator=(const ScopedCpuFeatureOverride&) = delete;
};

}  // namespace sentarill::kernels
