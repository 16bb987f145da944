/*
 * Runs the diarization library from model files to finished turns. diarize_samples loads both
 * networks, joins them with the k-means clusterer in one pipeline, runs it over the samples and
 * converts the result; library errors are replaced by the application's own codes. Models and
 * pipeline are built anew for each call and released at its end. speaker_stack_loader.cpp defines
 * decode_audio_16k and diarize_samples too, so one binary can link only one of the two files.
 */
#include "infrastructure/diarization/speaker_stack.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "infrastructure/diarization/run_diarization.h"
#include "infrastructure/diarization/speaker_pipeline.h"
#include "sentarill/audio.h"
#include "sentarill/config.h"
#include "sentarill/fbank.h"
#include "sentarill/kernels/embedding_model.h"
#include "sentarill/kernels/segmentation_weights.h"
#include "sentarill/kmeans.h"
#include "sentarill/native_embedder.h"
#include "sentarill/native_segmenter.h"
#include "sentarill/pipeline.h"

namespace quorlen::diarization {
namespace {

std::unique_ptr<sentarill::NativeSegmenter> make_segmenter(
    sentarill::kernels::SegmentationWeights weights) {
  auto segmenter = std::make_unique<sentarill::NativeSegmenter>(std::move(weights));
  // A window is 160,000 samples and the next starts 32,000 later, so neighbours share 8 of their
  // 10 seconds.
  segmenter->window_secs = 10.0f;
  segmenter->hop_secs = 2.0f;
  segmenter->sample_rate = 16000;
  segmenter->local_speakers = 3;
  segmenter->binarize = std::nullopt;  // powerset decoding
  segmenter->min_segment_secs = 0.0f;
  return segmenter;
}

// Filled by position, so the values depend on the order of FbankConfig's fields.
constexpr sentarill::FbankConfig kFbankConfig{512, 400, 160, 80, 16000, 20.0f, 7600.0f, 0.97f};

}  // namespace

std::expected<std::vector<std::size_t>, sentarill::ClusterError> KMeansClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  if (embeddings.empty()) return std::vector<std::size_t>{};
  return sentarill::kmeans_cluster(embeddings, k_);
}

std::expected<std::vector<std::size_t>, sentarill::ClusterError> KMeansClusterer::cluster_weighted(
    std::span<const std::vector<float>> embeddings, std::span<const double>) const {
  return cluster(embeddings);
}

std::int64_t turn_time_ms(double seconds) {
  // NaN compares false with everything, so the sign test alone would let it through to the integer
  // cast, which is undefined for it.
  if (!std::isfinite(seconds) || seconds < 0.0) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // 1.2345678 s becomes 1234567800 ns and then 1234 ms.
  const double ns = std::round(seconds * 1e9);
  // Casting a double of 2^63 or more to int64 is undefined, so larger values are divided as
  // doubles first: 9.0e12 s is 9e21 ns, which gives 9e15 ms.
  if (ns < kTwoTo63) return static_cast<std::int64_t>(ns) / 1000000;
  const double ms = std::trunc(ns / 1e6);  // an infinite product stays infinite
  if (!(ms < kTwoTo63)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::vector<application::DiarizationTurn> read_diarization_turns(
    const sentarill::DiarizationResult& result) {
  std::vector<application::DiarizationTurn> turns;
  for (const auto& turn : result.turns) {
    const std::int64_t start = turn_time_ms(turn.start);
    const std::int64_t end = turn_time_ms(turn.end);
    // Compared after conversion, so a turn that starts and ends within the same millisecond is
    // dropped as well.
    if (end <= start) continue;
    turns.push_back({start, end, turn.speaker});
  }
  return turns;
}

Result<DecodedAudio> decode_audio_16k(const std::filesystem::path& path) {
  auto audio = sentarill::load_audio_16k(path);
  if (!audio) return fail(diarization_error("diarization_audio_invalid"));
  return DecodedAudio{std::move(audio->samples), audio->sample_rate};
}

Result<std::vector<application::DiarizationTurn>> diarize_samples(
    std::span<const float> samples_16k, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::uint8_t speaker_count) {
  // run_diarization has already refused empty audio; this covers callers that come straight
  // through the module's entry.
  if (samples_16k.empty()) return fail(diarization_error("diarization_audio_empty"));

  sentarill::PipelineConfig config = sentarill::default_pipeline_config();
  config.profile = sentarill::Profile::custom;
  // The count is given twice, here and to the KMeansClusterer below, and the two must agree.
  config.max_speakers = speaker_count;

  auto weights = sentarill::kernels::load_segmentation_model(segmentation_model);
  if (!weights) return fail(diarization_error("diarization_model_invalid"));
  auto segmenter = make_segmenter(std::move(*weights));

  auto model = sentarill::kernels::load_embedding_model(embedding_model);
  if (!model) return fail(diarization_error("diarization_model_invalid"));
  auto fbank = sentarill::Fbank::create(kFbankConfig);
  if (!fbank) return fail(diarization_error("diarization_model_invalid"));
  auto embedder =
      sentarill::NativeEmbedder::assemble(std::move(*model), std::move(*fbank), embedding_model);

  // The builder takes over config, segmenter and embedder; after this only the pipeline may be
  // used.
  auto pipeline = sentarill::build_pipeline(
      sentarill::PipelineBuilder(std::move(config))
          .set_segmenter(std::move(segmenter))
          .set_embedder(std::move(embedder))
          .set_clusterer(std::make_unique<KMeansClusterer>(speaker_count)));
  if (!pipeline) return fail(diarization_error("diarization_model_invalid"));

  auto result = sentarill::run_pipeline(*pipeline, samples_16k, sentarill::kTargetSampleRate);
  if (!result) return fail(diarization_error("diarization_failed"));
  return read_diarization_turns(*result);
}

}  // namespace quorlen::diarization
