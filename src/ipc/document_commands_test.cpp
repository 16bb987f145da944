/*
 * Tests saving documents and finding job audio on a real test store, reading the rows back with
 * SQL to see what was kept. Saves are tried with and without an expected revision, on inactive and
 * missing projects, and while another program holds the write lock. The refusals matter as much as
 * the successes: after each kind the tests check that no text, revision or time was changed.
 */
#include "ipc/document_commands.h"

#include <gtest/gtest.h>

#include "infrastructure/database/testing/outside_writer.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

using testing::field_of;

// Adds helpers for job and artifact rows, which are inserted directly so that a test can choose
// any status, kind and time.
class DocumentCommandsTest : public testing::StateTest {
 protected:
  // The job belongs to no project, which is why the artifact found later has an empty project_id.
  void add_job(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) VALUES ('" +
        id + "', NULL, 'job', 'tts_synthesis', '" + status + "', 'local', '{}', 1, 1)");
  }
  // The path is derived from the id, so "new" becomes "a/new.wav".
  void add_artifact(const std::string& id, const std::string& job, const std::string& kind,
                    int created_at) {
    exec(
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES ('" +
        id + "', '" + job + "', '" + kind + "', 'a/" + id + ".wav', 4, " +
        std::to_string(created_at) + ")");
  }
};

TEST_F(DocumentCommandsTest, FirstSaveCreatesRevisionOneLaterSavesKeepOriginal) {
  add_project("p1");
  // With three values given, expected_revision stays unset, so these saves are not compared with
  // the stored revision.
  ASSERT_TRUE(save_document(state(), {"p1", "first", "first norm"}).has_value());
  EXPECT_EQ(count("SELECT revision FROM documents WHERE project_id = 'p1'"), 1);
  ASSERT_TRUE(save_document(state(), {"p1", "changed original", "second norm"}).has_value());
  EXPECT_EQ(count("SELECT revision FROM documents WHERE project_id = 'p1'"), 2);
  // The second save sent another original text, but the one from the first save is kept.
  EXPECT_EQ(text("SELECT original_text FROM documents WHERE project_id = 'p1'"), "first");
  EXPECT_EQ(text("SELECT normalized_text FROM documents WHERE project_id = 'p1'"), "second norm");
  EXPECT_GT(count("SELECT updated_at FROM projects WHERE id = 'p1'"), 1);
}

// Another program (a user's sqlite3, a sync tool) holds the store's write lock: a save
// that compares the revision first waits for it, as a save that does not compare does.
TEST_F(DocumentCommandsTest, AGuardedSaveWaitsForAnotherProgramsWrite) {
  add_project("p1");
  ASSERT_TRUE(save_document(state(), {"p1", "A", "A"}).has_value());
  database::testing::OutsideWriter writer;
  reopen();
  writer.hold(application::database_path_in(data_root()),
              "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
  SaveDocumentRequest request{"p1", "A and B", "A and B"};
  request.expected_revision = 1;
  // Empty until the callback has run, so a save that never happened can be told from one that
  // failed.
  std::optional<Result<std::optional<std::int64_t>>> saved;
  EXPECT_TRUE(writer.run_while_held([&] { saved = save_document(state(), request); }));
  ASSERT_TRUE(saved && saved->has_value()) << (saved ? saved->error().code : "no answer");
  // The first star gives the Result and the second its optional revision: one above the expected
  // 1.
  EXPECT_EQ(**saved, 2);
  EXPECT_EQ(text("SELECT normalized_text FROM documents WHERE project_id = 'p1'"), "A and B");
  // The other program's row is there too, so neither write was lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events WHERE id = 'h'"), 1);
}

// Another program keeps the write lock past the store's wait: the save answers a
// retryable error that says so, stores nothing, and the same save goes through
// once the lock is free.
TEST_F(DocumentCommandsTest, ASaveBehindALockHeldPastTheWaitSaysSoAndGoesThroughOnceFree) {
  add_project("p1");
  ASSERT_TRUE(save_document(state(), {"p1", "A", "A"}).has_value());
  database::testing::OutsideWriter writer;
  reopen();
  writer.hold(application::database_path_in(data_root()),
              "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
  SaveDocumentRequest request{"p1", "A and B", "A and B"};
  request.expected_revision = 1;
  std::optional<Result<std::optional<std::int64_t>>> saved;
  EXPECT_FALSE(writer.run_while_held_past(std::chrono::hours(1),
                                          [&] { saved = save_document(state(), request); }));
  ASSERT_TRUE(saved && !saved->has_value());
  EXPECT_EQ(saved->error(), database::store_busy_error());
  EXPECT_TRUE(saved->error().retryable);
  // The text from before is still in place, so the failed save left nothing behind.
  EXPECT_EQ(text("SELECT normalized_text FROM documents WHERE project_id = 'p1'"), "A");
  // The same request still expects revision 1. That it succeeds and answers 2 shows that the
  // failed attempt did not raise the revision.
  auto again = save_document(state(), request);
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(*again, 2);
}

// Two windows of one document: each sends the revision it last read; a save of a stale one
// stores nothing, neither text nor the project's time, and says so.
TEST_F(DocumentCommandsTest, SaveOfAStaleRevisionStoresNothing) {
  add_project("p1");
  add_project("arch", "archived");
  auto save = [&](const std::string& id, const std::string& text,
                  std::optional<std::int64_t> expected) {
    SaveDocumentRequest request{id, text, text};
    request.expected_revision = expected;
    return save_document(state(), request);
  };
  // There is no document yet, so the held revision counts as 0 and an expected 1 does not match.
  auto unread = save("p1", "stale", 1);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(), document_changed_error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  // Expecting 0 says that no document exists, which is true here, so this save creates it.
  auto first = save("p1", "A", 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  auto second = save("p1", "A and more", 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  const std::int64_t touched = count("SELECT updated_at FROM projects WHERE id = 'p1'");
  // The held revision is 2. Not only the older 0 and 1 are refused but also 3, since the numbers
  // must be equal.
  for (std::int64_t stale : {0, 1, 3}) {
    SCOPED_TRACE(stale);
    auto refused = save("p1", "B", stale);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "document_changed");
    EXPECT_EQ(refused.error().message_key, "error.documentChanged");
  }
  EXPECT_EQ(text("SELECT normalized_text FROM documents WHERE project_id = 'p1'"), "A and more");
  EXPECT_EQ(count("SELECT revision FROM documents WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(count("SELECT updated_at FROM projects WHERE id = 'p1'"), touched);
  // A project no longer active is said as such whatever the revision.
  auto archived = save("arch", "t", 4);
  ASSERT_FALSE(archived.has_value());
  EXPECT_EQ(field_of(archived.error()), "project");
  // Without a revision the save is not compared and answers none.
  auto unguarded = save("p1", "B over it", std::nullopt);
  ASSERT_TRUE(unguarded.has_value());
  EXPECT_EQ(*unguarded, std::nullopt);
  EXPECT_EQ(text("SELECT normalized_text FROM documents WHERE project_id = 'p1'"), "B over it");
  // The save without a revision still raises the number, from 2 to 3, so another window that holds
  // 2 is refused at its next guarded save.
  EXPECT_EQ(count("SELECT revision FROM documents WHERE project_id = 'p1'"), 3);
  EXPECT_EQ(serialize_saved_document(std::nullopt), "null");
  EXPECT_EQ(serialize_saved_document(3), R"({"revision":3})");
}

TEST_F(DocumentCommandsTest, ProjectIdIsNotCheckedAsIdentifier) {
  // The space and the slash would fail a strict identifier check; the id only has to match an
  // existing project.
  add_project("a b/c");
  EXPECT_TRUE(save_document(state(), {"a b/c", "t", "t"}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE project_id = 'a b/c'"), 1);
}

TEST_F(DocumentCommandsTest, InactiveProjectStoresNothing) {
  add_project("arch", "archived");
  add_project("trash", "trashed");
  for (const char* id : {"arch", "trash"}) {
    auto saved = save_document(state(), {id, "t", "t"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(field_of(saved.error()), "project");
  }
  // The text is stored before the project is checked, so an empty table here shows that the
  // rollback worked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT updated_at FROM projects WHERE id = 'arch'"), 1);
}

TEST_F(DocumentCommandsTest, MissingProjectIsStoreFailure) {
  auto saved = save_document(state(), {"missing", "t", "t"});
  ASSERT_FALSE(saved.has_value());
  // For a missing project the insert itself fails, before the touch could report the field
  // "project". The answer is therefore a store error and not a validation error.
  EXPECT_EQ(saved.error().code, "database_operation_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(DocumentCommandsTest, LengthIsCountedInCharacters) {
  add_project("p1");
  std::string wide;
  // Three bytes for each character make 3,000,000 bytes but exactly 1,000,000 characters, which is
  // the limit and still accepted.
  for (int i = 0; i < 1000000; ++i) wide += "\xE4\xB8\xAD";  // U+4E2D
  EXPECT_TRUE(save_document(state(), {"p1", wide, "n"}).has_value());
  // Only the normalised text is one character too long here, so each text is held to the limit by
  // itself.
  auto too_long = save_document(state(), {"p1", "o", std::string(1000001, 'x')});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(field_of(too_long.error()), "document");
}

TEST_F(DocumentCommandsTest, JobAudioAnswers) {
  add_job("running", "running");
  // Unfinished jobs get audio as well, so that only their status can keep it from being found.
  add_artifact("r1", "running", "audio", 5);
  add_job("cancelled", "cancelled");
  add_artifact("c1", "cancelled", "audio", 5);
  add_job("done", "completed");
  add_artifact("old", "done", "audio", 5);
  add_artifact("new", "done", "audio", 9);
  // The newest artifact of the job, but not audio: at time 20 it must not win over "new" at 9,
  // which in turn beats "old" at 5.
  add_artifact("peaks", "done", "waveform", 20);
  // Completed but without any artifact, so the status alone is not enough either.
  add_job("silent", "completed");

  for (const char* id : {"running", "cancelled", "silent", "unknown"}) {
    SCOPED_TRACE(id);
    auto answer = find_job_audio_artifact(state().database_handle, id);
    // Finding nothing is a successful answer without a value, for an unknown job too.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
  }
  auto newest = find_job_audio_artifact(state().database_handle, "done");
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->id, "new");
  EXPECT_EQ((*newest)->relative_path, "a/new.wav");
  EXPECT_EQ((*newest)->project_id, std::nullopt);
}

}  // namespace
}  // namespace quorlen::ipc
