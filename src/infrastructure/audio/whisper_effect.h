#pragma once

#include "common/app_error.h"
#include "infrastructure/audio/float_math.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {

// The voice's smoothed spectral envelope over seeded random phases, by short-time
// analysis (1024-point symmetric Hann, hop 256) and weighted overlap-add, each channel
// on its own; audio must hold at least one frame. Works through the audio in blocks of
// one hop, writing each finished block back in place, so it needs no buffer as long as
// the audio. A failed transform set-up is "validation_failed" (field "audio_effect").
Result<void> apply_whisper(PcmAudio& audio, const FloatMath& math = float_math());

}  // namespace quorlen::audio
