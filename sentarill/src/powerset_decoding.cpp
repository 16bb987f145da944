/*
 * Turns overlapping windows of seven-class scores into one list of speaker segments ordered by
 * start time. Logits become probabilities and a winning class, and each window's local speakers
 * are renumbered to agree with the window before. The renumbered probabilities are averaged on one
 * global grid, labelled by best class or by hysteresis for each speaker, and runs of the same
 * labelling become segments. The stages must keep this order, because each reads what an earlier
 * one filled in. Two class functions translate between a class number and its set of speakers.
 */
#include "sentarill/powerset_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sentarill/hungarian.h"
#include "sentarill/numeric.h"

namespace sentarill {
namespace {

constexpr std::size_t kClasses = 7;
using Probs = std::array<float, kClasses>;
using Mapping = std::array<std::uint8_t, 3>;

struct DecodedFrame {
  float confidence = 0.0f;
  Probs probs{};
  SpeakerSet set;
};

// Most probable class: strictly greater than the best so far, from 0.0.
std::pair<std::size_t, float> best_class(const Probs& p) {
  // If every entry is zero or NaN, no comparison succeeds and the result is class 0, the empty
  // set, with confidence 0.
  std::size_t best = 0;
  float value = 0.0f;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (p[c] > value) {
      value = p[c];
      best = c;
    }
  }
  return {best, value};
}

// Rounds up before the conversion, so that a partly covered last cell still gets a slot: 2.1 gives
// 3.
std::size_t saturating_ceil(double value) { return saturating_index(std::ceil(value)); }

// Finds the frame of w at time t, or nothing outside the window. Both ends count as inside; t ==
// end would give index w.frames, so the min pulls it back to the last frame. With 20 frames over 0
// to 2 s the width is 0.1, and t = 1.25 gives frame 12.
std::optional<std::size_t> frame_at(const WindowOutput& w, float t) {
  if (w.frames == 0 || t < w.start || t > w.end) return std::nullopt;
  const float width = (w.end - w.start) / static_cast<float>(w.frames);
  // Written as a negation so that a NaN width is refused too.
  if (!(width > 0.0f)) return std::nullopt;
  return std::min(saturating_index(std::floor((t - w.start) / width)), w.frames - 1);
}

}  // namespace

// Class 0 is silence, 1 to 3 are single speakers and 4 to 6 the pairs in ascending order, so class
// 5 is speakers 0 and 2. Unused entries are zero and look like speaker 0, so read only the first
// count of them.
SpeakerSet powerset_class_set(std::size_t klass) {
  switch (klass) {
    case 0:
      return {0, {0, 0}};
    case 1:
    case 2:
    case 3:
      return {1, {static_cast<std::uint8_t>(klass - 1), 0}};
    case 4:
      return {2, {0, 1}};
    case 5:
      return {2, {0, 2}};
    case 6:
      return {2, {1, 2}};
    default:
      return {3, {0, 0}};
  }
}

// Inverse of powerset_class_set, with a pair accepted in either order: {2, 0} gives 5. A repeated
// speaker, an index above 2 or more than two entries has no class.
std::optional<std::size_t> powerset_class_of(std::span<const std::uint8_t> speakers) {
  if (speakers.empty()) return 0;
  if (speakers.size() == 1) {
    if (speakers[0] > 2) return std::nullopt;
    return speakers[0] + 1;
  }
  if (speakers.size() != 2) return std::nullopt;
  const auto lo = std::min(speakers[0], speakers[1]), hi = std::max(speakers[0], speakers[1]);
  if (lo == 0 && hi == 1) return 4;
  if (lo == 0 && hi == 2) return 5;
  if (lo == 1 && hi == 2) return 6;
  return std::nullopt;
}

std::expected<std::vector<SpeechSegment>, SegmentationError> decode_and_aggregate(
    std::size_t local_speakers, const std::optional<BinarizeParams>& binarize,
    float min_segment_secs, std::span<const WindowOutput> windows) {
  if (windows.empty()) return std::vector<SpeechSegment>{};
  // 1. Decoding.
  std::vector<std::vector<DecodedFrame>> decoded(windows.size());
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const WindowOutput& window = windows[w];
    // Checked before decoding, because the loop below reads seven floats per frame through a raw
    // pointer.
    if (window.logits.size() != window.frames * kClasses) {
      return std::unexpected(SegmentationError::InvalidOutputShape{{window.logits.size()}});
    }
    decoded[w].resize(window.frames);
    for (std::size_t f = 0; f < window.frames; ++f) {
      const float* x = window.logits.data() + f * kClasses;
      // Subtracting the largest logit makes the largest term exp(0) = 1, so large finite logits
      // cannot overflow the exponential.
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t c = 0; c < kClasses; ++c) {
        if (x[c] > m) m = x[c];
      }
      Probs p{};
      float sum = 0.0f;
      for (std::size_t c = 0; c < kClasses; ++c) sum += (p[c] = std::exp(x[c] - m));
      // A frame whose logits are all NaN fails this test and stays NaN; best_class then reports
      // silence with confidence 0.
      if (sum > 0.0f) {
        const float inverse = 1.0f / sum;
        for (float& v : p) v *= inverse;
      }
      auto [klass, value] = best_class(p);
      decoded[w][f] = {value, p, powerset_class_set(klass)};
    }
  }

  // 2. Matching each window's local speakers to the window before.
  std::vector<Mapping> mappings(windows.size(), Mapping{0, 1, 2});
  // mappings[w][local] is the global slot of a local speaker. The identity stays for window 0 and
  // for every window whose matching is skipped below. Slots from k upward take no part in the
  // matching.
  const std::size_t k = std::min<std::size_t>(local_speakers, 3);
  // Windows go in order, since window w compares itself with the previous window after translation
  // by mappings[w - 1]. A renumbering found early is thus carried on to later windows.
  for (std::size_t w = 1; w < windows.size(); ++w) {
    const WindowOutput& prev = windows[w - 1];
    const WindowOutput& cur = windows[w];
    const float from = std::max(prev.start, cur.start), to = std::min(prev.end, cur.end);
    if (k == 0 || !(from < to)) continue;
    float d =
        prev.frames == 0 ? 0.000001f : (prev.end - prev.start) / static_cast<float>(prev.frames);
    // A zero, tiny, negative or NaN frame width is replaced, so the division below has a positive
    // divisor.
    if (!(d >= 0.000001f)) d = 0.000001f;
    const std::size_t probes = saturating_ceil((to - from) / d);
    if (probes == 0) continue;
    // before is indexed by global slot and now by local speaker; both hold 1 where that speaker is
    // active at a probe.
    std::array<std::vector<std::uint8_t>, 3> before, now;
    for (auto& row : before) row.assign(probes, 0);
    for (auto& row : now) row.assign(probes, 0);
    for (std::size_t p = 0; p < probes; ++p) {
      // Probing by time rather than by frame number lets the two windows have different frame
      // widths.
      const float t = from + static_cast<float>(p) * d;
      if (auto f = frame_at(prev, t)) {
        const SpeakerSet& set = decoded[w - 1][*f].set;
        for (std::uint8_t i = 0; i < set.count && i < 2; ++i) {
          const auto s = set.speakers[i];
          if (s <= 2 && mappings[w - 1][s] <= 2) before[mappings[w - 1][s]][p] = 1;
        }
      }
      if (auto f = frame_at(cur, t)) {
        const SpeakerSet& set = decoded[w][*f].set;
        for (std::uint8_t i = 0; i < set.count && i < 2; ++i) {
          if (set.speakers[i] <= 2) now[set.speakers[i]][p] = 1;
        }
      }
    }
    std::vector<std::size_t> a, b;
    for (std::size_t r = 0; r < k; ++r) {
      if (std::ranges::any_of(before[r], [](auto v) { return v != 0; })) a.push_back(r);
      if (std::ranges::any_of(now[r], [](auto v) { return v != 0; })) b.push_back(r);
    }
    // With fewer than two active speakers on either side the identity stays, however well a lone
    // speaker overlaps another slot.
    if (a.size() < 2 || b.size() < 2) continue;
    // The matrix must be square, so the shorter side is padded with zero cost, which stands for
    // having no partner.
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<std::vector<float>> cost(n, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < a.size(); ++i) {
      for (std::size_t j = 0; j < b.size(); ++j) {
        std::size_t inter = 0, uni = 0;
        for (std::size_t p = 0; p < probes; ++p) {
          inter += before[a[i]][p] && now[b[j]][p];
          uni += before[a[i]][p] || now[b[j]][p];
        }
        // Intersection over union, negated because the assignment seeks the lowest total cost. Two
        // speakers both active at 4 probes, with 5 where either is active, cost -0.8.
        cost[i][j] = uni == 0 ? -0.0f : -(static_cast<float>(inter) / static_cast<float>(uni));
      }
    }
    auto assigned = hungarian_assign(cost);
    if (!assigned) {
      return std::unexpected(
          SegmentationError::PermutationFailed{w - 1, w, "non-square cost matrix"});
    }
    Mapping mapping{0, 1, 2};
    // The assignment leads from slot to local speaker, while the mapping is stored the other way
    // round. A local speaker silent in the shared stretch keeps its identity value, so two can
    // share a slot: matching locals 1 and 2 to slots 0 and 1 gives [0, 0, 1].
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t j = (*assigned)[i];
      if (j < b.size()) mapping[b[j]] = static_cast<std::uint8_t>(a[i]);
    }
    mappings[w] = mapping;
  }

  // 3. Aggregation on one global grid.
  const WindowOutput& first = windows[0];
  float step =
      first.frames == 0 ? 0.0f : (first.end - first.start) / static_cast<float>(first.frames);
  if (!(step >= 0.000001f)) step = 0.000001f;
  // fmin and fmax ignore a NaN operand, so starting from NaN makes the first window's bounds the
  // initial ones.
  float grid_start = std::numeric_limits<float>::quiet_NaN(), grid_end = grid_start;
  for (const WindowOutput& w : windows) {
    grid_start = std::fmin(grid_start, w.start);
    grid_end = std::fmax(grid_end, w.end);
  }
  const std::size_t grid_frames = saturating_ceil((grid_end - grid_start) / step);
  std::vector<Probs> sums(grid_frames, Probs{});
  std::vector<std::uint32_t> counts(grid_frames, 0);
  // Class c of window w becomes class permuted[w][c] on the global slots.
  for (std::size_t w = 0; w < windows.size(); ++w) {
    // With mapping [0, 0, 1], class 6 (locals 1 and 2) becomes class 4 (slots 0 and 1). Class 4
    // would name slot 0 twice, which has no class, so its probability goes to class 0.
    std::array<std::size_t, kClasses> permuted{};
    for (std::size_t c = 0; c < kClasses; ++c) {
      const SpeakerSet set = powerset_class_set(c);
      std::array<std::uint8_t, 2> mapped{};
      for (std::uint8_t i = 0; i < set.count; ++i) mapped[i] = mappings[w][set.speakers[i]];
      permuted[c] = powerset_class_of(std::span(mapped.data(), set.count)).value_or(0);
    }
    const WindowOutput& window = windows[w];
    const float width = (window.end - window.start) / static_cast<float>(window.frames);
    for (std::size_t f = 0; f < window.frames; ++f) {
      // The half step keeps a rounding error from dropping a frame that starts on a cell border
      // into the cell before. For a start of 1.0, frame 3, width and step 0.1 and a grid from 0, x
      // is 13.5 and the cell is 13.
      const float x =
          (window.start + static_cast<float>(f) * width + 0.5f * step - grid_start) / step;
      if (x < 0.0f) continue;
      const std::size_t g = saturating_index(std::floor(x));
      if (g >= grid_frames) continue;
      // Several classes can map to the same one, so their probabilities must add up here instead
      // of overwriting each other.
      Probs local{};
      for (std::size_t c = 0; c < kClasses; ++c) local[permuted[c]] += decoded[w][f].probs[c];
      for (std::size_t c = 0; c < kClasses; ++c) sums[g][c] += local[c];
      ++counts[g];
    }
  }

  // 4. Labelling.
  std::vector<SpeakerSet> sets(grid_frames);
  std::vector<float> confidence(grid_frames, 0.0f);
  std::vector<Probs> averages(grid_frames, Probs{});
  for (std::size_t g = 0; g < grid_frames; ++g) {
    // Cells that no frame reached keep confidence 0 and are skipped, which also avoids dividing by
    // zero.
    if (counts[g] == 0) continue;
    const float inverse = 1.0f / static_cast<float>(counts[g]);
    for (std::size_t c = 0; c < kClasses; ++c) averages[g][c] = sums[g][c] * inverse;
    if (!binarize) {
      auto [klass, value] = best_class(averages[g]);
      sets[g] = powerset_class_set(klass);
      confidence[g] = value;
    }
  }
  if (binarize) {
    // A speaker's activity is the sum over the classes that contain it: slot 0 collects classes 1,
    // 4 and 5.
    std::vector<std::array<float, 3>> activity(grid_frames, {0.0f, 0.0f, 0.0f});
    for (std::size_t g = 0; g < grid_frames; ++g) {
      if (counts[g] == 0) continue;
      for (std::size_t c = 1; c < kClasses; ++c) {
        const SpeakerSet set = powerset_class_set(c);
        for (std::uint8_t i = 0; i < set.count; ++i) activity[g][set.speakers[i]] += averages[g][c];
      }
    }
    // Durations become whole cells, so 0.3 s at a step of 0.1 is 3.
    const std::size_t on = saturating_index(std::round(binarize->min_duration_on / step));
    const std::size_t off = saturating_index(std::round(binarize->min_duration_off / step));
    std::vector<std::array<bool, 3>> marked(grid_frames, {false, false, false});
    for (std::size_t s = 0; s < 3; ++s) {
      // A run starts when activity reaches onset and holds while it stays at or above offset. It
      // survives a dip of fewer than off cells. run_last stays on the last active cell, so a dip
      // at the end is not marked.
      bool above = false, running = false;
      std::size_t gap = 0, run_first = 0, run_last = 0;
      auto end_run = [&] {
        // Both ends are inclusive, hence the + 1: cells 4 to 6 make a run of 3. Bridged dips
        // inside the run are marked with it.
        if (run_last + 1 - run_first >= on) {
          for (std::size_t g = run_first; g <= run_last; ++g) marked[g][s] = true;
        }
        running = false;
      };
      for (std::size_t g = 0; g < grid_frames; ++g) {
        // A cell without data ends the run whatever off allows, and the speaker must reach onset
        // again afterwards.
        if (counts[g] == 0) {
          above = false;
          if (running) end_run();
          gap = 0;
          continue;
        }
        above = activity[g][s] >= (above ? binarize->offset : binarize->onset);
        if (running) {
          if (above) {
            run_last = g;
            gap = 0;
          } else if (++gap >= off) {
            end_run();
          }
        } else if (above) {
          running = true;
          run_first = run_last = g;
          gap = 0;
        }
      }
      if (running) end_run();
    }
    for (std::size_t g = 0; g < grid_frames; ++g) {
      std::vector<std::uint8_t> on_slots;
      for (std::uint8_t s = 0; s < 3; ++s) {
        if (marked[g][s]) on_slots.push_back(s);
      }
      if (on_slots.size() == 3) {
        // Keep the two most active; equal activities keep the lower index.
        std::uint8_t drop = 0;
        for (std::uint8_t s = 1; s < 3; ++s) {
          if (activity[g][s] <= activity[g][drop]) drop = s;
        }
        // All three slots are present here, so a slot's number is also its position.
        on_slots.erase(on_slots.begin() + drop);
      }
      SpeakerSet set;
      set.count = static_cast<std::uint8_t>(on_slots.size());
      float sum = 0.0f;
      for (std::size_t i = 0; i < on_slots.size(); ++i) {
        set.speakers[i] = on_slots[i];
        sum += activity[g][on_slots[i]];
      }
      sets[g] = set;
      // The mean activity of the kept speakers: 0.8 and 0.6 give 0.7.
      confidence[g] = on_slots.empty()
                          ? 0.0f
                          : std::clamp(sum / static_cast<float>(on_slots.size()), 0.0f, 1.0f);
    }
  }

  // 5. Segments.
  struct Tracker {
    // One tracker per slot holds the segment being built: first is its opening cell, and sum and
    // count give the mean confidence.
    bool open = false;
    std::size_t first = 0;
    float sum = 0.0f;
    float count = 0.0f;
    bool overlap = false;
  };
  std::array<Tracker, 3> trackers{};
  std::vector<SpeechSegment> segments;
  // Closes a slot's segment at end_frame, which is exclusive: cells 1 and 2 at a step of 0.1 give
  // 0.1 to 0.3 on a grid from 0. The tracker closes even when the segment is too short to keep.
  auto emit = [&](std::size_t s, std::size_t end_frame) {
    Tracker& t = trackers[s];
    const float start = grid_start + static_cast<float>(t.first) * step;
    const float end = grid_start + static_cast<float>(end_frame) * step;
    t.open = false;
    if (min_segment_secs > end - start) return;
    float score = t.sum / std::max(t.count, 1.0f);
    score = std::isnan(score) ? 1.0f : std::clamp(score, 0.0f, 1.0f);
    segments.push_back({start, end, score, static_cast<std::uint8_t>(s), t.overlap});
  };
  for (std::size_t g = 0; g < grid_frames; ++g) {
    const SpeakerSet& set = sets[g];
    const bool overlap = counts[g] > 0 && set.count == 2;
    for (std::uint8_t s = 0; s < 3; ++s) {
      const bool in_set = (set.count >= 1 && set.count <= 2 && set.speakers[0] == s) ||
                          (set.count == 2 && set.speakers[1] == s);
      Tracker& t = trackers[s];
      if (in_set) {
        // Going from speaking alone to overlap, or back, closes the segment and opens another at
        // the same cell, so a segment has a single overlap state.
        if (t.open && t.overlap != overlap) emit(s, g);
        if (!t.open) {
          t = {true, g, confidence[g], 1.0f, overlap};
        } else {
          t.sum += confidence[g];
          t.count += 1.0f;
        }
      } else if (t.open) {
        emit(s, g);
      }
    }
  }
  for (std::size_t s = 0; s < 3; ++s) {
    if (trackers[s].open) emit(s, grid_frames);
  }
  // Segments were added as they ended, so they still need ordering by start. Equal starts keep the
  // order in which they were added.
  std::ranges::stable_sort(
      segments, [](const SpeechSegment& a, const SpeechSegment& b) { return a.start < b.start; });
  return segments;
}

}  // namespace sentarill
