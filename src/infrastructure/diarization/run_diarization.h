#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "application/diarization.h"
#include "common/app_error.h"
#include "infrastructure/diarization/model_files.h"

namespace quorlen::diarization {

// Who spoke when in the audio file, for speaker_count (2..10) speakers, with
// the two model files of models_dir checked against expected first. Every
// library value is released before it answers. Blocking.
Result<std::vector<application::DiarizationTurn>> run_diarization(
    const std::filesystem::path& audio, const std::filesystem::path& models_dir,
    std::uint8_t speaker_count, const ExpectedModels& expected = built_in_expected_models());

}  // namespace quorlen::diarization
