/*
 * Runs the speaker assignment over a table of small transcripts and compares both the pairs and
 * the speaker count. The cases cover ties, touching ranges, renumbering, deleted segments and
 * empty input.
 */
#include "application/diarization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlen::application {
namespace {

database::TranscriptSegment segment(std::string id, std::int64_t start, std::int64_t end,
                                    bool deleted = false) {
  database::TranscriptSegment s;
  s.id = std::move(id);
  s.start_ms = start;
  s.end_ms = end;
  s.deleted = deleted;
  return s;
}

using Pairs = std::vector<std::pair<std::string, int>>;

// One table row: the input segments and turns, then the expected pairs of segment id and speaker
// number, and the expected count. The name is printed when the row fails.
struct AssignCase {
  const char* name;
  std::vector<database::TranscriptSegment> segments;
  std::vector<DiarizationTurn> turns;
  Pairs pairs;
  int count;
};

TEST(SpeakerAssignmentTest, PicksTheLargestOverlapNumberedByFirstAppearance) {
  // In the second row the overlaps are 400 and 200, so the earlier turn wins. Indices 4, 1, 4
  // become 1, 2, 1 because numbers follow first appearance, not the size of the index.
  const std::vector<AssignCase> cases = {
      {"tie won by the later turn",
       {segment("a", 1000, 1600)},
       {{700, 1300, 2}, {1300, 1900, 0}},
       {{"a", 1}},
       1},
      {"larger overlap wins over later",
       {segment("a", 1000, 1600)},
       {{700, 1400, 2}, {1400, 1900, 0}},
       {{"a", 1}},
       1},
      {"touching turn gives nothing", {segment("a", 1000, 2000)}, {{0, 1000, 3}}, {}, 0},
      {"indices 4, 1, 4",
       {segment("a", 0, 1000), segment("b", 1000, 2000), segment("c", 2000, 3000)},
       {{0, 1000, 4}, {1000, 2000, 1}, {2000, 3000, 4}},
       {{"a", 1}, {"b", 2}, {"c", 1}},
       2},
      {"deleted segments skipped",
       {segment("a", 0, 1000, true), segment("b", 1000, 2000)},
       {{0, 2000, 7}},
       {{"b", 1}},
       1},
      {"no turns", {segment("a", 0, 1000)}, {}, {}, 0},
      {"saturated turn end", {segment("a", 5, 10)}, {{0, INT64_MAX, 9}}, {{"a", 1}}, 1},
  };
  for (const auto& c : cases) {
    const auto result = assign_speakers_to_segments(c.segments, c.turns);
    Pairs pairs;
    // Pairs holds the number as an int, so a failure prints digits rather than a character.
    for (const auto& p : result.pairs) pairs.emplace_back(p.segment_id, p.speaker_index);
    EXPECT_EQ(pairs, c.pairs) << c.name;
    EXPECT_EQ(result.speaker_count, c.count) << c.name;
  }
}

}  // namespace
}  // namespace quorlen::application
