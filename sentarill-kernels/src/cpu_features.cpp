#include "sentarill/kernels/cpu_features.h"

#include <atomic>

namespace sentarill::kernels {
namespace {

CpuFeatures detect() {
  __builtin_cpu_init();
  CpuFeatures f;
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  return f;
}

std::atomic<bool> g_overridden{false};
CpuFeatures g_override;

}  // namespace

CpuFeatures cpu_features() {
  static const CpuFeatures detected = detect();
  if (g_overridden.load(std::memory_order_acquire)) return g_override;
  return detected;
}

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(CpuFeatures features) {
  g_override = features;
  g_overridden.store(true, std::memory_order_release);
}

ScopedCpuFeatureOverride::~ScopedCpuFeatureOverride() {
  g_overridden.store(false, std::memory_order_release);
}

}  // namespace sentarill::kernels
