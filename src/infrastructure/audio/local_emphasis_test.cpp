/*
 * Runs local_emphasis_level over a table of effects and compares each result with the expected
 * level or with none.
 */
#include "infrastructure/audio/local_emphasis.h"

#include <gtest/gtest.h>

namespace quorlen::audio {
namespace {

TEST(LocalEmphasisLevel, ExactLocalMarksOnly) {
  struct Case {
    TtsTextEffectKind kind;
    std::optional<std::string> value;
    std::optional<int> level;
  };
  // The refused rows each differ from a match in one respect: letter case, a missing prefix, a
  // trailing space, no value, or another effect kind.
  const std::vector<Case> cases = {
      {TtsTextEffectKind::kEmphasis, "local:reduced", 1},
      {TtsTextEffectKind::kEmphasis, "local:moderate", 2},
      {TtsTextEffectKind::kEmphasis, "local:strong", 3},
      {TtsTextEffectKind::kEmphasis, "local:Strong", std::nullopt},
      {TtsTextEffectKind::kEmphasis, "strong", std::nullopt},
      {TtsTextEffectKind::kEmphasis, "local:strong ", std::nullopt},
      {TtsTextEffectKind::kEmphasis, std::nullopt, std::nullopt},
      {TtsTextEffectKind::kSoft, "local:strong", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row; a row without a value shows as (none).
    SCOPED_TRACE(c.value.value_or("(none)"));
    TtsTextEffect effect;
    effect.kind = c.kind;
    effect.value = c.value;
    EXPECT_EQ(local_emphasis_level(effect), c.level);
  }
}

}  // namespace
}  // namespace quorlen::audio
