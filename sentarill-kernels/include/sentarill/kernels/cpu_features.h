#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace sentarill::kernels {

// The processor features that select vector forms of the kernels.
struct CpuFeatures {
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vnni = false;
  bool avx2 = false;
  bool fma = false;
  bool avxvnni = false;  // the 256-bit byte dot product
};

// The vector level a set of features reaches: avx512 needs F, BW and VL; avxvnni needs AVX2,
// FMA and AVX-VNNI; avx2 needs AVX2 and FMA; anything less runs the portable code.
enum class CpuLevel { kPortable, kAvx2, kAvxVnni, kAvx512 };

CpuLevel level_of(const CpuFeatures& features);

// "portable", "avx2", "avxvnni" or "avx512".
std::string_view cpu_level_name(CpuLevel level);
std::optional<CpuLevel> parse_cpu_level(std::string_view text);

// The features with every one above `level` cleared.
CpuFeatures features_at_level(CpuFeatures features, CpuLevel level);

// The processor's features, detected once per process and capped by SENTARILL_CPU_LEVEL
// ("portable", "avx2", "avxvnni" or "avx512"; never above what the processor has). An active
// override takes their place.
CpuFeatures cpu_features();

// level_of(cpu_features()).
CpuLevel cpu_level();

// The levels a set of features runs, portable first: each whose features it has, so an
// AVX-512 processor without AVX-VNNI has no avxvnni level.
std::vector<CpuLevel> levels_within(const CpuFeatures& features);

// levels_within the process's features as capped by SENTARILL_CPU_LEVEL, whatever override is
// active.
std::vector<CpuLevel> supported_cpu_levels();

// Replaces the features while it lives, so tests can run each level on any processor. Not for
// use while kernels run on other threads.
class ScopedCpuFeatureOverride {
 public:
  explicit ScopedCpuFeatureOverride(CpuFeatures features);
  // The process's features cut down to `level`.
  explicit ScopedCpuFeatureOverride(CpuLevel level);
  ~ScopedCpuFeatureOverride();
  ScopedCpuFeatureOverride(const ScopedCpuFeatureOverride&) = delete;
  ScopedCpuFeatureOverride& operator=(const ScopedCpuFeatureOverride&) = delete;

 private:
  bool had_override_;
  CpuFeatures previous_;
};

}  // namespace sentarill::kernels
