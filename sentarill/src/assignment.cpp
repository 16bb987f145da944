/*
 * Links segmenter speakers to cluster labels, uses that link to resolve overlapped speech, and
 * rates turns. build_speaker_map weighs speakers and labels by shared seconds and solves a
 * one-to-one assignment, with a fallback for speakers left over. resolve_overlapped_speech takes
 * such a map: a pair it fully knows becomes a candidate directly, others need an embedding of the
 * audio, and the pipeline's scorer then produces the turns. Separately, compute_turn_confidences
 * compares pieces with their label's summed embedding, averages per turn and merges close turns of
 * one speaker.
 */
#include "sentarill/assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "sentarill/hungarian.h"
#include "sentarill/numeric.h"

namespace sentarill {
namespace {

// votes[segmenter speaker][label] = seconds.
using Votes = std::map<std::uint8_t, std::map<std::uint32_t, double>>;

// Pieces and labels are matched by index, and a surplus on either side is ignored. A piece whose
// length is zero, negative or NaN casts no vote, so its label may not appear at all.
Votes count_votes(std::span<const SpeechSegment> pieces, std::span<const std::size_t> labels) {
  Votes votes;
  const std::size_t n = std::min(pieces.size(), labels.size());
  for (std::size_t t = 0; t < n; ++t) {
    const double duration = std::max(pieces[t].end - pieces[t].start, 0.0);
    if (duration > 0.0) {
      votes[pieces[t].speaker][static_cast<std::uint32_t>(labels[t])] += duration;
    }
  }
  return votes;
}

double vote_of(const Votes& votes, std::uint8_t speaker, std::uint32_t label) {
  auto s = votes.find(speaker);
  if (s == votes.end()) return 0.0;
  auto l = s->second.find(label);
  return l == s->second.end() ? 0.0 : l->second;
}

// The label with the largest sum among those `accept` allows; ties keep the
// lowest label.
template <typename Accept>
std::optional<std::uint32_t> best_label(const std::map<std::uint32_t, double>& sums,
                                        Accept accept) {
  std::optional<std::uint32_t> best;
  double best_sum = 0.0;
  for (const auto& [label, sum] : sums) {
    if (!accept(label)) continue;
    if (!best || sum > best_sum) {
      best = label;
      best_sum = sum;
    }
  }
  return best;
}

// Tries to separate overlapping speakers that share a label. Pairs are handled in order, and each
// sees the moves made before it. A speaker with no other voted label stays where it is.
void repair_shared_labels(SpeakerMap& map, const Votes& votes,
                          std::span<const SpeakerPair> overlap_speakers) {
  for (const auto& [a, b] : overlap_speakers) {
    auto ia = map.find(a);
    auto ib = map.find(b);
    if (ia == map.end() || ib == map.end() || ia->second != ib->second) continue;
    const std::uint32_t x = ia->second;
    // The speaker with fewer seconds on the shared label moves, or the first of the pair on a tie:
    // with 5 s against 4 s, the one with 4 s moves.
    const std::uint8_t mover = vote_of(votes, b, x) < vote_of(votes, a, x) ? b : a;
    std::set<std::uint32_t> in_use;
    for (const auto& [speaker, label] : map) {
      if (speaker != mover) in_use.insert(label);
    }
    auto own = votes.find(mover);
    if (own == votes.end()) continue;
    auto choice =
        best_label(own->second, [&](std::uint32_t l) { return l != x && !in_use.contains(l); });
    // With no free label left, the mover may share with a speaker outside this pair.
    if (!choice) choice = best_label(own->second, [&](std::uint32_t l) { return l != x; });
    if (choice) map[mover] = *choice;
  }
}

std::optional<std::uint32_t> lookup(const SpeakerMap& map, std::uint8_t speaker) {
  auto it = map.find(speaker);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The speaker of a stretch that the map does not know: the first turn containing
// it, the only turn, or the turn with the nearest midpoint (earliest on ties).
std::uint32_t speaker_from_turns(std::span<const SpeakerTurn> turns, double start, double end) {
  for (const SpeakerTurn& t : turns) {
    if (t.start <= start && end <= t.end) return t.speaker;
  }
  if (turns.empty()) return 0;
  if (turns.size() == 1) return turns[0].speaker;
  // For [8, 8.5] the midpoint is 8.25, so a turn [9, 9.5] at distance 1 beats [3, 4] at 4.75.
  const double mid = (start + end) / 2.0;
  std::uint32_t best = turns[0].speaker;
  double best_distance = std::numeric_limits<double>::infinity();
  bool found = false;
  for (const SpeakerTurn& t : turns) {
    const double distance = std::abs((t.start + t.end) / 2.0 - mid);
    if (!found || distance < best_distance) {
      best = t.speaker;
      best_distance = distance;
      found = true;
    }
  }
  return best;
}

std::vector<SpeakerTurn> sorted_by_start(std::span<const SpeakerTurn> turns) {
  std::vector<SpeakerTurn> out(turns.begin(), turns.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
  return out;
}

}  // namespace

SpeakerMap build_speaker_map(std::span<const SpeechSegment> pieces,
                             std::span<const std::size_t> labels,
                             std::span<const SpeakerPair> overlap_speakers, bool skip_speaker_map,
                             bool greedy_speaker_map) {
  SpeakerMap map;
  if (skip_speaker_map) return map;
  const Votes votes = count_votes(pieces, labels);
  if (greedy_speaker_map) {
    for (const auto& [speaker, sums] : votes) {
      if (auto label = best_label(sums, [](std::uint32_t) { return true; })) map[speaker] = *label;
    }
    return map;
  }
  std::vector<std::uint8_t> speakers;
  std::set<std::uint32_t> label_set;
  for (const auto& [speaker, sums] : votes) {
    speakers.push_back(speaker);
    for (const auto& entry : sums) label_set.insert(entry.first);
  }
  const std::vector<std::uint32_t> all_labels(label_set.begin(), label_set.end());
  // The matrix is padded to a square with zero cost, so a speaker can land on a column that stands
  // for no label.
  const std::size_t n = std::max(speakers.size(), all_labels.size());
  std::vector<std::vector<float>> cost(n, std::vector<float>(n, 0.0f));
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    for (std::size_t j = 0; j < all_labels.size(); ++j) {
      // Votes are negated so that the lowest total cost means the most shared seconds: agreements
      // of 5 s and 2 s cost -7 and beat 1 s and 3 s at -4.
      cost[i][j] = -static_cast<float>(vote_of(votes, speakers[i], all_labels[j]));
    }
  }
  const auto assignment = hungarian_assign(cost);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    // A failed assignment is treated like a padding column: the speaker takes its own largest
    // label. Two speakers can then share one, which the repair looks at only for the listed
    // overlap pairs.
    const std::size_t j = assignment ? (*assignment)[i] : all_labels.size();
    if (j < all_labels.size()) {
      map[speakers[i]] = all_labels[j];
    } else if (auto label = best_label(votes.at(speakers[i]), [](std::uint32_t) { return true; })) {
      map[speakers[i]] = *label;
    }
  }
  repair_shared_labels(map, votes, overlap_speakers);
  return map;
}

std::expected<std::vector<SpeakerTurn>, Error> resolve_overlapped_speech(
    const Pipeline& pipeline, std::span<const OverlapPair> pairs,
    std::span<const Centroid> centroids, std::span<const SpeakerTurn> turns, const SpeakerMap& map,
    std::span<const float> samples) {
  // The turns come back sorted here, and neither the embedder nor the scorer is called.
  if (!pipeline.config.resolve_overlaps || centroids.size() < 2 || pairs.empty()) {
    return sorted_by_start(turns);
  }
  const double rate = static_cast<double>(pipeline.config.sample_rate);
  std::vector<OverlapCandidate> candidates;
  for (const OverlapPair& pair : pairs) {
    const auto a = lookup(map, pair.first);
    const auto b = lookup(map, pair.second);
    if (a && b) {
      // Both speakers are known, so the candidate carries no embedding and the length limit below
      // does not apply.
      candidates.push_back(OverlapCandidate{{}, *b, pair.start, pair.end, *a});
      continue;
    }
    std::uint32_t first = 0;
    if (a) {
      first = *a;
    } else if (b) {
      first = *b;
    } else {
      first = speaker_from_turns(turns, pair.start, pair.end);
    }
    const std::size_t m = saturating_index(pair.start * rate);
    const std::size_t e = std::min(saturating_index(pair.end * rate), samples.size());
    // The test m >= e must come first, because the unsigned e - m would wrap. At 16000 Hz, 5.0 to
    // 5.15 s is 2400 samples or 0.15 s, too short to embed.
    if (m >= e || static_cast<double>(e - m) / rate < 0.2) continue;
    auto embedding = pipeline.embedder->embed(samples.subspan(m, e - m));
    if (!embedding) return std::unexpected(Error::Embedding{std::move(embedding.error())});
    // A non-finite embedding drops only this pair, while an embedder error above ends the whole
    // call.
    if (!all_finite(*embedding)) continue;
    l2_normalize(*embedding);
    candidates.push_back(
        OverlapCandidate{std::move(*embedding), std::nullopt, pair.start, pair.end, first});
  }
  ScoringContext context;
  context.turns.assign(turns.begin(), turns.end());
  context.centroids.assign(centroids.begin(), centroids.end());
  context.candidates = std::move(candidates);
  auto scored = pipeline.scorer->score(context);
  if (!scored) return std::unexpected(Error::Scoring{std::move(scored.error())});
  return std::move(*scored);
}

// A logistic curve centred on 0.5 with slope 10: 0.5 gives 0.5, and 1.0 gives u = 5, about 0.993.
// Non-finite input counts as -1, the worst match.
float similarity_confidence(float similarity) {
  float s = std::isfinite(similarity) ? std::clamp(similarity, -1.0f, 1.0f) : -1.0f;
  const float u = (s - 0.5f) * 10.0f;
  float confidence;
  if (u >= 20.0f) {
    confidence = 1.0f;
  } else if (u <= -20.0f) {
    confidence = 0.0f;
  } else {
    confidence = 1.0f / (1.0f + std::exp(-u));
  }
  return std::min(confidence, 1.0f);
}

// Only neighbouring records are joined, so their order matters and another speaker in between
// splits a group. The group's confidence is the plain mean of the members that have one: 0.8, none
// and 0.4 give 0.6.
std::vector<TurnConfidence> merge_turn_confidences(const std::vector<TurnConfidence>& records,
                                                   float merge_gap_secs) {
  std::vector<TurnConfidence> merged;
  std::size_t i = 0;
  while (i < records.size()) {
    TurnConfidence group = records[i];
    double sum = 0.0;
    std::size_t count = 0;
    if (group.confidence) {
      sum += *group.confidence;
      ++count;
    }
    std::size_t j = i + 1;
    for (; j < records.size(); ++j) {
      const TurnConfidence& next = records[j];
      const double gap = next.start - group.end;
      // The negated comparison makes a NaN gap end the group; a negative gap, from overlapping
      // turns, joins.
      if (next.speaker != group.speaker || !(gap <= static_cast<double>(merge_gap_secs))) break;
      // A nested turn never shortens the group.
      group.end = std::max(group.end, next.end);
      if (next.confidence) {
        sum += *next.confidence;
        ++count;
      }
    }
    group.confidence =
        count > 0 ? std::optional<float>(static_cast<float>(sum / static_cast<double>(count)))
                  : std::nullopt;
    merged.push_back(group);
    i = j;
  }
  return merged;
}

MergedTurns compute_turn_confidences(std::span<const SpeakerTurn> turns,
                                     std::span<const SpeechSegment> pieces,
                                     std::span<const std::size_t> labels,
                                     std::span<const std::vector<float>> embeddings,
                                     float merge_gap_secs) {
  // Per-label sums stand in for centroids: only their direction matters.
  std::map<std::size_t, std::vector<float>> sums;
  const std::size_t labelled = std::min(labels.size(), embeddings.size());
  for (std::size_t t = 0; t < labelled; ++t) {
    const auto& e = embeddings[t];
    if (e.empty() || !all_finite(e)) continue;
    // The first usable embedding of a label fixes the dimension; later ones of another size are
    // left out of the sum.
    auto [it, inserted] = sums.try_emplace(labels[t], e.size(), 0.0f);
    if (it->second.size() != e.size()) continue;
    for (std::size_t k = 0; k < e.size(); ++k) it->second[k] += e[k];
  }

  const std::size_t counted = std::min(labelled, pieces.size());
  // A piece whose label has no sum keeps 0 and still counts towards its turn's mean.
  std::vector<float> piece_confidence(counted, 0.0f);
  std::vector<double> mids(counted);
  bool mids_sorted = true;
  for (std::size_t t = 0; t < counted; ++t) {
    auto it = sums.find(labels[t]);
    if (it != sums.end()) {
      piece_confidence[t] = similarity_confidence(cosine_similarity(embeddings[t], it->second));
    }
    mids[t] = (pieces[t].start + pieces[t].end) / 2.0;
    // The binary search below needs ordered midpoints. A NaN fails this comparison too, and then
    // each turn scans all counted pieces.
    if (t > 0 && !(mids[t - 1] <= mids[t])) mids_sorted = false;
  }

  std::vector<TurnConfidence> per_turn;
  per_turn.reserve(turns.size());
  for (const SpeakerTurn& turn : turns) {
    std::size_t from = 0;
    std::size_t to = counted;
    if (mids_sorted) {
      from = std::lower_bound(mids.begin(), mids.end(), turn.start) - mids.begin();
      to = std::lower_bound(mids.begin(), mids.end(), turn.end) - mids.begin();
      // A turn that ends before it starts could give to < from; this leaves the range empty.
      to = std::max(to, from);
    }
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t t = from; t < to; ++t) {
      // The midpoint is tested again because an unsorted list is scanned whole. The end is
      // exclusive, so a piece centred on the border of two adjoining turns supports only the later
      // one.
      if (labels[t] == turn.speaker && turn.start <= mids[t] && mids[t] < turn.end) {
        sum += piece_confidence[t];
        ++count;
      }
    }
    TurnConfidence record{turn.speaker, std::nullopt, turn.start, turn.end};
    // Without a supporting piece the confidence stays empty, which merging skips, instead of 0,
    // which would lower the mean.
    if (count > 0) record.confidence = static_cast<float>(sum / static_cast<double>(count));
    per_turn.push_back(record);
  }

  MergedTurns merged;
  merged.confidences = merge_turn_confidences(per_turn, merge_gap_secs);
  for (const TurnConfidence& group : merged.confidences) {
    merged.turns.push_back(
        SpeakerTurn{std::nullopt, group.start, group.end, group.speaker.value_or(0), true});
  }
  return merged;
}

}  // namespace sentarill
