#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"

namespace quorlen::diarization {

inline constexpr std::string_view kSegmentationModelFile = "powerset_int8.onnx";
inline constexpr std::string_view kEmbeddingModelFile = "resnet34_int8.onnx";

// What a shipped model file must be. An absent size or an empty digest matches no file.
struct ExpectedModel {
  std::optional<std::uint64_t> size;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct ExpectedModels {
  ExpectedModel segmentation;
  ExpectedModel embedding;
};

// The sizes and digests this build was configured with (the four
// QUORLEN_*_MODEL_* settings).
ExpectedModels built_in_expected_models();

// The resource folder joined with "diarization". An unresolvable resource
// folder is "diarization_model_missing" ("stt.diarizationModelMissing", not
// retryable).
Result<std::filesystem::path> diarization_models_dir();

// The path of folder/file_name once its size and SHA-256 match expected.
// Unset values, no metadata or another size: "diarization_model_missing"
// (nothing opened); another digest: "diarization_model_invalid"; a failed
// open or read: "filesystem_operation_failed".
Result<std::filesystem::path> verify_diarization_model(const std::filesystem::path& folder,
                                                       std::string_view file_name,
                                                       const ExpectedModel& expected);

}  // namespace quorlen::diarization
