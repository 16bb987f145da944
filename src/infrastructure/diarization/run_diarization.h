#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "application/diarization.h"
#include "common/app_error.h"
#include "infrastructure/diarization/model_files.h"
#include "infrastructure/whisper/wav_reader.h"

namespace quorlen::diarization {

// A failed run: retryable, shown as "stt.diarizationFailed".
inline AppError diarization_error(std::string code) {
  return make_error(std::move(code), "stt.diarizationFailed", true);
}

// 3600 s at 16 kHz: the longest audio a run takes.
inline constexpr std::uint64_t kMaxDiarizationSamples = 57600000;

// The samples a run labels: the 16 kHz mono signal transcription reads from
// the same file (whisper::WhisperAudio), so the labels and the transcript
// share every sample. A file that reader refuses: "diarization_audio_invalid";
// no samples: "diarization_audio_empty"; more than kMaxDiarizationSamples:
// "diarization_audio_too_long", before any sample is read.
Result<std::vector<float>> read_diarization_audio(const whisper::WavSource& audio);

// Who spoke when in the audio file, for speaker_count (2..10) speakers, with
// the two model files of models_dir checked against expected first, then the
// samples of read_diarization_audio. Every library value is released before it
// answers. Blocking.
Result<std::vector<application::DiarizationTurn>> run_diarization(
    const whisper::WavSource& audio, const std::filesystem::path& models_dir,
    std::uint8_t speaker_count, const ExpectedModels& expected = built_in_expected_models());

}  // namespace quorlen::diarization
