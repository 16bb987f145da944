/*
 * Exercises the transcript corrections against a real store: segments are seeded directly, an
 * editing function is called, and both its answer and the rows left behind are compared. Seeding
 * writes no revision rows, so whatever stands in transcript_revisions came from the calls under
 * test. Revisions carry the flow from one call to the next: a seeded segment starts at 1 unless
 * told otherwise, and a second edit must send the number the first one produced. Refusals are
 * checked twice, once for the exact error and once for an unchanged store. Notes and bookmarks
 * hang on the session alone and need no segments.
 */
#include "ipc/stt/transcript_editing.h"

#include <gtest/gtest.h>

#include "common/testing/storage_faults.h"
#include "infrastructure/database/testing/outside_writer.h"
#include "ipc/stt/testing/transcript_fixture.h"

namespace quorlen::ipc {
namespace {

using database::TranscriptSegment;

// Adds readers to the fixture that look at stored rows, so that a test does not have to rely on
// what an editing function says it did.
class TranscriptEditingTest : public testing::TranscriptTest {
 protected:
  // Seeds the session that the tests' segments, notes and bookmarks belong to; saving notes or a
  // bookmark for a session that does not exist ends in a database error.
  TranscriptEditingTest() { add_session("s1"); }

  // Also finds soft-deleted segments, which the delete and merge tests depend on.
  TranscriptSegment segment(const std::string& id) {
    auto read = database::get_segment(state().database_handle, id);
    EXPECT_TRUE(read.has_value());
    // A failed read has already been recorded as a test failure above; the empty segment merely
    // lets the test run on instead of reading a missing value.
    return read.value_or(TranscriptSegment{});
  }
  // Counts the rows of one segment. Deleting, restoring or being absorbed by a merge adds none, so
  // 0 is a meaningful answer for a segment that has changed state.
  std::int64_t revisions(const std::string& id) {
    return count("SELECT COUNT(*) FROM transcript_revisions WHERE segment_id = '" + id + "'");
  }
  // "<revision>|<edited_text>|<label or NULL>|<uncertain>" of a revision row.
  std::string revision_row(const std::string& id, std::int64_t revision) {
    return text(
               "SELECT revision || '|' || edited_text || '|' || COALESCE(speaker_label, 'NULL') "
               "|| '|' || uncertain FROM transcript_revisions WHERE segment_id = '" +
               id + "' AND revision = " + std::to_string(revision))
        .value_or("<none>");
  }
  // Gives the ids of session s1 in position order, deleted segments included, so a test can
  // compare the whole order at once.
  std::vector<std::string> ids_by_position() {
    std::vector<std::string> ids;
    // Positions 0 to 19 are looked at; a segment placed at 20 or beyond would go unnoticed.
    for (int p = 0; p < 20; ++p) {
      auto id = text("SELECT id FROM transcript_segments WHERE session_id = 's1' AND position = " +
                     std::to_string(p));
      // A free position becomes "-". Only those at the end are dropped below, so a gap left
      // between two segments still shows up in the comparison.
      ids.push_back(id.value_or("-"));
    }
    while (!ids.empty() && ids.back() == "-") ids.pop_back();
    return ids;
  }
};

TEST_F(TranscriptEditingTest, Updates) {
  const std::string l101(101, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> label;
    // The revision the caller claims to have read. The stored one is 1 in each case, so 1 matches,
    // 2 is stale, and 0 is refused as invalid before any comparison matters.
    std::int64_t expected;
    bool deleted;
    std::optional<std::string> field;  // refusal
    std::string stored_text;
    std::optional<std::string> stored_label;
  };
  // The limits are tried from both sides where it counts: a label of 100 characters is stored and
  // one of 101 refused. A blank label clears the old one, while blank text is refused, since a
  // segment must keep some words.
  const Case cases[] = {
      {"  Hello there \n", " Ana ", 1, false, std::nullopt, "Hello there", "Ana"},
      {"Hi", "   ", 1, false, std::nullopt, "Hi", std::nullopt},
      {"Hi", std::nullopt, 1, false, std::nullopt, "Hi", std::nullopt},
      {std::string(100, 'y'), std::string(100, 'z'), 1, false, std::nullopt, std::string(100, 'y'),
       std::string(100, 'z')},
      {" \t ", std::nullopt, 1, false, "transcript_segment", "", std::nullopt},
      {std::string(10001, 'a'), std::nullopt, 1, false, "transcript_segment", "", std::nullopt},
      {"Hi", std::nullopt, 0, false, "transcript_segment", "", std::nullopt},
      {"Hi", l101, 1, false, "speaker_label", "", std::nullopt},
      {"Hi", std::nullopt, 2, false, "transcript_revision", "", std::nullopt},
      {"Hi", std::nullopt, 1, true, "transcript_revision", "", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter has moved on by the time the position is set, so g0 sits at position 1 and each
    // case still gets an id and a position of its own.
    const std::string id = "g" + std::to_string(n++);
    SCOPED_TRACE(id);
    // Seeding a label matters for the cases that send none: they must end with no label, which
    // shows that an absent label clears the stored one and does not mean "leave as it is".
    add_segment("s1", {.id = id,
                       .position = n,
                       .start_ms = 0,
                       .end_ms = 5,
                       .text = "old",
                       .label = "Old",
                       .deleted = c.deleted});
    auto updated = update_transcript_segment(
        state(), UpdateTranscriptSegmentRequest{id, c.text, c.label, true, c.expected});
    if (c.field) {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error(), validation_error(*c.field));
      // A refusal must leave text, revision and history alone, or the caller's next attempt with
      // the same revision would fail.
      EXPECT_EQ(segment(id).edited_text, "old");
      EXPECT_EQ(segment(id).revision, 1);
      EXPECT_EQ(revisions(id), 0);
      continue;
    }
    ASSERT_TRUE(updated.has_value()) << updated.error().code;
    EXPECT_EQ(updated->edited_text, c.stored_text);
    // Corrections go to the edited text; the original stays as it was first stored.
    EXPECT_EQ(updated->original_text, "old");
    EXPECT_EQ(updated->speaker_label, c.stored_label);
    EXPECT_TRUE(updated->uncertain);
    EXPECT_EQ(updated->revision, 2);
    // The row carries the revision after the rise, here 2, together with the new text. The closing
    // 1 is the uncertain flag that was sent as true.
    EXPECT_EQ(revision_row(id, 2),
              "2|" + c.stored_text + "|" + c.stored_label.value_or("NULL") + "|1");
  }
}

// Two editors both start from revision 1. The first moves the segment to 2, the second is refused
// for still naming 1, and a retry with the returned 2 moves it to 3, leaving two history rows.
TEST_F(TranscriptEditingTest, StaleRevisionFailsAndTheReturnedOneSucceeds) {
  add_segment("s1", {.id = "g", .position = 0, .start_ms = 0, .end_ms = 5, .text = "a"});
  auto first = update_transcript_segment(state(), {"g", "b", std::nullopt, false, 1});
  ASSERT_TRUE(first.has_value());
  auto stale = update_transcript_segment(state(), {"g", "c", std::nullopt, false, 1});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), validation_error("transcript_revision"));
  auto next = update_transcript_segment(state(), {"g", "c", std::nullopt, false, first->revision});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->revision, 3);
  EXPECT_EQ(revisions("g"), 2);
  // An id of the wrong form is told apart from one that is merely unknown, which would be refused
  // with "transcript_revision".
  EXPECT_EQ(update_transcript_segment(state(), {"bad id", "c", std::nullopt, false, 1}).error(),
            validation_error("identifier"));
}

TEST_F(TranscriptEditingTest, SplitPositionThreeAmongZeroToSix) {
  for (int p = 0; p <= 6; ++p) {
    // Segment g3 runs from 3000 to 3900 at revision 4. The deleted g5 stands after it to show that
    // hidden segments are moved along too.
    add_segment("s1", {.id = "g" + std::to_string(p),
                       .position = p,
                       .start_ms = p * 1000,
                       .end_ms = p * 1000 + 900,
                       .text = p == 3 ? "Hello world" : "t",
                       .label = p == 3 ? std::optional<std::string>("Ana") : std::nullopt,
                       .deleted = p == 5,
                       .revision = p == 3 ? 4 : 1});
  }
  // Index 5 cuts "Hello world" into "Hello" and " world", and the second part loses its leading
  // space. The time 3500 ends the first part and starts the second, leaving no gap between them.
  auto split = split_transcript_segment(state(), {"g3", 3500, 5, 4});
  ASSERT_TRUE(split.has_value()) << split.error().code;
  ASSERT_EQ(split->size(), 2u);
  const TranscriptSegment& first = (*split)[0];
  const TranscriptSegment& second = (*split)[1];
  EXPECT_EQ(first.id, "g3");
  EXPECT_EQ(first.position, 3);
  EXPECT_EQ(first.start_ms, 3000);
  EXPECT_EQ(first.end_ms, 3500);
  EXPECT_EQ(first.edited_text, "Hello");
  EXPECT_EQ(first.original_text, "Hello");
  // The segment that was cut counts as edited and goes from 4 to 5, whereas the new one starts its
  // own count at 1.
  EXPECT_EQ(first.revision, 5);
  EXPECT_EQ(second.position, 4);
  EXPECT_EQ(second.start_ms, 3500);
  EXPECT_EQ(second.end_ms, 3900);
  EXPECT_EQ(second.edited_text, "world");
  EXPECT_EQ(second.original_text, "world");
  EXPECT_EQ(second.speaker_label, "Ana");
  EXPECT_EQ(second.confidence, 0.5);
  EXPECT_EQ(second.revision, 1);
  EXPECT_FALSE(second.deleted);
  // The new segment takes position 4, and g4, g5 and g6 move to 5, 6 and 7. If the deleted g5
  // stayed behind, it would share position 5 with g4.
  EXPECT_EQ(ids_by_position(),
            (std::vector<std::string>{"g0", "g1", "g2", "g3", second.id, "g4", "g5", "g6"}));
  EXPECT_TRUE(segment("g5").deleted);
  EXPECT_EQ(revision_row("g3", 5), "5|Hello|Ana|0");
  EXPECT_EQ(revision_row(second.id, 1), "1|world|Ana|0");
  // One row for each half and none for the moved segments: a change of position is not an edit, so
  // revisions other windows hold for them stay valid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_revisions"), 2);
}

// A split changes several rows, so a failure on the way must undo all of them; otherwise half of
// the words could be lost or stored twice.
TEST_F(TranscriptEditingTest, AnEditThatMeetsAFullDiskChangesNothingAndWorksOnceFreed) {
  add_segment("s1",
              {.id = "g0", .position = 0, .start_ms = 0, .end_ms = 900, .text = "Hello world"});
  const std::int64_t before = revisions("g0");
  {
    // Only steps of the store fail with ENOSPC; other storage calls get 0, meaning no error. The
    // fault lasts until the closing brace, so the checks and the second attempt below run without
    // it.
    ScopedStorageFault full([](StorageCall call, const std::filesystem::path&) {
      return call == StorageCall::kStoreStep ? ENOSPC : 0;
    });
    auto split = split_transcript_segment(state(), {"g0", 500, 5, 1});
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error(), storage_full_error(StoragePlace::kDataFolder));
  }
  EXPECT_EQ(ids_by_position(), std::vector<std::string>{"g0"});
  EXPECT_EQ(segment("g0").edited_text, "Hello world");
  EXPECT_EQ(revisions("g0"), before);
  // The same request is sent again with revision 1. It can succeed only if the failed attempt did
  // not raise the stored revision.
  auto split = split_transcript_segment(state(), {"g0", 500, 5, 1});
  ASSERT_TRUE(split.has_value()) << split.error().code;
  EXPECT_EQ(ids_by_position().size(), 2u);
}

TEST_F(TranscriptEditingTest, SplitTheLastSegment) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 10, .text = "x y"});
  add_segment("s1", {.id = "b", .position = 1, .start_ms = 10, .end_ms = 20, .text = "one two"});
  // No later segment has to move here, so the new one simply takes the free position 2.
  auto split = split_transcript_segment(state(), {"b", 15, 3, 1});
  ASSERT_TRUE(split.has_value()) << split.error().code;
  EXPECT_EQ(ids_by_position(), (std::vector<std::string>{"a", "b", (*split)[1].id}));
}

TEST_F(TranscriptEditingTest, SplitRefusals) {
  struct Case {
    const char* name;
    std::int64_t split_ms;
    std::uint64_t index;
    std::int64_t expected;
    std::string edited;
    std::string original;
    bool deleted;
  };
  // Each row breaks one condition of an otherwise valid split. Both ends of the time range are
  // excluded, as are index 0 and index 11, the length of "Hello world", because one side would be
  // empty. "Hello  " cut at 5 leaves only spaces, and an original of one character has no index
  // inside it.
  const Case cases[] = {
      {"at the start", 1000, 5, 1, "Hello world", "Hello world", false},
      {"at the end", 2000, 5, 1, "Hello world", "Hello world", false},
      {"index 0", 1500, 0, 1, "Hello world", "Hello world", false},
      {"index at the length", 1500, 11, 1, "Hello world", "Hello world", false},
      {"second part blank", 1500, 5, 1, "Hello  ", "Hello  ", false},
      {"one-character original", 1500, 5, 1, "Hello world", "H", false},
      {"stale revision", 1500, 5, 2, "Hello world", "Hello world", false},
      {"deleted", 1500, 5, 1, "Hello world", "Hello world", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "g" + std::to_string(n);
    add_segment("s1", {.id = id,
                       .position = n++,
                       .start_ms = 1000,
                       .end_ms = 2000,
                       .text = c.edited,
                       .deleted = c.deleted,
                       .original = c.original});
    auto split = split_transcript_segment(state(), {id, c.split_ms, c.index, c.expected});
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error(), validation_error("transcript_split"));
  }
  // One segment per case and no more, so no refused split left a new segment behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_revisions"), 0);
}

TEST_F(TranscriptEditingTest, SplitCutsAShortOriginalInsideItself) {
  add_segment("s1", {.id = "g",
                     .position = 0,
                     .start_ms = 0,
                     .end_ms = 10,
                     .text = "a long edited text",
                     .original = "ab"});
  // Index 7 lies beyond the two-character original, so the nearest index inside it, 1, is used and
  // gives "a" and "b". The edited text is cut at 7 itself, just after the space, and the first
  // part is trimmed to "a long".
  auto split = split_transcript_segment(state(), {"g", 5, 7, 1});
  ASSERT_TRUE(split.has_value()) << split.error().code;
  EXPECT_EQ((*split)[0].original_text, "a");
  EXPECT_EQ((*split)[1].original_text, "b");
  EXPECT_EQ((*split)[0].edited_text, "a long");
  EXPECT_EQ((*split)[1].edited_text, "edited text");
}

TEST_F(TranscriptEditingTest, MergeJoinsWithOneSpaceAcrossDeletedSegments) {
  // The stray spaces at the inner edges of both texts are deliberate input: they must shrink to a
  // single space in the edited and in the original text.
  add_segment("s1", {.id = "s",
                     .position = 0,
                     .start_ms = 0,
                     .end_ms = 10,
                     .text = "left ",
                     .label = "Ana",
                     .revision = 2,
                     .original = "L "});
  add_segment(
      "s1",
      {.id = "d", .position = 1, .start_ms = 10, .end_ms = 15, .text = "gone", .deleted = true});
  add_segment("s1", {.id = "n",
                     .position = 2,
                     .start_ms = 15,
                     .end_ms = 30,
                     .text = "  right",
                     .revision = 5,
                     .original = " R"});
  // The caller names the next live segment it shows, past the deleted one.
  auto merged = merge_transcript_segment(state(), MergeTranscriptSegmentRequest{"s", "n"}, 2);
  // The segment in between is passed over and its text "gone" does not appear. The revision sent,
  // 2, is that of the first segment; the absorbed one stands at 5 and the caller does not state
  // it.
  ASSERT_TRUE(merged.has_value()) << merged.error().code;
  EXPECT_EQ(merged->edited_text, "left right");
  EXPECT_EQ(merged->original_text, "L R");
  EXPECT_EQ(merged->end_ms, 30);
  EXPECT_EQ(merged->start_ms, 0);
  EXPECT_EQ(merged->revision, 3);
  EXPECT_EQ(merged->speaker_label, "Ana");
  // The absorbed segment is only hidden. It keeps its revision and its text, spaces included, and
  // gets no history row, as its words now belong to the first segment.
  const TranscriptSegment next = segment("n");
  EXPECT_TRUE(next.deleted);
  EXPECT_EQ(next.revision, 5);
  EXPECT_EQ(next.edited_text, "  right");
  EXPECT_EQ(revision_row("s", 3), "3|left right|Ana|0");
  EXPECT_EQ(revisions("n"), 0);
}

TEST_F(TranscriptEditingTest, MergeRefusals) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 10, .text = "a"});
  add_segment(
      "s1", {.id = "b", .position = 1, .start_ms = 10, .end_ms = 20, .text = "b", .deleted = true});
  // Two texts of 5000 characters fit the limit of 10000 by themselves; the joining space makes
  // 10001, so the check has to count the joined result.
  add_segment(
      "s1",
      {.id = "c", .position = 2, .start_ms = 20, .end_ms = 30, .text = std::string(5000, 'c')});
  add_segment(
      "s1",
      {.id = "d", .position = 3, .start_ms = 30, .end_ms = 40, .text = std::string(5000, 'd')});
  struct Case {
    const char* id;
    std::int64_t expected;
    // The segment the caller believes comes next. Left out, whichever live segment follows is
    // taken; given, it must be that very one.
    std::optional<std::string> next_id;
  };
  // The cases share the seeded segments, which works because a refusal changes nothing. In the
  // last one the next live segment after "a" is "c", and the join would fit with 5002 characters,
  // so only the named id stops it.
  const Case cases[] = {
      {"a", 2, std::nullopt},  // stale
      {"b", 1, std::nullopt},  // deleted
      {"c", 1, std::nullopt},  // joined text of 10001 characters
      {"d", 1, std::nullopt},  // nothing after it
      // Another window deleted the segment the caller shows next: the one after is not joined.
      {"a", 1, std::string("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto merged = merge_transcript_segment(state(), MergeTranscriptSegmentRequest{c.id, c.next_id},
                                           c.expected);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), validation_error("transcript_merge"));
  }
  // An id that matches no segment is reported under its own field, unlike a deleted or changed
  // segment.
  auto unknown = merge_transcript_segment(state(), MergeTranscriptSegmentRequest{"zz"}, 1);
  EXPECT_EQ(unknown.error(), validation_error("transcript_segment"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_revisions"), 0);
  // The one deleted segment is "b", seeded that way, so none of the refused merges hid its
  // neighbour.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE deleted_at IS NOT NULL"), 1);
}

TEST_F(TranscriptEditingTest, DeleteAndRestoreKeepTheRevision) {
  add_segment("s1", {.id = "g",
                     .position = 0,
                     .start_ms = 0,
                     .end_ms = 5,
                     .text = "a",
                     .deleted = true,
                     .revision = 3});
  // The segment is already deleted, and deleting it again is answered as a success with the
  // revision still 3.
  auto deleted = delete_transcript_segment(state(), IdRequest{"g"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->revision, 3);
  EXPECT_NE(text("SELECT CAST(deleted_at AS TEXT) FROM transcript_segments WHERE id = 'g'"), "7");
  auto restored = restore_transcript_segment(state(), IdRequest{"g"});
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->deleted);
  // Restoring a live segment is no error either: it answers with the same segment, so a repeated
  // request does no harm.
  auto again = restore_transcript_segment(state(), IdRequest{"g"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *restored);
  EXPECT_EQ(revisions("g"), 0);
  EXPECT_EQ(delete_transcript_segment(state(), IdRequest{"none"}).error(),
            validation_error("transcript_segment"));
}

// Split a segment, merge it back, then try to bring back what the merge
// absorbed: the transcript must say the words once.
TEST_F(TranscriptEditingTest, WhatAMergeAbsorbedIsNotRestoredBesideTheMergedSegment) {
  add_segment("s1", {.id = "a",
                     .position = 0,
                     .start_ms = 0,
                     .end_ms = 4000,
                     .text = "The tide turned, harbour talk, spoken slowly."});
  add_segment("s1", {.id = "z", .position = 1, .start_ms = 4000, .end_ms = 6000, .text = "Next."});
  // Index 16 falls right after "The tide turned,". The cut leaves "a" with 0 to 2000 at revision
  // 2, the number the merge below has to send, and the new segment with 2000 to 4000.
  auto parts = split_transcript_segment(state(), {"a", 2000, 16, 1});
  ASSERT_TRUE(parts.has_value()) << parts.error().code;
  const std::string absorbed = (*parts)[1].id;
  ASSERT_TRUE(merge_transcript_segment(state(), MergeTranscriptSegmentRequest{"a"}, 2).has_value());

  // The merge gave "a" its end of 4000 back, so the absorbed segment's 2000 to 4000 lies inside a
  // live segment that already holds its words.
  auto restored = restore_transcript_segment(state(), IdRequest{absorbed});
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(), validation_error("transcript_restore"));
  EXPECT_TRUE(segment(absorbed).deleted);
  // Reads the live texts in position order, as a reader would see them; a phrase brought back by
  // mistake would appear twice.
  EXPECT_EQ(text("SELECT group_concat(edited_text, ' ') FROM (SELECT edited_text FROM "
                 "transcript_segments WHERE session_id = 's1' AND deleted_at IS NULL "
                 "ORDER BY position)"),
            "The tide turned, harbour talk, spoken slowly. Next.");

  // With the merged segment deleted as well, either one comes back, never both.
  ASSERT_TRUE(delete_transcript_segment(state(), IdRequest{"a"}).has_value());
  ASSERT_TRUE(restore_transcript_segment(state(), IdRequest{absorbed}).has_value());
  // The check works in the other direction as well: "a" with 0 to 4000 would now cover the
  // restored segment at 2000 to 4000.
  auto both = restore_transcript_segment(state(), IdRequest{"a"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), validation_error("transcript_restore"));
  EXPECT_TRUE(segment("a").deleted);

  // A segment deleted by hand next to a live one is restored as before, and so
  // is a zero-length one nothing covers.
  ASSERT_TRUE(delete_transcript_segment(state(), IdRequest{"z"}).has_value());
  // This segment starts at 4000, exactly where the live one before it ends. Sharing a border is
  // not covering, or ordinary neighbours could never be restored.
  auto back = restore_transcript_segment(state(), IdRequest{"z"});
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_FALSE(back->deleted);
  // Starts and ends at 7000, clear of the last live segment, which ends at 6000.
  add_segment(
      "s1",
      {.id = "p", .position = 5, .start_ms = 7000, .end_ms = 7000, .text = "Hm.", .deleted = true});
  EXPECT_TRUE(restore_transcript_segment(state(), IdRequest{"p"}).has_value());
}

// A zero-length segment absorbed at the end of the one before it is covered too.
TEST_F(TranscriptEditingTest, AnAbsorbedZeroLengthSegmentIsNotRestored) {
  add_segment("s1", {.id = "a", .position = 0, .start_ms = 0, .end_ms = 900, .text = "Well"});
  // Starts and ends at 900, where the first segment also ends. A plain overlap test, start before
  // the other's end, would ask whether 900 is less than 900 and miss it, so a segment without
  // length needs the end counted in.
  add_segment("s1", {.id = "b", .position = 1, .start_ms = 900, .end_ms = 900, .text = "then."});
  ASSERT_TRUE(merge_transcript_segment(state(), MergeTranscriptSegmentRequest{"a"}, 1).has_value());
  auto restored = restore_transcript_segment(state(), IdRequest{"b"});
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(), validation_error("transcript_restore"));
  EXPECT_TRUE(segment("b").deleted);
}

TEST_F(TranscriptEditingTest, Notes) {
  // Exactly the limit is stored; one character more is refused.
  ASSERT_TRUE(save_stt_notes(state(), {"s1", std::string(10000, 'n')}).has_value());
  EXPECT_EQ(save_stt_notes(state(), {"s1", std::string(10001, 'n')}).error(),
            validation_error("stt_notes"));
  // Notes are free text and keep their outer spaces, unlike segment texts and labels. Empty notes
  // are allowed too, which is how a user clears them.
  ASSERT_TRUE(save_stt_notes(state(), {"s1", "  kept as sent  "}).has_value());
  ASSERT_TRUE(save_stt_notes(state(), {"s1", ""}).has_value());
  ASSERT_TRUE(save_stt_notes(state(), {"s1", "\xE4\xB8\xAD second"}).has_value());
  // Four successful saves leave a single row, as each replaces the one before. The text that stays
  // begins with a character of three UTF-8 bytes and must come back byte for byte.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_session_notes"), 1);
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "\xE4\xB8\xAD second");
  EXPECT_EQ(save_stt_notes(state(), {"nobody", "x"}).error(), database::database_error());
}

// Two windows: each sends the notes it last read; the later save of stale notes stores
// nothing, a save without them replaces whatever is stored.
TEST_F(TranscriptEditingTest, NotesSavedOverOtherWordsAreRefused) {
  // Passing nullopt sends a save without a guard, while an empty string is a real expectation:
  // that there are no notes yet.
  auto save = [&](const std::string& notes, std::optional<std::string> expected) {
    SaveSttNotesRequest request{"s1", notes};
    request.expected_notes = std::move(expected);
    return save_stt_notes(state(), request);
  };
  // No notes yet read as "".
  auto unread = save("stale", std::string("other"));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(), notes_changed_error());
  // The refusal must not leave an empty row behind either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_session_notes"), 0);
  ASSERT_TRUE(save("words of A", std::string("")).has_value());
  // This window still believes there are no notes, but "words of A" has been stored since. Without
  // the guard its save would silently wipe them out.
  auto stale = save("words of B", std::string(""));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "notes_changed");
  EXPECT_EQ(stale.error().message_key, "error.notesChanged");
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "words of A");
  // Having read the stored notes, the caller names them and may now replace them.
  ASSERT_TRUE(save("words of A and B", std::string("words of A")).has_value());
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "words of A and B");
  ASSERT_TRUE(save("unguarded", std::nullopt).has_value());
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "unguarded");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_session_notes"), 1);
}

// Another program holds the store's write lock: notes saved over the words read wait for it.
TEST_F(TranscriptEditingTest, GuardedNotesWaitForAnotherProgramsWrite) {
  ASSERT_TRUE(save_stt_notes(state(), {"s1", "words of A"}).has_value());
  database::testing::OutsideWriter writer;
  reopen();
  writer.hold(application::database_path_in(data_root()),
              "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
  SaveSttNotesRequest request{"s1", "words of A and B"};
  request.expected_notes = "words of A";
  // Filled in by the callback below. Until then it is empty, which lets the failure message tell a
  // save that gave no answer from one that was refused.
  std::optional<Result<void>> saved;
  // The save starts while the lock is held. It has to compare the stored notes and write the new
  // ones, and must wait for the other write instead of answering with an error.
  EXPECT_TRUE(writer.run_while_held([&] { saved = save_stt_notes(state(), request); }));
  ASSERT_TRUE(saved && saved->has_value()) << (saved ? saved->error().code : "no answer");
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "words of A and B");
  // The other program's row is there as well, so neither write was lost to the other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE id = 'h'"), 1);
}

TEST_F(TranscriptEditingTest, Bookmarks) {
  // Position 0, the very start, is valid; only negative positions are refused. The label is stored
  // without its outer spaces.
  auto added = add_stt_bookmark(state(), {"s1", 0, "  chorus  "});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->id.size(), 36u);
  EXPECT_EQ(added->position_ms, 0);
  EXPECT_EQ(added->label, "chorus");
  // The request carries no id, so the expected JSON is built around the one the call made.
  EXPECT_EQ(serialize_bookmark(*added),
            "{\"id\":\"" + added->id + "\",\"positionMs\":0,\"label\":\"chorus\"}");
  EXPECT_EQ(text("SELECT label FROM stt_bookmarks"), "chorus");
  // One case each for a negative position, a label that is blank once trimmed, and a label one
  // character over the limit; all three are reported under the same field.
  for (const AddSttBookmarkRequest& refused :
       {AddSttBookmarkRequest{"s1", -1, "x"}, AddSttBookmarkRequest{"s1", 5, "   "},
        AddSttBookmarkRequest{"s1", 5, std::string(201, 'x')}}) {
    EXPECT_EQ(add_stt_bookmark(state(), refused).error(), validation_error("stt_bookmark"));
  }
  EXPECT_TRUE(add_stt_bookmark(state(), {"s1", 5, std::string(200, 'x')}).has_value());
  // Both values are valid here, so the unknown session comes to light only at the store and gives
  // a database error, not a validation error.
  EXPECT_EQ(add_stt_bookmark(state(), {"nobody", 5, "x"}).error(), database::database_error());
}

}  // namespace
}  // namespace quorlen::ipc
