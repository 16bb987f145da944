/*
 * Checks the ranking of feature sets into levels, the cutting of a set down to a level, the level
 * names and the scoped override. Most of the sets are written by hand, so those results do not
 * depend on the machine. The override test alone touches process-wide state, and it checks that
 * the state comes back.
 */
#include "sentarill/kernels/cpu_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentarill::kernels {
namespace {

TEST(CpuLevel, LevelOfNeedsEveryFeatureOfTheLevel) {
  struct Case {
    CpuFeatures features;
    CpuLevel level;
  };
  // Near misses matter most here: avx512f and avx512bw without avx512vl fall back to kAvx2, and
  // avx2 with avxvnni but no fma falls to kPortable. Four AVX-512 flags without avx2 still give
  // kAvx512.
  const Case cases[] = {
      {{}, CpuLevel::kPortable},
      {{.avx2 = true}, CpuLevel::kPortable},
      {{.fma = true}, CpuLevel::kPortable},
      {{.avx2 = true, .fma = true}, CpuLevel::kAvx2},
      {{.avxvnni = true}, CpuLevel::kPortable},
      {{.avx2 = true, .avxvnni = true}, CpuLevel::kPortable},
      {{.avx2 = true, .fma = true, .avxvnni = true}, CpuLevel::kAvxVnni},
      {{.avx512f = true, .avx512bw = true, .avx2 = true, .fma = true}, CpuLevel::kAvx2},
      {{.avx512f = true, .avx512bw = true, .avx512vl = true, .avx2 = true, .fma = true},
       CpuLevel::kAvx512},
      {{.avx512f = true, .avx512bw = true, .avx512vl = true, .avx512vnni = true},
       CpuLevel::kAvx512},
      {{.avx512f = true,
        .avx512bw = true,
        .avx512vl = true,
        .avx2 = true,
        .fma = true,
        .avxvnni = true},
       CpuLevel::kAvx512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(cpu_level_name(c.level)));
    EXPECT_EQ(level_of(c.features), c.level);
  }
}

TEST(CpuLevel, FeaturesAtLevelClearOnlyWhatIsAbove) {
  // The values are positional, so a field added to the struct would keep its default here until a
  // value is added.
  const CpuFeatures all{true, true, true, true, true, true, true};
  const CpuFeatures vnni = features_at_level(all, CpuLevel::kAvxVnni);
  EXPECT_EQ(level_of(vnni), CpuLevel::kAvxVnni);
  // level_of does not look at avx512vnni, so a flag left set would pass the level check above; the
  // flags are read directly too.
  EXPECT_FALSE(vnni.avx512f || vnni.avx512bw || vnni.avx512vl || vnni.avx512vnni);
  EXPECT_TRUE(vnni.avx2 && vnni.fma && vnni.avxvnni);
  const CpuFeatures avx2 = features_at_level(all, CpuLevel::kAvx2);
  EXPECT_EQ(level_of(avx2), CpuLevel::kAvx2);
  EXPECT_FALSE(avx2.avx512f || avx2.avx512bw || avx2.avx512vl || avx2.avx512vnni || avx2.avxvnni);
  EXPECT_TRUE(avx2.avx2 && avx2.fma);
  const CpuFeatures portable = features_at_level(all, CpuLevel::kPortable);
  EXPECT_EQ(level_of(portable), CpuLevel::kPortable);
  EXPECT_FALSE(portable.avx2 || portable.fma || portable.avx512vnni || portable.avxvnni);
  const CpuFeatures top = features_at_level(all, CpuLevel::kAvx512);
  EXPECT_TRUE(top.avx512vnni && top.avx2 && top.avxvnni);
}

TEST(CpuLevel, LevelsWithinAreThoseWhoseFeaturesAreAllThere) {
  using L = CpuLevel;
  struct Case {
    CpuFeatures features;
    std::vector<CpuLevel> levels;
  };
  // The fourth set has AVX-512 but no avxvnni, so its list skips from kAvx2 to kAvx512.
  const Case cases[] = {
      {{}, {L::kPortable}},
      {{.avx2 = true, .fma = true}, {L::kPortable, L::kAvx2}},
      {{.avx2 = true, .fma = true, .avxvnni = true}, {L::kPortable, L::kAvx2, L::kAvxVnni}},
      {{.avx512f = true,
        .avx512bw = true,
        .avx512vl = true,
        .avx512vnni = true,
        .avx2 = true,
        .fma = true},
       {L::kPortable, L::kAvx2, L::kAvx512}},
      {{true, true, true, true, true, true, true},
       {L::kPortable, L::kAvx2, L::kAvxVnni, L::kAvx512}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(levels_within(cases[i].features), cases[i].levels);
  }
}

TEST(CpuLevel, NamesParseBackAndNothingElseParses) {
  for (CpuLevel level :
       {CpuLevel::kPortable, CpuLevel::kAvx2, CpuLevel::kAvxVnni, CpuLevel::kAvx512}) {
    EXPECT_EQ(parse_cpu_level(cpu_level_name(level)), level);
  }
  // The match is exact: another case, a leading space, a shortened name or the name of a mere
  // feature is refused.
  for (const char* text : {"", "AVX2", "avx", "avx512vnni", " portable", "sse"}) {
    EXPECT_EQ(parse_cpu_level(text), std::nullopt) << text;
  }
}

TEST(CpuLevel, OverridesNestAndRestore) {
  // Taken before the first override, as the level differs between machines and may be lowered by
  // the environment.
  const CpuLevel own = cpu_level();
  {
    const ScopedCpuFeatureOverride outer(CpuFeatures{});
    EXPECT_EQ(cpu_level(), CpuLevel::kPortable);
    {
      // Ranks above the outer override and perhaps above the processor; that does no harm, as only
      // the level is asked for and no kernel runs.
      const ScopedCpuFeatureOverride inner(CpuFeatures{.avx2 = true, .fma = true});
      EXPECT_EQ(cpu_level(), CpuLevel::kAvx2);
    }
    EXPECT_EQ(cpu_level(), CpuLevel::kPortable);
  }
  EXPECT_EQ(cpu_level(), own);
}

}  // namespace
}  // namespace sentarill::kernels
