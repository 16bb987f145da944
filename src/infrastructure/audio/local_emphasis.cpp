/*
 * Maps an emphasis effect's value to a level by exact, case-sensitive comparison; another effect
 * kind or a missing value gives no level.
 */
#include "infrastructure/audio/local_emphasis.h"

namespace quorlen::audio {

std::optional<int> local_emphasis_level(const TtsTextEffect& effect) {
  if (effect.kind != TtsTextEffectKind::kEmphasis || !effect.value) return std::nullopt;
  if (*effect.value == "local:reduced") return 1;
  if (*effect.value == "local:moderate") return 2;
  if (*effect.value == "local:strong") return 3;
  return std::nullopt;
}

}  // namespace quorlen::audio
