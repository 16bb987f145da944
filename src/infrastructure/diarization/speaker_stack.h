#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "application/diarization.h"
#include "common/app_error.h"

namespace quorlen::diarization {

// What runs on the diarization library. The program loads the library (with its decoders
// and numeric libraries) from a module beside it on first use; tests link it directly.

// A recording as the library decodes it: 16 kHz mono samples, or the rate it kept.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// The recording decoded by the library. One that does not decode:
// "diarization_audio_invalid"; the library missing: "diarization_unavailable".
Result<DecodedAudio> decode_audio_16k(const std::filesystem::path& path);

// Who spoke when in 16 kHz mono samples, for speaker_count (2..10) speakers, with the two
// model files already checked. No samples: "diarization_audio_empty"; models that do not
// load: "diarization_model_invalid"; a failed run: "diarization_failed"; the library
// missing: "diarization_unavailable".
Result<std::vector<application::DiarizationTurn>> diarize_samples(
    std::span<const float> samples_16k, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::uint8_t speaker_count);

// The module's entry points. The module and the program are built together from one
// source, so its types are the program's.
struct SpeakerStackEntries {
  decltype(&decode_audio_16k) decode;
  decltype(&diarize_samples) diarize;
};

// The name of the module's one exported function, which answers its entries.
inline constexpr const char* kSpeakerStackEntryPoint = "quorlen_speaker_stack_entries";

// The module file beside the program.
inline constexpr const char* kSpeakerModuleFile = "quorlen-speakers.so";

// The module at path, loaded on the first call that names it; a failure is tried again
// on the next call. Not loadable: "diarization_unavailable".
Result<const SpeakerStackEntries*> load_speaker_stack(const std::filesystem::path& module);

}  // namespace quorlen::diarization
