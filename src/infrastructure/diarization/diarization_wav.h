#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/app_error.h"

namespace quorlen::diarization {

// The most samples a 16-bit WAV's 32-bit sizes can describe.
inline constexpr std::size_t kMaxDiarizationWavSamples = 2147483629;

// Writes 16 kHz mono samples as a new 16-bit PCM WAV file (44-byte header),
// created exclusively with mode 0666 before the process mask. Each sample is
// clamped to [-1, 1] and scaled by 32767, halves rounded away from zero; a NaN
// is written as 0. Too many samples: "diarization_audio_too_long"; create or
// write failures: "filesystem_operation_failed" (a partly written file stays).
Result<void> write_diarization_wav(const std::filesystem::path& path,
                                   std::span<const float> samples);

}  // namespace quorlen::diarization
