#pragma once

#include <optional>

#include "common/records/synthesis_request.h"

namespace quorlen::audio {

// 1 (reduced), 2 (moderate) or 3 (strong) for an emphasis effect whose value is
// exactly "local:reduced", "local:moderate" or "local:strong"; none otherwise.
std::optional<int> local_emphasis_level(const TtsTextEffect& effect);

}  // namespace quorlen::audio
