/*
 * Runs the project functions against the fixture's database, seeding rows with plain SQL and then
 * checking both the returned values and the stored rows. Seeding directly allows states that the
 * functions themselves would not create, such as misspelled statuses or broken settings JSON.
 * Failure cases also count rows and events afterwards, to show that a refused or failed call left
 * nothing behind.
 */
#include "infrastructure/database/projects.h"

#include <gtest/gtest.h>

#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

class ProjectsTest : public testing::StoreTest {
 protected:
  // Only the voice varies between callers, so two saved blocks can be told apart by voice_id while
  // the other fields stay equal.
  static TtsProjectSettings settings(const std::string& voice = "en-US-Ava") {
    TtsProjectSettings s;
    s.engine_id = "azure";
    s.voice_id = voice;
    s.locale_filter = "all";
    s.rate = 1;
    s.volume = 100;
    s.style_degree = 1;
    s.say_as = "digits";
    return s;
  }

  // The type is pasted between single quotes in the SQL, so pass plain event names without quotes.
  std::int64_t events(const std::string& type) {
    return count("SELECT COUNT(*) FROM history_events WHERE event_type = '" + type + "'");
  }
};

TEST_F(ProjectsTest, ListsNewestFirstAtMostFiveHundred) {
  auto empty = list_projects(db());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Row i gets updated_at i, so p501 is the newest and p1 the oldest. The status follows i % 3,
  // which mixes all three statuses into the list; 501 % 3 is 0, so p501 is trashed.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "SELECT 'p' || i, 'stt_import', 'T', CASE i % 3 WHEN 0 THEN 'trashed' WHEN 1 THEN "
      "'archived' ELSE 'active' END, 'en', 1, i FROM n");
  auto listed = list_projects(db());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 500u);
  EXPECT_EQ(listed->front(), (ProjectSummary{"p501", "T", ProjectType::kSttImport,
                                             ProjectStatus::kTrashed, "en", 501}));
  // With 501 rows and a limit of 500, p1 is the one dropped and p2 becomes the last.
  EXPECT_EQ(listed->back().id, "p2");
}

TEST_F(ProjectsTest, DamagedStatusTextFailsTheList) {
  insert_project("good");
  // Turns off SQLite's CHECK constraints so that a status the schema would refuse can be stored.
  exec("PRAGMA ignore_check_constraints = ON");
  insert_project("bad", "tts_document", "Active");
  // The intact project does not rescue the list: one undecodable row fails the whole call.
  auto listed = list_projects(db());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), make_error("database_enum_invalid", "error.generic", false));
  // Each text misses "active" by letter case, by a space or by being empty, which shows that
  // nothing is trimmed or folded.
  for (const char* text : {"Active", " active", "active ", ""}) {
    EXPECT_FALSE(parse_project_status(text).has_value()) << text;
  }
  EXPECT_EQ(parse_project_type("stt_live").value(), ProjectType::kSttLive);
}

TEST_F(ProjectsTest, LoadsDocumentAndSettingsWhenPresent) {
  insert_project("p1");
  auto bare = load_project_record(db(), "p1");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->document.has_value());
  EXPECT_FALSE(bare->tts_settings.has_value());

  exec("INSERT INTO documents VALUES ('d1', 'p1', 'orig', 'norm', 7, 50)");
  // The JSON is broken on purpose. If the load read this block it would fail, so a successful load
  // with empty settings shows that position 1 is ignored.
  exec("INSERT INTO tts_blocks VALUES ('b1', 'p1', 1, 'x', 'e', 'v', '{')");  // not block 0
  auto with_doc = load_project_record(db(), "p1");
  ASSERT_TRUE(with_doc.has_value());
  EXPECT_EQ(with_doc->document, (ProjectDocument{"orig", "norm", 7, 50}));
  EXPECT_FALSE(with_doc->tts_settings.has_value());

  // Position 0 is still free, so this inserts a second block beside the broken one instead of
  // replacing it.
  ASSERT_TRUE(save_tts_settings_block(db(), "p1", "Hello", settings()));
  auto full = load_project_record(db(), "p1");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->tts_settings, settings());

  auto missing = load_project_record(db(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), validation_error("project"));
}

TEST_F(ProjectsTest, UnreadableSettingsFailLoadAndCopyBeforeAnEnumCheck) {
  exec("PRAGMA ignore_check_constraints = ON");
  // The project is damaged twice, by its status here and its settings below, so the error returned
  // reveals which is examined first.
  insert_project("p1", "tts_document", "Active");
  exec("INSERT INTO tts_blocks VALUES ('b1', 'p1', 0, 'x', 'e', 'v', '{')");
  const AppError invalid = make_error("tts_settings_invalid", "error.generic", false);
  auto loaded = load_project_record(db(), "p1");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), invalid);
  auto copied = duplicate_project_record(db(), "p1", "p2");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), invalid);
  // The copy fails while loading its source, before any insert, so p1 is still the only project.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(ProjectsTest, DuplicateCopiesRowDocumentAndBlock) {
  // The source is archived and last updated at 10, so an active copy with a later time cannot have
  // simply inherited those values.
  insert_project("src", "tts_document", "archived", 10, "Chapter");
  exec("INSERT INTO documents VALUES ('d1', 'src', 'orig', 'norm', 7, 50)");
  std::string stored;
  serialize_tts_project_settings(settings("v"), stored);
  exec("INSERT INTO tts_blocks VALUES ('b1', 'src', 0, 'Hi', 'azure', 'v', '" + stored + "')");

  auto copy = duplicate_project_record(db(), "src", "dst");
  ASSERT_TRUE(copy.has_value()) << copy.error().code;
  // The expected value borrows updated_at from the copy itself, because the clock is not fixed.
  // That field is really tested by the comparison with 10 that follows.
  EXPECT_EQ(*copy, (ProjectSummary{"dst", "Chapter", ProjectType::kTtsDocument,
                                   ProjectStatus::kActive, "en", copy->updated_at}));
  EXPECT_GT(copy->updated_at, 10);
  EXPECT_EQ(text("SELECT status FROM projects WHERE id = 'dst'"), "active");
  // The IS NULL test yields 1 when deleted_at is unset.
  EXPECT_EQ(count("SELECT deleted_at IS NULL FROM projects WHERE id = 'dst'"), 1);
  // The source is at revision 7, and the copy must start again at 1 with both texts unchanged.
  EXPECT_EQ(text("SELECT original_text || '/' || normalized_text || '/' || revision FROM "
                 "documents WHERE project_id = 'dst'"),
            "orig/norm/1");
  // Excluding 'b1' makes the query find the copied block only if it was given an id of its own.
  EXPECT_EQ(text("SELECT text || '/' || settings_json FROM tts_blocks WHERE project_id = 'dst' "
                 "AND id <> 'b1'"),
            "Hi/" + stored);
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'project_duplicated' AND entity_id = 'dst'"),
            R"({"projectType":"tts_document"})");

  // The id 'dst' is now taken, so the project insert itself fails and the database error comes
  // through.
  auto again = duplicate_project_record(db(), "src", "dst");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "database_operation_failed");
}

TEST_F(ProjectsTest, DuplicateOfTranscriptionProjectCarriesNoSession) {
  insert_project("src", "stt_import");
  // A session belongs to the source, but the copy covers only the project row, the document and
  // the speech block. The counts below confirm that no session follows.
  exec(
      "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
      "raw_recording_enabled, created_at, updated_at) VALUES ('s1', 'src', 'import', 'en', "
      "'completed', 0, 1, 1)");
  auto copy = duplicate_project_record(db(), "src", "dst");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->project_type, ProjectType::kSttImport);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE project_id = 'dst'"), 0);
  // The source has no document, so the copy succeeds without creating an empty one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE project_id = 'dst'"), 0);
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE entity_id = 'dst'"),
            R"({"projectType":"stt_import"})");
}

TEST_F(ProjectsTest, DuplicateRefusesTrashedAndRollsBackOnFailure) {
  insert_project("trash", "tts_document", "trashed");
  // A trashed project loads without error, so this refusal comes from the status check that
  // follows the load.
  auto refused = duplicate_project_record(db(), "trash", "dst");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validation_error("project"));

  insert_project("src");
  exec("INSERT INTO documents VALUES ('d1', 'src', 'o', 'n', 1, 1)");
  // From here on storing an event fails. That is the last write of a duplication, so the project
  // and document rows have already been inserted and must be rolled back.
  break_history();
  auto failed = duplicate_project_record(db(), "src", "dst");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'dst'"), 0);
  // The one document left is the source's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(ProjectsTest, RenameKeepsSpacesAndRecordsAnEvent) {
  // Starts out trashed to show that renaming does not depend on the status.
  insert_project("p1", "tts_document", "trashed", 10);
  ASSERT_TRUE(rename_project_record(db(), "p1", "  New  "));
  EXPECT_EQ(text("SELECT title FROM projects WHERE id = 'p1'"), "  New  ");
  EXPECT_GT(count("SELECT updated_at FROM projects WHERE id = 'p1'"), 10);
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = "
                 "'project_renamed'"),
            "{}");

  // A title of spaces alone is refused, although spaces around other text were kept above.
  auto blank = rename_project_record(db(), "p1", "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), validation_error("title"));
  auto missing = rename_project_record(db(), "nope", "Title");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), validation_error("project"));
  // Neither the blank title nor the missing project added an event to the one from the successful
  // rename.
  EXPECT_EQ(events("project_renamed"), 1);
}

TEST_F(ProjectsTest, RenameRollsBackWhenItsEventCannotBeStored) {
  insert_project("p1", "tts_document", "active", 10, "Old");
  break_history();
  auto failed = rename_project_record(db(), "p1", "New");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "database_operation_failed");
  EXPECT_EQ(text("SELECT title FROM projects WHERE id = 'p1'"), "Old");
  // The old time is back along with the old title, so the whole update was undone.
  EXPECT_EQ(count("SELECT updated_at FROM projects WHERE id = 'p1'"), 10);
}

TEST_F(ProjectsTest, DeleteOnlyFromTheTrash) {
  // An active project must survive the call, and the refusal looks the same as for a missing one.
  insert_project("live");
  auto refused = delete_trashed_project(db(), "live");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validation_error("project"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);

  insert_project("gone", "tts_document", "trashed");
  exec("INSERT INTO documents VALUES ('d1', 'gone', 'o', 'n', 1, 1)");
  exec("INSERT INTO tts_blocks VALUES ('b1', 'gone', 0, 'x', 'e', 'v', '{}')");
  // The job is seeded to show the exception to the cascade: the document and block disappear with
  // the project, while the job stays with its project_id set to null.
  exec(
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
      "effective_settings_json, created_at, updated_at) VALUES ('j1', 'gone', 'l', "
      "'tts_synthesis', 'completed', 'local', '{}', 1, 1)");
  ASSERT_TRUE(delete_trashed_project(db(), "gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tts_blocks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = 'j1' AND project_id IS NULL"), 1);
  EXPECT_EQ(events("project_deleted"), 1);
}

TEST_F(ProjectsTest, SpeechBlockIsReplacedInPlaceForActiveSpeechProjectsOnly) {
  insert_project("p1", "tts_document", "active", 10);
  ASSERT_TRUE(save_tts_settings_block(db(), "p1", "First", settings("v1")));
  // Remembered because the second save generates a new id that must not replace this one.
  auto first_id = text("SELECT id FROM tts_blocks WHERE project_id = 'p1'");
  ASSERT_TRUE(save_tts_settings_block(db(), "p1", "Second", settings("v2")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tts_blocks"), 1);
  EXPECT_EQ(text("SELECT id FROM tts_blocks WHERE project_id = 'p1'"), first_id);
  EXPECT_EQ(text("SELECT text || '/' || engine_id || '/' || voice_id FROM tts_blocks"),
            "Second/azure/v2");
  std::string expected_json;
  serialize_tts_project_settings(settings("v2"), expected_json);
  // The stored JSON must be exactly what the serializer writes for the second settings, with
  // nothing left from the first.
  EXPECT_EQ(text("SELECT settings_json FROM tts_blocks"), expected_json);
  EXPECT_GT(count("SELECT updated_at FROM projects WHERE id = 'p1'"), 10);
  // Two successful saves leave the history empty, unlike renaming, duplicating or deleting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 0);

  insert_project("archived", "tts_document", "archived");
  insert_project("live", "stt_live");
  // Each id fails for a different reason: "archived" has the wrong status, "live" is active but of
  // the wrong type, and "nope" does not exist.
  for (const char* id : {"archived", "live", "nope"}) {
    SCOPED_TRACE(id);
    auto refused = save_tts_settings_block(db(), id, "x", settings());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), validation_error("project"));
  }
  // Only p1's block exists, so none of the refused saves wrote one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tts_blocks"), 1);
}

TEST_F(ProjectsTest, TitleAndStatusLookups) {
  insert_project("p1", "tts_document", "archived", 1, "Name");
  EXPECT_EQ(get_project_title(db(), "p1").value(), "Name");
  EXPECT_EQ(get_project_status(db(), "p1").value(), "archived");
  // A missing project is a successful lookup with no value here, whereas the title lookup below
  // treats it as an error.
  auto no_status = get_project_status(db(), "nope");
  ASSERT_TRUE(no_status.has_value());
  EXPECT_FALSE(no_status->has_value());
  auto no_title = get_project_title(db(), "nope");
  ASSERT_FALSE(no_title.has_value());
  EXPECT_EQ(no_title.error(), validation_error("project"));
}

}  // namespace
}  // namespace quorlen::database
