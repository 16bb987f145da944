/*
 * Runs the segment store against a database in which SetUp has placed one project and one session,
 * 's1'. Segments go in through raw SQL, so what the store reads back is checked against values it
 * did not write itself. Functions that take a Connection are called under a guard from
 * lock_database, while those that take a Database are called with no guard held. The renumbering
 * test adds a trigger that watches each position change, and the JSON tests hold the direct row
 * writer to the output of the record path.
 */
#include "infrastructure/database/segment_store.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class SegmentStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    insert_project("p1");
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "raw_recording_enabled, created_at, updated_at) "
        "VALUES ('s1', 'p1', 'import', 'en', 'completed', 0, 1, 1)");
  }
  // Times follow from the position: position 1 gives start 10 and end 15, so segments added this
  // way never overlap. The id is pasted into the SQL as it is and must hold no single quote.
  void add_segment(const std::string& id, std::int64_t position, const std::string& extra = "") {
    exec(
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
        "original_text, edited_text) VALUES ('" +
        id + "', 's1', " + std::to_string(position) + ", " + std::to_string(position * 10) + ", " +
        std::to_string(position * 10 + 5) + ", 'o', 'e')" + extra);
  }
  // Joins ids and positions into one string, so a single comparison covers both the order and the
  // numbers, as in "g0=0 g1=1".
  std::optional<std::string> positions() {
    return text(
        "SELECT group_concat(id || '=' || position, ' ') FROM "
        "(SELECT id, position FROM transcript_segments ORDER BY position)");
  }
};

TEST_F(SegmentStoreTest, ReadsAndWritesTheSegmentRecord) {
  add_segment("g1", 0);
  // Has no WHERE, so it must run before g2 is added; g2 then keeps the column defaults and covers
  // the null confidence and label.
  exec(
      "UPDATE transcript_segments SET confidence = 1, speaker_label = 'Speaker 1', "
      "uncertain = 1, revision = 3, edited_text = 'say \"hi\"'");
  add_segment("g2", 1);
  auto first = get_segment(db(), "g1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->confidence, std::optional<double>(1.0));  // INTEGER read as a float
  auto second = get_segment(db(), "g2");
  ASSERT_TRUE(second.has_value());

  json::Writer out;
  std::vector<TranscriptSegment> both = {*first, *second};
  serialize_segment_list(out, both);
  // g1 covers an escaped quote and a whole-number confidence written as 1.0; g2 covers null for
  // both absent members.
  EXPECT_EQ(out.str(),
            R"([{"id":"g1","sessionId":"s1","position":0,"startMs":0,"endMs":5,)"
            R"("originalText":"o","editedText":"say \"hi\"","confidence":1.0,)"
            R"("speakerLabel":"Speaker 1","uncertain":true,"revision":3,"deleted":false},)"
            R"({"id":"g2","sessionId":"s1","position":1,"startMs":10,"endMs":15,)"
            R"("originalText":"o","editedText":"e","confidence":null,"speakerLabel":null,)"
            R"("uncertain":false,"revision":1,"deleted":false}])");

  json::Writer empty;
  serialize_segment_list(empty, {});
  EXPECT_EQ(empty.str(), "[]");
  EXPECT_EQ(get_segment(db(), "none").error(), validation_error("transcript_segment"));
}

TEST_F(SegmentStoreTest, AggregatesOfAnEmptyAndAFilledSession) {
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(next_segment_position(**guard, "s1").value(), 0);
  EXPECT_EQ(max_segment_end_ms(**guard, "s1").value(), 0);
  // The ends run against the positions: position 0 ends at 100 and position 5 at 95. The latest
  // end must therefore come from a maximum over the rows, not from the last segment.
  for (int p : {0, 1, 5}) {
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO transcript_segments(id, session_id, position, "
                              "start_ms, end_ms, original_text, edited_text) "
                              "VALUES (?1, 's1', ?2, 0, ?3, 'o', 'e')",
                              "g" + std::to_string(p), p, 100 - p)
                    .has_value());
  }
  // One past the highest position, not the row count: three rows at 0, 1 and 5 give 6, and the gap
  // stays open.
  EXPECT_EQ(next_segment_position(**guard, "s1").value(), 6);
  EXPECT_EQ(max_segment_end_ms(**guard, "s1").value(), 100);
}

TEST_F(SegmentStoreTest, DeleteAndRestoreKeepRevisionAndText) {
  add_segment("g1", 0);
  auto deleted = set_segment_deleted(db(), "g1", true);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->deleted);
  // Moves the time back to 1, since two deletes in quick succession could carry the same time and
  // hide whether the second one wrote it.
  exec("UPDATE transcript_segments SET deleted_at = 1");
  ASSERT_TRUE(set_segment_deleted(db(), "g1", true).has_value());  // again: the time moves
  EXPECT_GT(count("SELECT deleted_at FROM transcript_segments"), 1);
  auto restored = set_segment_deleted(db(), "g1", false);
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->deleted);
  EXPECT_EQ(restored->revision, 1);
  // g1 is live already here; its own time span must not count as the live segment that blocks a
  // restore.
  EXPECT_TRUE(set_segment_deleted(db(), "g1", false).has_value());
  EXPECT_EQ(set_segment_deleted(db(), "none", true).error(),
            validation_error("transcript_segment"));
}

// Refuses any change that gives a row of the session a negative position or
// another row's position, whatever the statement: SQLite checks row by row,
// and this trigger sees each row's state as it changes.
constexpr char kWatchPositions[] =
    "CREATE TEMP TABLE position_log(position INTEGER);"
    "CREATE TEMP TRIGGER watch_positions BEFORE UPDATE OF position ON transcript_segments "
    "BEGIN "
    "  SELECT RAISE(ABORT, 'position clash') WHERE NEW.position < 0 OR EXISTS ("
    "    SELECT 1 FROM transcript_segments WHERE session_id = NEW.session_id "
    "    AND position = NEW.position AND id <> NEW.id);"
    "  INSERT INTO position_log VALUES (NEW.position);"
    "END;";

// Six rows stand at 0 to 5 and the split follows position 2. One past the highest position is 6,
// so g3, g4 and g5 park at 3+1+6=10, 11 and 12, then come down to 4, 5 and 6. Position 3 is left
// free for the new segment.
TEST_F(SegmentStoreTest, SplitRenumberingNeverMeetsAnotherPosition) {
  for (int p = 0; p <= 5; ++p) add_segment("g" + std::to_string(p), p);
  // A deleted row still occupies its position, so g4 has to move with its neighbours; that makes
  // three moved rows, not two.
  exec("UPDATE transcript_segments SET deleted_at = 9 WHERE id = 'g4'");
  // Temporary triggers belong to one SQLite connection, so this fires only because the store works
  // on the connection that exec uses.
  exec(kWatchPositions);
  {
    // The transaction is declared after the guard and so ends before it; both are gone when the
    // checks below query the database again.
    auto guard = lock_database(db());
    ASSERT_TRUE(guard.has_value());
    auto tx = begin_transaction(**guard);
    ASSERT_TRUE(tx.has_value());
    auto parked = park_segments_after(**guard, "s1", 2);
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ(parked->moved, 3);
    auto restored = restore_segment_positions(**guard, "s1", parked->offset);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, 3);
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO transcript_segments(id, session_id, position, "
                              "start_ms, end_ms, original_text, edited_text) "
                              "VALUES ('new', 's1', 3, 25, 29, 'o', 'e')")
                    .has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(positions(), "g0=0 g1=1 g2=2 new=3 g3=4 g4=5 g5=6");
  // Three updates park and three restore. A lowest logged position of 4 shows that g0 to g2 were
  // never rewritten and that nothing passed through 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM position_log"), 6);
  EXPECT_EQ(count("SELECT MIN(position) FROM position_log"), 4);
}

TEST_F(SegmentStoreTest, SplittingTheLastSegmentMovesNothing) {
  for (int p = 0; p <= 2; ++p) add_segment("g" + std::to_string(p), p);
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  // No position is greater than 2, yet the offset must still be usable: restoring with it may not
  // touch the live rows at 0 to 2.
  auto parked = park_segments_after(**guard, "s1", 2);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->moved, 0);
  EXPECT_EQ(restore_segment_positions(**guard, "s1", parked->offset).value(), 0);
}

TEST_F(SegmentStoreTest, ExportStopsAtOneHundredThousandSegments) {
  // Counts i from 0 to 99999, which fills the session with exactly the 100,000 segments an export
  // may hold; one more row then tips it over.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
      "original_text, edited_text) SELECT 'g' || i, 's1', i, i, i, 'o', 'e' FROM n");
  auto all = list_segments_for_export(db(), "s1");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 100'000u);
  EXPECT_EQ(all->back().position, 99'999);
  add_segment("extra", 100'000);
  auto over = list_segments_for_export(db(), "s1");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            make_error("transcript_export_too_large", "error.transcriptTooLarge", false));
  // An unknown session reads as an empty list, not as an error.
  EXPECT_TRUE(list_segments_for_export(db(), "other").value().empty());
}

// The columns stand in the order map_segment_row reads them by index. Callers bind ?2 to one more
// than they want, so that a further row can show up.
constexpr std::string_view kSessionRowsSql =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, "
    "speaker_label, uncertain, revision, deleted_at IS NOT NULL FROM transcript_segments "
    "WHERE session_id = ?1 ORDER BY position LIMIT ?2";

TEST_F(SegmentStoreTest, RowsWrittenAsJsonMatchTheRecordWriter) {
  // Texts that need escapes or hold multi-byte characters, every confidence form
  // (absent, integral, tiny, long), labels and flags in all combinations.
  const std::string texts[] = {"plain", "", "say \"hi\" \\ back", "tab\there\nnew\x01\x1f",
                               "f\xc3\xbcr \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\xa4"};
  const std::optional<double> confidences[] = {std::nullopt, 1.0, 0.0,
                                               1e-7,         0.1, 0.12345678901234566};
  {
    auto guard = lock_database(db());
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare(
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
        "original_text, edited_text, confidence, speaker_label, uncertain, revision, "
        "deleted_at) VALUES (?1, 's1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    ASSERT_TRUE(insert.has_value());
    // The original texts repeat every 5 rows and the confidences every 6, so 60 rows pair each
    // text with each confidence twice.
    for (int i = 0; i < 60; ++i) {
      // Steps of 3 keep positions apart from row numbers, and the last one, 2 to the power of 40,
      // does not fit in 32 bits.
      const std::int64_t position = i == 59 ? (std::int64_t{1} << 40) : i * 3;
      std::optional<std::string> label;
      if (i % 3 == 1) label = texts[(i / 3) % 5];
      // SQLite takes new bindings only on a statement that is not in mid-run, so the reset comes
      // before bind_all.
      insert->reset();
      insert->bind_all("g" + std::to_string(i), position, std::int64_t{i} * 1000,
                       std::int64_t{i} * 1000 + 999, texts[i % 5], texts[(i + 2) % 5],
                       confidences[i % 6], label, i % 4 == 0, std::int64_t{1} + i * 1'000'000'007LL,
                       i % 7 == 3 ? std::optional<std::int64_t>(5) : std::nullopt);
      ASSERT_TRUE(insert->run().has_value()) << i;
    }
  }
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  // With 60 rows, limits 60 and 61 leave nothing over and expect no next position. Limit 59
  // expects 174, the position of row 58, and limit 1 expects 0, which must stay distinct from
  // none.
  for (std::int64_t limit : {60, 61, 59, 1}) {
    SCOPED_TRACE(limit);
    auto stmt = (*guard)->prepare(kSessionRowsSql);
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, "s1").bind(2, limit + 1);
    auto records = collect_segment_rows(*stmt);
    ASSERT_TRUE(records.has_value());
    std::optional<std::int64_t> want_next;
    if (records->size() > static_cast<std::size_t>(limit)) {
      records->resize(static_cast<std::size_t>(limit));
      want_next = records->back().position;
    }
    json::Writer want;
    serialize_segment_list(want, *records);

    // The record reader has stepped the statement to its end, so it is rewound to give the second
    // writer the same rows.
    stmt->reset();
    stmt->bind(1, "s1").bind(2, limit + 1);
    // The prefix must survive, which shows that the rows are appended and the string is not
    // cleared.
    std::string got = "prefix:";
    auto next = append_segment_rows_json(*stmt, static_cast<std::size_t>(limit), got);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(got, "prefix:" + want.str());
    EXPECT_EQ(*next, want_next);
  }
}

TEST_F(SegmentStoreTest, RowsAsJsonRefuseWhatTheRecordReaderRefuses) {
  add_segment("g1", 0);
  // A text column holding a blob.
  exec("UPDATE transcript_segments SET edited_text = x'00ff'");
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  auto stmt = (*guard)->prepare(kSessionRowsSql);
  ASSERT_TRUE(stmt.has_value());
  stmt->bind(1, "s1").bind(2, 10);
  EXPECT_EQ(collect_segment_rows(*stmt).error(), database_error());
  stmt->reset();
  stmt->bind(1, "s1").bind(2, 10);
  std::string out;
  EXPECT_EQ(append_segment_rows_json(*stmt, 10, out).error(), database_error());
}

}  // namespace
}  // namespace quorlen::database
