#include "infrastructure/diarization/run_diarization.h"

#include "infrastructure/diarization/speaker_stack.h"

namespace quorlen::diarization {

Result<std::vector<application::DiarizationTurn>> run_diarization(
    const std::filesystem::path& audio, const std::filesystem::path& models_dir,
    std::uint8_t speaker_count, const ExpectedModels& expected) {
  if (speaker_count < 2 || speaker_count > 10) return fail(validation_error("speaker_count"));
  auto segmentation_path =
      verify_diarization_model(models_dir, kSegmentationModelFile, expected.segmentation);
  if (!segmentation_path) return fail(segmentation_path.error());
  auto embedding_path =
      verify_diarization_model(models_dir, kEmbeddingModelFile, expected.embedding);
  if (!embedding_path) return fail(embedding_path.error());

  return diarize_audio(audio, *segmentation_path, *embedding_path, speaker_count);
}

}  // namespace quorlen::diarization
