/*
 * Works out which vector features the kernels may use and ranks them as one of four levels, from
 * portable up to AVX-512. The processor is probed once, at the first question, and
 * SENTARILL_CPU_LEVEL can lower the outcome but not raise it. Later questions are answered from
 * that cached set, or from a scoped override's set while one lives. The override is shared by the
 * whole process, so nested overrides must end in the reverse order of their making.
 */
#include "sentarill/kernels/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avxvnni_dot.h"

namespace sentarill::kernels {
namespace {

CpuFeatures detect() {
  __builtin_cpu_init();
  CpuFeatures f;
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avxvnni = avxvnni_present();
  return f;
}

// An unknown value or one above the processor is said once on standard error, and the
// processor's own level runs.
CpuFeatures process_features() {
  const CpuFeatures detected = detect();
  const char* text = std::getenv("SENTARILL_CPU_LEVEL");
  if (text == nullptr || *text == '\0') return detected;
  const std::optional<CpuLevel> asked = parse_cpu_level(text);
  const CpuLevel own = level_of(detected);
  if (!asked) {
    std::fprintf(
        stderr,
        "sentarill: SENTARILL_CPU_LEVEL=%s is not portable, avx2, avxvnni or avx512; running "
        "%s\n",
        text, std::string(cpu_level_name(own)).c_str());
    return detected;
  }
  if (*asked > own) {
    std::fprintf(stderr, "sentarill: SENTARILL_CPU_LEVEL=%s is above this processor's %s\n", text,
                 std::string(cpu_level_name(own)).c_str());
    return detected;
  }
  return features_at_level(detected, *asked);
}

// The static is set up once, even when several threads ask at the same time, so a later change to
// the environment has no effect.
const CpuFeatures& process() {
  static const CpuFeatures features = process_features();
  return features;
}

// Only the flag is atomic: it is stored after g_override, so a thread that reads true also sees
// the new set. Replacing the set must not overlap with reads of it.
std::atomic<bool> g_overridden{false};
CpuFeatures g_override;

}  // namespace

// g++ 12's __builtin_cpu_supports does not know the feature. The operating system's saving of
// the ymm state is already part of the AVX2 test.
bool avxvnni_present() {
#if defined(SENTARILL_EMULATE_AVXVNNI)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The call fails when leaf 7 lies above the processor's highest leaf, which means no AVX-VNNI.
  if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
  return (eax >> 4) & 1u;
#endif
}

// Tested from the top down; avx512vnni, avx2 and fma have no say in kAvx512. AVX2 without FMA is
// portable.
CpuLevel level_of(const CpuFeatures& f) {
  if (f.avx512f && f.avx512bw && f.avx512vl) return CpuLevel::kAvx512;
  if (f.avx2 && f.fma && f.avxvnni) return CpuLevel::kAvxVnni;
  if (f.avx2 && f.fma) return CpuLevel::kAvx2;
  return CpuLevel::kPortable;
}

std::string_view cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::kPortable:
      return "portable";
    case CpuLevel::kAvx2:
      return "avx2";
    case CpuLevel::kAvxVnni:
      return "avxvnni";
    case CpuLevel::kAvx512:
      return "avx512";
  }
  return "portable";
}

std::optional<CpuLevel> parse_cpu_level(std::string_view text) {
  for (CpuLevel level :
       {CpuLevel::kPortable, CpuLevel::kAvx2, CpuLevel::kAvxVnni, CpuLevel::kAvx512}) {
    if (text == cpu_level_name(level)) return level;
  }
  return std::nullopt;
}

// Only clears flags, so the result can rank below the level asked for.
CpuFeatures features_at_level(CpuFeatures f, CpuLevel level) {
  if (level < CpuLevel::kAvx512) {
    f.avx512f = f.avx512bw = f.avx512vl = f.avx512vnni = false;
  }
  if (level < CpuLevel::kAvxVnni) f.avxvnni = false;
  if (level < CpuLevel::kAvx2) f.avx2 = f.fma = false;
  return f;
}

CpuFeatures cpu_features() {
  const CpuFeatures& features = process();
  if (g_overridden.load(std::memory_order_acquire)) return g_override;
  return features;
}

CpuLevel cpu_level() { return level_of(cpu_features()); }

std::vector<CpuLevel> levels_within(const CpuFeatures& features) {
  std::vector<CpuLevel> levels;
  for (CpuLevel level :
       {CpuLevel::kPortable, CpuLevel::kAvx2, CpuLevel::kAvxVnni, CpuLevel::kAvx512}) {
    // An AVX-512 set without avxvnni, cut to kAvxVnni, ranks as kAvx2, so kAvxVnni is left out for
    // it.
    if (level_of(features_at_level(features, level)) == level) levels.push_back(level);
  }
  return levels;
}

// Asks process(), so a live override does not change the list.
std::vector<CpuLevel> supported_cpu_levels() { return levels_within(process()); }

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(CpuFeatures features)
    : had_override_(g_overridden.load(std::memory_order_acquire)), previous_(g_override) {
  g_override = features;
  g_overridden.store(true, std::memory_order_release);
}

// Masks process(), not the set of an outer override, so an inner level may be higher than the
// outer one.
ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(CpuLevel level)
    : ScopedCpuFeatureOverride(features_at_level(process(), level)) {}

ScopedCpuFeatureOverride::~ScopedCpuFeatureOverride() {
  g_override = previous_;
  g_overridden.store(had_override_, std::memory_order_release);
}

}  // namespace sentarill::kernels
