/*
 * Checks rules that the database schema enforces by itself, using raw SQL in place of the store
 * functions. Most tests share a fixture that opens a fresh store in a temporary directory and adds
 * a few linked rows. The last test instead builds an older store by hand through the SQLite API
 * and lets open_database upgrade it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"
#include "infrastructure/database/migrations.h"
#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

using quorlen::testing::TempDir;

// Rows every case can build on.
constexpr char kFixture[] =
    "INSERT INTO projects VALUES ('p', 'stt_import', 'P', 'active', 'en', 1, 1, NULL);"
    "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled,"
    " created_at, updated_at) VALUES ('s', 'p', 'import', 'en', 'ready', 0, 1, 1);"
    "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text,"
    " edited_text) VALUES ('g0', 's', 0, 0, 10, 'a', 'a'), ('g1', 's', 1, 10, 20, 'b', 'b');"
    "INSERT INTO jobs(id, project_id, label, kind, status, engine_location,"
    " effective_settings_json, created_at, updated_at)"
    " VALUES ('j', 'p', 'J', 'tts_synthesis', 'queued', 'local', '{}', 1, 1);"
    "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at)"
    " VALUES ('azure', 'azure', 'Azure', 1, 1);";

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_ / "quorlen.sqlite3");
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    // Released when SetUp returns, so that each test can take the lock itself.
    auto guard = lock_database(*db_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute_batch(kFixture));
  }

  // Declared before db_ because members are destroyed in reverse order: the database goes first,
  // then the directory that holds its file.
  TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(SchemaTest, ConstraintsAcceptAndRefuse) {
  struct Case {
    const char* name;
    std::string sql;
    bool ok;
  };
  // 200 characters in 600 bytes, which fits a title limit of 200 only if the schema counts
  // characters.
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "\xe4\xb8\xad";
  auto project = [](const std::string& title) {
    return "INSERT INTO projects VALUES ('q', 'tts_document', '" + title +
           "', 'active', 'en', 1, 1, NULL)";
  };
  auto segment = [](const char* values) {
    return std::string(
               "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
               "original_text, edited_text, confidence) VALUES ") +
           values;
  };
  // The text is a run of x and not JSON, yet a length of 2 is accepted, so these cases test length
  // and version alone.
  auto payload = [](size_t length, int version) {
    return "INSERT INTO job_inputs VALUES ('j', " + std::to_string(version) + ", '" +
           std::string(length, 'x') + "', 1)";
  };
  auto voices = [](size_t length) {
    return "INSERT INTO provider_voice_cache VALUES ('azure', '" + std::string(length, 'x') +
           "', 1, 1)";
  };
  // The two segments sit at positions 0 and 1. Raising both in one statement fails because SQLite
  // checks uniqueness row by row: the first row reaches 1 while the second still holds it. Going
  // through negative positions (0 to -1, 1 to -2) is refused as well, which leaves unused high
  // positions as the way to make room.
  const Case cases[] = {
      {"title of 200", project(std::string(200, 'a')), true},
      {"title of 200 multi-byte letters", project(han200), true},
      {"title of 201", project(std::string(201, 'a')), false},
      {"empty title", project(""), false},
      {"unknown project type",
       "INSERT INTO projects VALUES ('q', 'video', 'T', 'active', 'en', 1, 1, NULL)", false},
      {"segment ends before it starts", segment("('n', 's', 5, 10, 9, '', '', NULL)"), false},
      {"confidence above 1", segment("('n', 's', 5, 0, 1, '', '', 1.5)"), false},
      {"confidence below 0", segment("('n', 's', 5, 0, 1, '', '', -0.1)"), false},
      {"negative position", segment("('n', 's', -1, 0, 1, '', '', NULL)"), false},
      {"null confidence", segment("('n', 's', 5, 0, 1, '', '', NULL)"), true},
      {"shift later segments up at once",
       "UPDATE transcript_segments SET position = position + 1 WHERE position >= 0", false},
      {"move segments to negative positions",
       "UPDATE transcript_segments SET position = -1 - position", false},
      {"payload of 1", payload(1, 1), false},
      {"payload of 2", payload(2, 1), true},
      {"payload past 4500000", payload(4'500'001, 1), false},
      {"payload version 2", payload(2, 2), false},
      {"voice list of 1", voices(1), false},
      {"voice list of 2000000", voices(2'000'000), true},
      {"voice list past 2000000", voices(2'000'001), false},
      {"speaker index 11", "INSERT INTO stt_speakers VALUES ('s', 11, 'Speaker', 1, 1, 1)", false},
      {"document of a missing project",
       "INSERT INTO documents VALUES ('d', 'nobody', '', '', 1, 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = lock_database(*db_);
    ASSERT_TRUE(guard);
    // Declared after guard, so it is destroyed first and the rollback happens while the lock is
    // still held.
    auto tx = begin_transaction(**guard);
    ASSERT_TRUE(tx);
    auto result = (*guard)->execute(c.sql);
    // Compares only success or failure, not which constraint refused, so a refused case should
    // break a single rule.
    EXPECT_EQ(result.has_value(), c.ok);
    // tx goes without commit: each case starts from the fixture.
  }
}

TEST_F(SchemaTest, NewSessionsGetLaterColumnDefaults) {
  auto guard = lock_database(*db_);
  ASSERT_TRUE(guard);
  // The fixture's insert names none of these columns, so the values read are the schema's
  // defaults.
  auto stmt = (*guard)->prepare(
      "SELECT elapsed_ms, requested_speaker_count, detected_speaker_count, diarization_state, "
      "engine_id FROM stt_sessions WHERE id = 's'");
  ASSERT_TRUE(stmt);
  // Fails both on an error and on a missing row, since only a result holding true compares equal.
  ASSERT_EQ(stmt->step(), true);
  auto row = stmt->columns<std::int64_t, std::int64_t, std::int64_t, std::string,
                           std::optional<std::string>>();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::int64_t{0}, std::int64_t{1}, std::int64_t{0},
                                  std::string("disabled"), std::optional<std::string>{}));
}

TEST_F(SchemaTest, DeletingAProjectKeepsItsJobs) {
  auto guard = lock_database(*db_);
  ASSERT_TRUE(guard);
  Connection& conn = **guard;
  // The count is 1 although the session and its segments go too: SQLite leaves rows removed by
  // foreign key actions out of it.
  ASSERT_EQ(conn.execute("DELETE FROM projects WHERE id = ?1", "p"), 1);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM stt_sessions"), 0);
  auto project =
      conn.query_one<std::optional<std::string>>("SELECT project_id FROM jobs WHERE id = ?1", "j");
  // Two layers: this line checks that the job row was read, the next that its project_id is now
  // NULL.
  ASSERT_TRUE(project);
  EXPECT_FALSE(project->has_value());
}

TEST(SchemaBackfill, JobsBeforeVersionTwoGetTheirRowidAsQueuePosition) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  {
    // A store that a version-1 build wrote, with two jobs, the first one deleted.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Records version 1 as applied along with its released digest, so that the store looks like
    // one already migrated that far.
    const std::string sql =
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, "
        "applied_at INTEGER NOT NULL);" +
        std::string(MIGRATIONS[0].script) + "INSERT INTO schema_migrations VALUES (1, '" +
        std::string(testing::kReleasedMigrationDigests[0]) +
        "', 1);"
        "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json,"
        " created_at, updated_at) VALUES"
        " ('a', 'A', 'export', 'queued', 'local', '{}', 1, 11),"
        " ('b', 'B', 'export', 'queued', 'local', '{}', 2, 22);"
        "DELETE FROM jobs WHERE id = 'a';";
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    // Closed before rc is asserted, so a failing script does not leak the handle and open_database
    // later finds the file released.
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  auto db = open_database(path);
  ASSERT_TRUE(db);
  auto guard = lock_database(*db);
  ASSERT_TRUE(guard);
  auto stmt = (*guard)->prepare("SELECT job_id, position, updated_at FROM job_queue_order");
  ASSERT_TRUE(stmt);
  auto rows = stmt->collect(
      [](Statement& s) { return s.columns<std::string, std::int64_t, std::int64_t>(); });
  ASSERT_TRUE(rows);
  // Job b was inserted second and has rowid 2. Expecting 2 shows that positions are not renumbered
  // from 1 after the deletion of a; 22 is the updated_at of the job itself.
  EXPECT_EQ(*rows,
            (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"b", 2, 22}}));
}

}  // namespace
}  // namespace quorlen::database
