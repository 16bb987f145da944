#pragma once

#include <filesystem>
#include <span>

#include "common/app_error.h"
#include "common/records/synthesis_request.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {

// Decodes source, applies the local effects of the list and writes the result to the
// new file output as 16-bit PCM at 48 kHz. Whatever the list's order, the steps run
// soft, timbre (last one only), whisper, drc, local emphasis (last one only), breath,
// each at most once; other kinds and the spans are ignored. Single precision and
// seeded generators: the same input always gives the same bytes. source is never
// changed.
Result<void> apply_audio_effects(const std::filesystem::path& source,
                                 const std::filesystem::path& output,
                                 std::span<const TtsTextEffect> effects);

// The processing of apply_audio_effects on audio in memory (48 kHz).
Result<void> apply_audio_effects_to(PcmAudio& audio, std::span<const TtsTextEffect> effects);

// Spectral tilt: amount in [-1, 1]; below 0 blends toward a 2.8 kHz low-pass (darker),
// above 0 boosts what lies above it (brighter).
void apply_tilt_filter(PcmAudio& audio, float amount);

// Peak compressor over all channels: threshold 0.16, ratio 4:1, attack 8 ms,
// release 120 ms, make-up gain 1.35.
void apply_dynamic_range_compression(PcmAudio& audio);

}  // namespace quorlen::audio
