/*
 * Turns audio samples into speaker turns by driving the segmenter, embedder and clusterer of a
 * pipeline in that order. Clean speech is cut into pieces, and each piece long enough is copied,
 * silenced where speakers overlap, embedded and clustered. Overlapped stretches skip this path and
 * are resolved afterwards against the centroids of the clusters found. Pieces, embeddings and
 * labels are parallel lists, so each step that drops an entry has to drop it from all of them. The
 * turns are then sorted, filtered by length, merged and summed up per speaker.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "sentarill/assignment.h"
#include "sentarill/numeric.h"
#include "sentarill/pipeline.h"

namespace sentarill {
namespace {

// Overlapped segments of different speakers with the same bounds (within 1e-6 s).
std::vector<OverlapPair> find_overlap_pairs(const std::vector<SpeechSegment>& segments) {
  std::vector<OverlapPair> pairs;
  // Each unordered pair is visited once, so three speakers sharing the same bounds give three
  // pairs.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SpeechSegment& a = segments[i];
    if (!a.overlap) continue;
    for (std::size_t j = i + 1; j < segments.size(); ++j) {
      const SpeechSegment& b = segments[j];
      if (!b.overlap || b.speaker == a.speaker) continue;
      if (std::abs(a.start - b.start) > 1e-6 || std::abs(a.end - b.end) > 1e-6) continue;
      // The pair takes its bounds from the segment listed first and puts the smaller speaker
      // number first, whatever the order in the list.
      pairs.push_back(OverlapPair{a.start, a.end, std::min(a.speaker, b.speaker),
                                  std::max(a.speaker, b.speaker)});
    }
  }
  return pairs;
}

// Clean segments, cut into half-overlapping pieces of at most max_segment_secs.
// Cutting stops at the end of the audio: later pieces would hold no samples.
std::vector<SpeechSegment> clean_pieces(const std::vector<SpeechSegment>& segments,
                                        std::optional<float> max_segment_secs, double audio_secs) {
  std::vector<SpeechSegment> pieces;
  // A missing, zero, negative or NaN limit turns cutting off.
  const bool cut = max_segment_secs && *max_segment_secs > 0.0f;
  const double t = cut ? static_cast<double>(*max_segment_secs) : 0.0;
  // The floor of 0.05 s keeps a tiny limit from producing a step close to zero and a huge number
  // of pieces.
  const double step = std::max(t / 2.0, 0.05);
  for (const SpeechSegment& segment : segments) {
    if (segment.overlap) continue;
    // Non-finite bounds would never reach the end; such a segment stays whole.
    if (!cut || segment.end - segment.start <= t || !std::isfinite(segment.start) ||
        !std::isfinite(segment.end)) {
      pieces.push_back(segment);
      continue;
    }
    // With a limit of 3 s, a segment from 0 to 7 s gives [0, 3], [1.5, 4.5], [3, 6] and [4.5, 7].
    // The break stops there; without it a further piece from 6 s would only repeat the tail.
    for (double s = segment.start; s < audio_secs; s += step) {
      SpeechSegment piece = segment;
      piece.start = s;
      piece.end = std::min(s + t, segment.end);
      pieces.push_back(piece);
      if (piece.end >= segment.end) break;
    }
  }
  return pieces;
}

// An owned copy of the piece's samples with every overlapped stretch silenced.
std::vector<float> piece_chunk(std::span<const float> samples, std::size_t a, std::size_t b,
                               const SpeechSegment& piece, const std::vector<OverlapPair>& pairs,
                               float rate) {
  std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(a),
                           samples.begin() + static_cast<std::ptrdiff_t>(b));
  for (const OverlapPair& pair : pairs) {
    const double lo = std::max(piece.start, pair.start);
    const double hi = std::min(piece.end, pair.end);
    if (!(hi > lo)) continue;
    // Offsets count from the start of the piece because the chunk begins there, not at the start
    // of the audio.
    const float x = static_cast<float>(lo - piece.start);
    const float y = static_cast<float>(hi - piece.start);
    if (!std::isfinite(x) || !std::isfinite(y) || !(x < y)) continue;
    // Rounding down at the start and up at the end silences samples that are only partly
    // overlapped. For a piece from 1 s and a pair from 2 to 2.5 s at 16 kHz this clears indices
    // 16000 up to, but not including, 24000.
    const std::size_t from = saturating_index(std::floor(std::max(x * rate, 0.0f)));
    const std::size_t to =
        std::min(saturating_index(std::ceil(std::max(y * rate, 0.0f))), chunk.size());
    if (from < to) {
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(from),
                chunk.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
    }
  }
  return chunk;
}

// A finite embedding whose sum of squares overflows f32 would normalise to zeros.
bool norm_overflows(const std::vector<float>& embedding) {
  // The sum has to stay in float: a double would hold the square of 3e20 and hide the overflow.
  float sum = 0.0f;
  for (float v : embedding) sum += v * v;
  return !std::isfinite(sum);
}

// Averages the embeddings of each label and scales the mean to unit length, in ascending label
// order. There must be at least as many embeddings as labels, since they are indexed together.
std::vector<Centroid> label_centroids(const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<std::size_t>& labels) {
  std::map<std::size_t, std::pair<std::vector<float>, std::size_t>> sums;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& e = embeddings[i];
    auto [it, inserted] = sums.try_emplace(labels[i], std::vector<float>(e.size(), 0.0f), 0);
    auto& [sum, count] = it->second;
    // The first embedding of a label fixes the length of its sum; a longer or shorter one adds
    // only the shared leading values.
    const std::size_t n = std::min(sum.size(), e.size());
    for (std::size_t k = 0; k < n; ++k) sum[k] += e[k];
    ++count;
  }
  std::vector<Centroid> centroids;
  for (auto& [label, entry] : sums) {
    auto& [sum, count] = entry;
    for (float& v : sum) v /= static_cast<float>(count);
    l2_normalize(sum);
    centroids.push_back(Centroid{static_cast<std::uint32_t>(label), std::move(sum)});
  }
  return centroids;
}

// Returns one entry per speaker that has a turn, in ascending speaker number. A turn with its end
// before its start adds no time but is still counted.
std::vector<SpeakerSummary> summarize(const std::vector<SpeakerTurn>& turns) {
  std::map<std::uint32_t, SpeakerSummary> by_speaker;
  for (const SpeakerTurn& turn : turns) {
    SpeakerSummary& s = by_speaker[turn.speaker];
    s.speaker = turn.speaker;
    s.total_secs += std::max(turn.end - turn.start, 0.0);
    ++s.turn_count;
  }
  std::vector<SpeakerSummary> out;
  for (auto& [speaker, summary] : by_speaker) {
    summary.label = speaker_label(speaker);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

std::expected<DiarizationResult, Error> run_pipeline(const Pipeline& pipeline,
                                                     std::span<const float> samples,
                                                     std::uint32_t sample_rate) {
  const PipelineConfig& config = pipeline.config;
  // Audio is not resampled, and the check comes before any component sees the samples.
  if (sample_rate != config.sample_rate) {
    return std::unexpected(Error::SampleRateMismatch{sample_rate});
  }
  const std::size_t n = samples.size();
  if (n > kMaxSamples) return std::unexpected(Error::AudioTooLong{n, kMaxSamples});

  // Every result, with speech or without, names its audio and profile.
  DiarizationResult result;
  result.profile = std::string(profile_name(config.profile));
  result.duration_secs = static_cast<double>(n) / static_cast<double>(sample_rate);
  result.sample_rate = sample_rate;

  auto segments = pipeline.segmenter->segment(samples);
  if (!segments) return std::unexpected(Error::Segmentation{std::move(segments.error())});
  if (segments->empty()) return result;

  // An overlapped segment without a partner yields neither a pair nor a piece, so it silences
  // nothing and is not embedded.
  const std::vector<OverlapPair> pairs = find_overlap_pairs(*segments);
  const std::vector<SpeechSegment> pieces =
      clean_pieces(*segments, config.max_segment_secs, result.duration_secs);
  const bool raw = pipeline.clusterer->wants_raw_embeddings();

  const double rate = static_cast<double>(sample_rate);
  std::vector<std::vector<float>> chunks;
  // Entry i describes chunk i; pieces skipped below are absent from both lists.
  std::vector<SpeechSegment> chunk_pieces;
  for (const SpeechSegment& piece : pieces) {
    const std::size_t a = saturating_index(piece.start * rate);
    const std::size_t b = std::min(saturating_index(piece.end * rate), n);
    // The first test also keeps the unsigned subtraction from wrapping. At 16 kHz, 3200 samples
    // pass and 3199 do not.
    if (b <= a || static_cast<double>(b - a) / rate < 0.2) continue;
    chunks.push_back(piece_chunk(samples, a, b, piece, pairs, static_cast<float>(sample_rate)));
    chunk_pieces.push_back(piece);
  }

  // The views point into the chunks, which must stay unchanged until the embedder has answered.
  std::vector<std::span<const float>> views(chunks.begin(), chunks.end());
  auto answers = pipeline.embedder->embed_batch(views);
  if (!answers) return std::unexpected(Error::Embedding{std::move(answers.error())});

  std::vector<SpeechSegment> kept_pieces;
  std::vector<std::vector<float>> embeddings;
  // Guards the indexing when the embedder returns more or fewer answers than it was given chunks.
  const std::size_t walked = std::min(answers->size(), chunk_pieces.size());
  for (std::size_t i = 0; i < walked; ++i) {
    auto& answer = (*answers)[i];
    if (!answer) continue;  // only this piece gave no embedding
    if (!all_finite(*answer)) continue;
    if (!raw) {
      if (norm_overflows(*answer)) continue;
      l2_normalize(*answer);
    }
    kept_pieces.push_back(chunk_pieces[i]);
    embeddings.push_back(std::move(*answer));
  }
  if (embeddings.empty()) return result;

  std::vector<double> weights;
  weights.reserve(kept_pieces.size());
  // A weight is the length of a piece in seconds. Half-overlapping pieces count shared audio
  // twice: the 7 s example weighs 3 + 3 + 3 + 2.5.
  for (const SpeechSegment& p : kept_pieces) weights.push_back(std::max(p.end - p.start, 0.0));
  auto clustered = pipeline.clusterer->cluster_weighted(embeddings, weights);
  if (!clustered) return std::unexpected(Error::Clustering{std::move(clustered.error())});
  std::vector<std::size_t> labels = std::move(*clustered);
  // Surplus labels are cut, and pieces left without a label are dropped along with their
  // embeddings, so the three lists have equal length from here on.
  if (labels.size() > kept_pieces.size()) labels.resize(kept_pieces.size());
  kept_pieces.resize(labels.size());
  embeddings.resize(labels.size());

  std::vector<SpeakerTurn> turns;
  turns.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    turns.push_back(SpeakerTurn{std::nullopt, kept_pieces[i].start, kept_pieces[i].end,
                                static_cast<std::uint32_t>(labels[i]), true});
  }
  const std::vector<Centroid> centroids = label_centroids(embeddings, labels);
  std::vector<SpeakerPair> overlap_speakers;
  for (const OverlapPair& pair : pairs) overlap_speakers.emplace_back(pair.first, pair.second);

  const SpeakerMap map = build_speaker_map(kept_pieces, labels, overlap_speakers,
                                           config.skip_speaker_map, config.greedy_speaker_map);
  // Takes the turns of the clean pieces and returns the list that replaces them; its error is
  // passed on without a wrapper.
  auto final_turns = resolve_overlapped_speech(pipeline, pairs, centroids, turns, map, samples);
  if (!final_turns) return std::unexpected(std::move(final_turns.error()));

  std::vector<SpeakerTurn> filtered = std::move(*final_turns);
  std::stable_sort(filtered.begin(), filtered.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  const double min_turn = static_cast<double>(config.min_turn_secs);
  // Runs before merging, so a short turn is lost even if a neighbour of the same speaker lies
  // within the merge gap. A turn of exactly the minimum length stays.
  std::erase_if(filtered,
                [&](const SpeakerTurn& t) { return std::max(t.end - t.start, 0.0) < min_turn; });

  MergedTurns merged =
      compute_turn_confidences(filtered, kept_pieces, labels, embeddings, config.merge_gap_secs);
  result.confidences = std::move(merged.confidences);
  result.turns = std::move(merged.turns);
  // Summed after merging, so the bridged gaps count as speaking time and joined turns count once.
  result.speakers = summarize(result.turns);
  result.speaker_count = result.speakers.size();
  return result;
}

}  // namespace sentarill
