/*
 * Labels transcript segments with speakers by comparing each segment's time range with every turn.
 * The library's speaker indices are renumbered from 1 as they first win a segment, so a speaker
 * who wins none gets no number.
 */
#include "application/diarization.h"

#include <algorithm>
#include <optional>

namespace quorlen::application {

SpeakerAssignmentResult assign_speakers_to_segments(
    std::span<const database::TranscriptSegment> segments, std::span<const DiarizationTurn> turns) {
  SpeakerAssignmentResult result;
  std::vector<std::uint32_t> numbered;  // library index of speaker n + 1
  for (const auto& segment : segments) {
    if (segment.deleted) continue;
    const DiarizationTurn* best = nullptr;
    std::int64_t best_overlap = 0;
    for (const auto& turn : turns) {
      const std::int64_t overlap =
          std::min(turn.end_ms, segment.end_ms) - std::max(turn.start_ms, segment.start_ms);
      // Using >= lets a later turn replace an equal one: for a segment at 1000-1600, turns
      // 700-1300 and 1300-1900 both overlap by 300 and the second wins.
      if (overlap > 0 && overlap >= best_overlap) {
        best = &turn;
        best_overlap = overlap;
      }
    }
    if (best == nullptr) continue;
    auto found = std::find(numbered.begin(), numbered.end(), best->speaker);
    if (found == numbered.end()) {
      // Only a new speaker is dropped here; segments of the 255 already numbered still get pairs.
      if (numbered.size() == 255) continue;  // the counter stops at 255
      numbered.push_back(best->speaker);
      found = numbered.end() - 1;
    }
    result.pairs.push_back(
        {segment.id, static_cast<std::uint8_t>(found - numbered.begin() + 1)});
  }
  result.speaker_count = static_cast<std::uint8_t>(numbered.size());
  return result;
}

}  // namespace quorlen::application
