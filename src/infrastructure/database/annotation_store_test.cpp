/*
 * Runs the annotation functions against a store that the shared fixture provides, with one project
 * and one session set up for each test. Results are read back with plain SQL as well as from the
 * returned session, so a test sees what was written and not only what was reported. The refusal
 * cases matter as much as the successes: they check that earlier rows and states stay as they
 * were.
 */
#include "infrastructure/database/annotation_store.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class AnnotationStoreTest : public testing::StoreTest {
 protected:
  // The session starts as "running" with the error code "old", so a test that finds "completed"
  // and no code has seen both columns written.
  void SetUp() override {
    insert_project("p1");
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "raw_recording_enabled, created_at, updated_at, diarization_state, "
        "diarization_error_code, requested_speaker_count) "
        "VALUES ('s1', 'p1', 'import', 'en', 'completed', 0, 1, 1, 'running', 'old', 3)");
  }
  // The label is pasted in as SQL, which lets a case store NULL; a text label must bring its own
  // single quotes.
  void add_segment(const std::string& id, int position, const char* label_sql) {
    exec(
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
        "original_text, edited_text, speaker_label) VALUES ('" +
        id + "', 's1', " + std::to_string(position) + ", 0, 0, 'o', 'e', " + label_sql + ")");
  }
  std::optional<std::string> label(const std::string& id) {
    return text("SELECT speaker_label FROM transcript_segments WHERE id = '" + id + "'");
  }
  // Folds the speaker rows into one string such as "1:Speaker 1:1,2:Speaker 2:2". With no rows
  // group_concat yields NULL, which arrives as no value.
  std::optional<std::string> speakers() {
    return text(
        "SELECT group_concat(speaker_index || ':' || display_name || ':' || color_index, ',') "
        "FROM (SELECT * FROM stt_speakers ORDER BY speaker_index)");
  }
};

TEST_F(AnnotationStoreTest, StoresAResultAndRelabelsOnlyGeneratedLabels) {
  // The kept labels each miss the generated form in one way: other text, a suffix, lower case, a
  // number past ten, or an empty string, which is not NULL.
  const struct {
    const char* id;
    const char* stored;    // SQL value
    const char* expected;  // after assigning speaker 2
  } cases[] = {
      {"null", "NULL", "Speaker 2"},
      {"generated", "'Speaker 4'", "Speaker 2"},
      {"generated-ten", "'Speaker 10'", "Speaker 2"},
      {"user-name", "'Ana'", "Ana"},
      {"user-suffixed", "'Speaker 2 (Ana)'", "Speaker 2 (Ana)"},
      {"user-lower-case", "'speaker 4'", "speaker 4"},
      {"empty", "''", ""},
      {"eleven", "'Speaker 11'", "Speaker 11"},
  };
  std::vector<SpeakerAssignment> assignments;
  int position = 0;
  for (const auto& c : cases) {
    add_segment(c.id, position++, c.stored);
    assignments.push_back({c.id, 2});
  }
  // Set after the segments are inserted, so the later count of rows with another revision shows
  // whether relabelling touched that column.
  exec("UPDATE transcript_segments SET revision = 4");
  auto session = apply_speaker_labels(db(), "s1", 3, assignments);
  ASSERT_TRUE(session.has_value()) << session.error().code;
  EXPECT_EQ(session->detected_speaker_count, 3);
  EXPECT_EQ(session->diarization_state, "completed");
  EXPECT_FALSE(session->diarization_error_code.has_value());
  EXPECT_EQ(speakers(), "1:Speaker 1:1,2:Speaker 2:2,3:Speaker 3:3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(label(c.id), c.expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE revision <> 4"), 0);

  // A second result with fewer speakers replaces the first: the row of speaker 3 must be gone,
  // even though no segment is assigned.
  ASSERT_TRUE(apply_speaker_labels(db(), "s1", 2, {}).has_value());
  EXPECT_EQ(speakers(), "1:Speaker 1:1,2:Speaker 2:2");
}

TEST_F(AnnotationStoreTest, RefusesBadResultsWithoutWriting) {
  add_segment("g", 0, "NULL");
  struct Case {
    std::uint8_t count;
    std::uint8_t index;
    const char* field;
  };
  // The first two break the index range on either side of 1 to 3. The third has a valid index, so
  // only its count of 11 can be the reason.
  const Case cases[] = {
      {3, 0, "speaker_labels"}, {3, 4, "speaker_labels"}, {11, 1, "speaker_labels"}};
  for (const Case& c : cases) {
    // The index differs in each case and so identifies it; the cast makes it print as a number and
    // not as a character.
    SCOPED_TRACE(static_cast<int>(c.index));
    std::vector<SpeakerAssignment> one = {{"g", c.index}};
    EXPECT_EQ(apply_speaker_labels(db(), "s1", c.count, one).error(), validation_error(c.field));
  }
  // This assignment is valid, so the call gets past the range checks and fails on the session
  // lookup inside the transaction.
  std::vector<SpeakerAssignment> fine = {{"g", 1}};
  EXPECT_EQ(apply_speaker_labels(db(), "missing", 1, fine).error(),
            validation_error("stt_session"));
  // Checked once after all four refused calls: no speaker row, no label, and the state SetUp
  // stored.
  EXPECT_EQ(speakers(), std::nullopt);
  EXPECT_EQ(label("g"), std::nullopt);
  EXPECT_EQ(text("SELECT diarization_state FROM stt_sessions"), "running");
}

TEST_F(AnnotationStoreTest, SetsDiarizationState) {
  auto failed = set_diarization_state(db(), "s1", "failed", std::string("diarization_no_speech"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->diarization_state, "failed");
  EXPECT_EQ(failed->diarization_error_code, std::optional<std::string>("diarization_no_speech"));
  // The same state again without a code shows that the code is replaced and not merged with the
  // former one.
  auto again = set_diarization_state(db(), "s1", "failed", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->diarization_error_code.has_value());
  // The session exists here, so the capital letter alone causes the refusal.
  EXPECT_EQ(set_diarization_state(db(), "s1", "Running", std::nullopt).error(),
            validation_error("diarization_state"));
  EXPECT_EQ(set_diarization_state(db(), "missing", "running", std::nullopt).error(),
            validation_error("stt_session"));
}

TEST_F(AnnotationStoreTest, NotesAndBookmarks) {
  // Held to the end of the test, because both readers expect a connection that is already locked;
  // the inserts use it too.
  auto guard = lock_database(db());
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(get_session_notes(**guard, "s1").value(), std::nullopt);
  ASSERT_TRUE((*guard)
                  ->execute("INSERT INTO stt_session_notes(session_id, notes, updated_at) "
                            "VALUES ('s1', 'remember', 1)")
                  .has_value());
  EXPECT_EQ(get_session_notes(**guard, "s1").value(), std::optional<std::string>("remember"));
  // Inserted out of order, so finding 100 first and 500 last proves the sort.
  for (int at : {500, 100, 300}) {
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO stt_bookmarks(id, session_id, position_ms, label, "
                              "created_at) VALUES (?1, 's1', ?2, ?3, 1)",
                              "b" + std::to_string(at), at, "at " + std::to_string(at))
                    .has_value());
  }
  auto bookmarks = list_session_bookmarks(**guard, "s1");
  ASSERT_TRUE(bookmarks.has_value());
  ASSERT_EQ(bookmarks->size(), 3u);
  EXPECT_EQ((*bookmarks)[0].position_ms, 100);
  EXPECT_EQ((*bookmarks)[2].position_ms, 500);

  json::Writer out;
  // The quotes in the label check that text is escaped in the output.
  serialize_stt_bookmark(out, SttBookmark{"b1", 150, "Intro \"A\""});
  EXPECT_EQ(out.str(), R"({"id":"b1","positionMs":150,"label":"Intro \"A\""})");
}

}  // namespace
}  // namespace quorlen::database
