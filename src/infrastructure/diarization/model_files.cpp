/*
 * Finds the model files and gives out a path only when the file matches the size and digest set at
 * build time. The configured text becomes expected values, and the caller passes these with a
 * folder and file name to the check. That check runs from cheap to costly: values present, size
 * equal, then a hash of the file.
 */
#include "infrastructure/diarization/model_files.h"

#include <charconv>
#include <system_error>

#include "infrastructure/backup/backup_files.h"
#include "platform/app_paths.h"

namespace quorlen::diarization {
namespace {

// Checked when the build is configured: empty, or a decimal count and 64 lower-case hex digits.
constexpr std::string_view kSegmentationSize = QUORLEN_SEGMENTATION_MODEL_SIZE;
constexpr std::string_view kSegmentationSha256 = QUORLEN_SEGMENTATION_MODEL_SHA256;
constexpr std::string_view kEmbeddingSize = QUORLEN_EMBEDDING_MODEL_SIZE;
constexpr std::string_view kEmbeddingSha256 = QUORLEN_EMBEDDING_MODEL_SHA256;

// The whole text must be digits: "12x" stops early and gives none. Empty text also gives none,
// which marks the size as not configured.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AppError model_missing() {
  return make_error("diarization_model_missing", "stt.diarizationFailed", true);
}

}  // namespace

ExpectedModels built_in_expected_models() {
  return {{parse_size(kSegmentationSize), std::string(kSegmentationSha256)},
          {parse_size(kEmbeddingSize), std::string(kEmbeddingSha256)}};
}

Result<std::filesystem::path> diarization_models_dir() {
  auto resources = platform::resource_dir();
  if (!resources) {
    return fail(make_error("diarization_model_missing", "stt.diarizationModelMissing", false));
  }
  return *resources / "diarization";
}

Result<std::filesystem::path> verify_diarization_model(const std::filesystem::path& folder,
                                                       std::string_view file_name,
                                                       const ExpectedModel& expected) {
  const std::filesystem::path path = folder / file_name;
  // Comes before the disk is touched, so a build without configured values accepts no file at all.
  if (!expected.size || expected.sha256.empty()) return fail(model_missing());
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // The error is tested first because the size means nothing after a failure. A file cut short is
  // refused here without being hashed.
  if (error || size != *expected.size) return fail(model_missing());
  auto hashed = backup::hash_file_sha256(path);
  if (!hashed) return fail(hashed.error());
  // Compared as text, so a digest in upper case would not match.
  if (hashed->sha256 != expected.sha256) {
    return fail(make_error("diarization_model_invalid", "stt.diarizationFailed", true));
  }
  return path;
}

}  // namespace quorlen::diarization
