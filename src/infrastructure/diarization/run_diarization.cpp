/*
 * Takes an audio file to speaker turns in a fixed order: speaker count, segmentation model,
 * embedding model, audio, then the networks in diarize_samples. Each step returns its error at
 * once, so when several inputs are bad the earliest step decides the answer, and the tests rely on
 * that order.
 */
#include "infrastructure/diarization/run_diarization.h"

#include <string>
#include <utility>

#include "infrastructure/diarization/speaker_stack.h"
#include "infrastructure/whisper/whisper_audio.h"

namespace quorlen::diarization {

Result<std::vector<float>> read_diarization_audio(const whisper::WavSource& audio) {
  auto reader = whisper::WhisperAudio::open(audio);
  if (!reader) return fail(diarization_error("diarization_audio_invalid"));
  if (reader->length() == 0) return fail(diarization_error("diarization_audio_empty"));
  // Exactly 57,600,000 samples still pass. The check precedes the read because the whole signal is
  // held in memory at once, about 230 MB of floats at the limit.
  if (reader->length() > kMaxDiarizationSamples) {
    return fail(diarization_error("diarization_audio_too_long"));
  }
  auto samples = reader->read(static_cast<std::size_t>(reader->length()));
  if (!samples) return fail(diarization_error("diarization_audio_invalid"));
  return samples;
}

Result<std::vector<application::DiarizationTurn>> run_diarization(
    const whisper::WavSource& audio, const std::filesystem::path& models_dir,
    std::uint8_t speaker_count, const ExpectedModels& expected) {
  if (speaker_count < 2 || speaker_count > 10) return fail(validation_error("speaker_count"));
  auto segmentation_path =
      verify_diarization_model(models_dir, kSegmentationModelFile, expected.segmentation);
  if (!segmentation_path) return fail(segmentation_path.error());
  auto embedding_path =
      verify_diarization_model(models_dir, kEmbeddingModelFile, expected.embedding);
  if (!embedding_path) return fail(embedding_path.error());
  auto samples = read_diarization_audio(audio);
  if (!samples) return fail(samples.error());
  // The samples are passed as a view, so the vector has to live until this call returns.
  return diarize_samples(*samples, *segmentation_path, *embedding_path, speaker_count);
}

}  // namespace quorlen::diarization
