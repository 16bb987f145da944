/*
 * These tests drive store opening, migration, inspection, locking, closing, transactions and
 * statements against real SQLite files, one temporary folder per store. Most of them lay out a
 * file with raw SQL over a separate connection, run the store code on it, then read the result
 * through the store or again from outside. That outside view shows what is really on disk after a
 * refusal, a rollback or a close. The helpers that read through a Database take its guard for the
 * length of the call, so a test calls them before it takes a guard of its own.
 */
#include "infrastructure/database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/migrations.h"
#include "infrastructure/database/store_test_fixture.h"

namespace quorlen::database {
namespace {

using quorlen::testing::TempDir;

// Runs SQL on the file through a connection of its own, outside the store.
void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion in a helper leaves only the helper, so the calling test carries on after a
  // failed setup and may report further failures.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // SQLite allocated the message, so it is copied before it is freed. The connection is also
  // closed before rc is asserted, because an early return would leave a handle and perhaps a lock
  // on the file.
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Reads column 0 of the first row over a separate connection. It answers -1 when the SQL does not
// prepare or yields no row, so a test that expects a count of 0 still fails if the query itself
// broke.
std::int64_t raw_query_i64(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// Marks versions as applied the way a released build recorded them.
std::string record_sql(std::int64_t version, std::int64_t applied_at = 1) {
  // Versions count from 1 and the digests from 0: version 1 reads entry 0, version 6 entry 5. The
  // version passed must therefore be at least 1 and have a digest in the list.
  const std::string checksum(testing::kReleasedMigrationDigests[version - 1]);
  return "INSERT INTO schema_migrations VALUES (" + std::to_string(version) + ", '" + checksum +
         "', " + std::to_string(applied_at) + ");";
}

// The rows that tests insert name no columns, so they depend on this order: version, checksum,
// applied_at. It is created first, since the migration scripts are run here without the code that
// records them.
constexpr char kCreateMigrations[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT "
    "NULL, applied_at INTEGER NOT NULL);";

// Opens a store that the test needs to be good. It throws instead of asserting because a gtest
// ASSERT cannot be used in a function that returns a value; the exception ends the test as failed,
// with the error code in its text.
Database open_ok(const std::filesystem::path& path) {
  auto db = open_database(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().code);
  return std::move(*db);
}

// Collects column 0 of every row as text. A NULL or a number in that column fails the whole
// collect, which is reported here and answered as an empty list. The statement is declared after
// the guard, so it is finalised while the lock is still held.
std::vector<std::string> strings(Database& db, std::string_view sql) {
  auto guard = lock_database(db);
  EXPECT_TRUE(guard);
  auto stmt = (*guard)->prepare(sql);
  EXPECT_TRUE(stmt);
  auto rows = stmt->collect([](Statement& s) { return s.column<std::string>(0); });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// The defaulted comparison covers all three fields, so comparing two lists also notices a changed
// checksum or time, not just a missing version.
struct MigrationRow {
  std::int64_t version;
  std::string checksum;
  std::int64_t applied_at;
  bool operator==(const MigrationRow&) const = default;
};

// Reads the whole migration record in version order, so that with no gaps the entry at index i is
// version i + 1. The tests index the result on that basis.
std::vector<MigrationRow> migration_rows(Database& db) {
  auto guard = lock_database(db);
  EXPECT_TRUE(guard);
  auto stmt = (*guard)->prepare(
      "SELECT version, checksum, applied_at FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(stmt);
  // The return type is spelled out because the two returns have different types, an error and a
  // row, and the compiler could not deduce one from them. collect also takes its element type from
  // it.
  auto rows = stmt->collect([](Statement& s) -> Result<MigrationRow> {
    auto row = s.columns<std::int64_t, std::string, std::int64_t>();
    if (!row) return fail(row.error());
    auto [v, c, a] = *row;
    return MigrationRow{v, c, a};
  });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<MigrationRow>{};
}

std::vector<std::int64_t> versions(Database& db) {
  std::vector<std::int64_t> out;
  for (auto& row : migration_rows(db)) out.push_back(row.version);
  return out;
}

// Compares complete lists, so an unexpected table, index or column fails as surely as a missing
// one. A new migration that changes the schema has to be reflected here.
TEST(OpenDatabase, FreshStoreGetsEveryTableIndexAndMigration) {
  TempDir dir;
  auto db = open_ok(dir / "quorlen.sqlite3");

  // The query sorts by name, so this list must stay in that same order; an entry in the wrong
  // place fails even when every table exists.
  const std::vector<std::string> tables = {"app_settings",        "documents",
                                           "engine_profiles",     "exports",
                                           "hidden_jobs",         "history_events",
                                           "job_artifacts",       "job_inputs",
                                           "job_queue_order",     "jobs",
                                           "media_assets",        "projects",
                                           "pronunciations",      "provider_voice_cache",
                                           "schema_migrations",   "stt_bookmarks",
                                           "stt_session_notes",   "stt_sessions",
                                           "stt_speakers",        "transcript_revisions",
                                           "transcript_segments", "tts_blocks",
                                           "voice_snapshots"};
  EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            tables);
  const std::vector<std::string> indexes = {"idx_history_created",
                                            "idx_job_queue_order_position",
                                            "idx_jobs_status_updated",
                                            "idx_projects_status_updated",
                                            "idx_provider_voice_cache_expiry",
                                            "idx_segments_session_position",
                                            "idx_segments_session_time",
                                            "idx_stt_bookmarks_session_position",
                                            "idx_stt_sessions_project_updated"};
  // SQLite makes the sqlite_autoindex entries itself to back primary keys and unique constraints.
  // They are left out so that only indexes created by name are compared.
  EXPECT_EQ(strings(db,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                    "'sqlite_autoindex%' ORDER BY name"),
            indexes);

  // Columns added by later versions come last, in the order they were added.
  EXPECT_EQ(strings(db, "SELECT name FROM pragma_table_info('stt_sessions') ORDER BY cid"),
            (std::vector<std::string>{"id",
                                      "project_id",
                                      "source_kind",
                                      "locale",
                                      "state",
                                      "recovery_manifest_path",
                                      "raw_recording_enabled",
                                      "created_at",
                                      "updated_at",
                                      "engine_id",
                                      "input_device_id",
                                      "elapsed_ms",
                                      "started_at",
                                      "ended_at",
                                      "last_error_code",
                                      "media_asset_id",
                                      "requested_speaker_count",
                                      "detected_speaker_count",
                                      "diarization_state",
                                      "diarization_error_code"}));
  EXPECT_EQ(
      strings(db, "SELECT name FROM pragma_table_info('engine_profiles') ORDER BY cid"),
      (std::vector<std::string>{"id", "engine_id", "label", "region", "credential_reference",
                                "enabled", "last_tested_at", "created_at", "updated_at", "endpoint",
                                "routing_project", "routing_organization", "acknowledged_at"}));

  auto rows = migration_rows(db);
  // Fatal, because the loop below uses each row's index to look up a released digest.
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].checksum, testing::kReleasedMigrationDigests[i]);
    // A lower bound is enough to show that the time came from the migration run: rows seeded by
    // record_sql carry 1 unless a test gives another small number.
    EXPECT_GT(rows[i].applied_at, 1'600'000'000'000);
  }
  auto guard = lock_database(db);
  ASSERT_TRUE(guard);
  // COALESCE turns the NULL that MAX gives for an empty table into 0. query_one would refuse a
  // NULL for a plain integer, and the failure would then look like a read error.
  auto stmt = (*guard)->prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->query_one<std::int64_t>(), 6);
}

// A second open must find every version recorded and leave the record alone. The rows are compared
// with their times, so a migration that was run again or merely restamped would show.
TEST(OpenDatabase, ReopeningChangesNothing) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  std::vector<MigrationRow> first;
  {
    // The inner scope closes the first connection, so the second open starts from the files alone.
    auto db = open_ok(path);
    first = migration_rows(db);
  }
  auto db = open_ok(path);
  EXPECT_EQ(migration_rows(db), first);
}

// The journal mode is kept in the file, but foreign keys, the busy time-out and the synchronous
// level belong to a connection. They must therefore be read through the store's own guard; a
// separate connection would show its own defaults.
TEST(OpenDatabase, UsesWriteAheadLogAndForeignKeys) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  auto db = open_ok(path);
  EXPECT_EQ(strings(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto guard = lock_database(db);
  ASSERT_TRUE(guard);
  auto fk = (*guard)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->query_one<std::int64_t>(), 1);
  auto timeout = (*guard)->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->query_one<std::int64_t>(), 5000);
  auto sync = (*guard)->prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->query_one<std::int64_t>(), 1);  // NORMAL
  // A document without its project is refused once foreign keys are on.
  auto orphan = (*guard)->execute(
      "INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) "
      "VALUES ('d', 'missing', '', '', 1)");
  EXPECT_FALSE(orphan);
  // The log exists only while a connection uses the store, so this is checked with db still open.
  EXPECT_TRUE(std::filesystem::exists(dir / "quorlen.sqlite3-wal"));
}

// Version 3 is recorded with a digest that cannot match its script. The open must stop there, and
// the error is marked as not retryable, since trying again would meet the same record.
TEST(OpenDatabase, TamperedScriptStopsBeforeLaterVersions) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  raw_exec(path, kCreateMigrations);
  raw_exec(path, std::string(MIGRATIONS[0].script) + std::string(MIGRATIONS[1].script) +
                     record_sql(1) + record_sql(2) + "INSERT INTO schema_migrations VALUES (3, '" +
                     std::string(64, 'a') + "', 1);");
  auto db = open_database(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), make_error("migration_checksum_mismatch", "error.generic", false));

  // Versions 4 to 6 never ran: their table is missing and they have no row.
  EXPECT_EQ(raw_query_i64(path,
                          "SELECT count(*) FROM sqlite_master WHERE name = "
                          "'provider_voice_cache'"),
            0);
  // The three seeded rows are still the only ones. With versions 4 to 6 applied the count would be
  // 6.
  EXPECT_EQ(raw_query_i64(path, "SELECT count(*) FROM schema_migrations"), 3);
}

// Seeds versions 1 and 2 with times of their own, plus a version 7 that this build has no script
// for. Opening must add 3 to 6 and touch none of the seeded rows, which makes seven in all.
TEST(OpenDatabase, AppliesOnlyMissingVersionsAndKeepsUnknownOnes) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  raw_exec(path, kCreateMigrations);
  raw_exec(path, std::string(MIGRATIONS[0].script) + std::string(MIGRATIONS[1].script) +
                     record_sql(1, 11) + record_sql(2, 22) +
                     "INSERT INTO schema_migrations VALUES (7, 'later build', 77);");
  auto db = open_ok(path);
  auto rows = migration_rows(db);
  ASSERT_EQ(rows.size(), 7u);
  // The distinct times 11 and 22 prove that the seeded rows were kept rather than replaced by
  // fresh ones.
  EXPECT_EQ(rows[0].applied_at, 11);
  EXPECT_EQ(rows[1].applied_at, 22);
  // Indexes 2 to 5 are versions 3 to 6, the ones this open had to apply.
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(rows[i].version, i + 1);
    EXPECT_GT(rows[i].applied_at, 1'600'000'000'000);
  }
  // The whole row is compared: its checksum text is no digest at all, so an unknown version is
  // kept without being checked.
  EXPECT_EQ(rows[6], (MigrationRow{7, "later build", 77}));
}

// The script fails at its second column, after the first was already added. Only a rollback that
// covers schema changes as well as rows can clear the first one.
TEST(OpenDatabase, ScriptFailingHalfwayLeavesNoTraceOfItsVersion) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  raw_exec(path, kCreateMigrations);
  // Version 3 adds engine_id, then input_device_id, which a hand edit already added.
  raw_exec(path, std::string(MIGRATIONS[0].script) + std::string(MIGRATIONS[1].script) +
                     record_sql(1) + record_sql(2) +
                     "ALTER TABLE stt_sessions ADD COLUMN input_device_id TEXT;");
  auto db = open_database(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), database_error());

  // Reopen with the hand edit undone: version 3 applies cleanly, so nothing of
  // the failed attempt (engine_id) was left behind.
  raw_exec(path, "ALTER TABLE stt_sessions DROP COLUMN input_device_id;");
  auto again = open_ok(path);
  EXPECT_EQ(versions(again), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// The missing versions run as one unit. Version 3 succeeds here, yet the failure of version 4 must
// undo both its columns and its row, so the store is never left between two releases.
TEST(OpenDatabase, AFailingLaterVersionTakesTheEarlierMissingOnesWithIt) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  raw_exec(path, kCreateMigrations);
  // Version 3 applies cleanly; version 4 adds endpoint, which a hand edit already added.
  raw_exec(path, std::string(MIGRATIONS[0].script) + std::string(MIGRATIONS[1].script) +
                     record_sql(1) + record_sql(2) +
                     "ALTER TABLE engine_profiles ADD COLUMN endpoint TEXT;");
  auto db = open_database(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), database_error());
  // Only the two seeded rows remain: version 3 was not recorded even though its script ran
  // through.
  EXPECT_EQ(raw_query_i64(path, "SELECT count(*) FROM schema_migrations"), 2);
  EXPECT_EQ(raw_query_i64(path,
                          "SELECT count(*) FROM pragma_table_info('stt_sessions') "
                          "WHERE name = 'engine_id'"),
            0);

  // With the obstacle gone the same file must migrate fully, which it could not if any column from
  // the failed attempt had stayed.
  raw_exec(path, "ALTER TABLE engine_profiles DROP COLUMN endpoint;");
  auto again = open_ok(path);
  EXPECT_EQ(versions(again), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// The row for version 2 holds a checksum that does not match, so the first open fails after SQLite
// already has the file open. Once that row is deleted, version 2 counts as missing and is applied
// with the rest.
TEST(OpenDatabase, FailedOpenClosesTheConnection) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  raw_exec(path, kCreateMigrations);
  raw_exec(path, std::string(MIGRATIONS[0].script) + record_sql(1) +
                     "INSERT INTO schema_migrations VALUES (2, 'x', 1);");
  ASSERT_FALSE(open_database(path));
  // No lock or open handle is left: another connection can take the write lock.
  raw_exec(path, "BEGIN EXCLUSIVE; DELETE FROM schema_migrations WHERE version = 2; COMMIT;");
  auto db = open_ok(path);
  EXPECT_EQ(versions(db).size(), 6u);
}

// The parent of the first path is a regular file, so nothing can be opened or created beneath it,
// and the failure is the generic one.
TEST(OpenDatabase, UnopenablePathFails) {
  TempDir dir;
  quorlen::testing::write_text(dir / "file", "x");
  auto db = open_database(dir / "file" / "quorlen.sqlite3");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), database_error());
  // The explicit length keeps the NUL inside the name. Passed on as a C string it would end there
  // and name a different file, "a", so such a path has to be refused.
  EXPECT_FALSE(open_database(std::string("a\0b", 3)));
}

// Answers "-" for a file that is not there, so a comparison before and after tells a missing log
// from an empty one and notices when one is created or removed.
std::string file_bytes(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? quorlen::testing::read_text(path) : std::string("-");
}

// The application_id in the header of the file itself, as another program reads it.
std::int32_t application_id_in_file(const std::filesystem::path& path) {
  const std::string bytes = quorlen::testing::read_text(path);
  // The id occupies bytes 68 to 71 of the file, so anything shorter than 72 bytes has none and
  // answers -1.
  if (bytes.size() < 72) return -1;
  std::uint32_t value = 0;
  // Most significant byte first: the bytes 51 52 4C 4E build up as 0x51, 0x5152, 0x51524C,
  // 0x51524C4E. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
  // over the bits already gathered.
  for (int i = 68; i < 72; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::int32_t>(value);
}

// Copies the store file and its log as a connection holding a commit still
// only in the log leaves them when its program is killed.
void copy_killed_mid_log(const std::filesystem::path& from, const std::string& sql,
                         const std::filesystem::path& to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
  const std::string all = "PRAGMA journal_mode = WAL;" + sql;
  const int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr);
  // Both files are copied while the connection is open, because closing the last connection folds
  // the log into the store and deletes it. The log's shared-memory file is not copied; SQLite can
  // rebuild it from the log.
  std::filesystem::copy_file(from, to);
  std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal");
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
}

// The files of an earlier release whose first checkpoint was cut (a kill or a
// power loss as it ran): the store file holds the first pages of the whole
// store, and the log, whole until a checkpoint ends, holds every page.
void copy_cut_first_checkpoint(const std::filesystem::path& from, const std::string& sql,
                               const std::filesystem::path& to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
  // Turning automatic checkpoints off keeps every page of the SQL in the log until the explicit
  // checkpoint below, however much the SQL writes.
  const std::string all = "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + sql;
  int rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr);
  // The log is taken before the checkpoint and the store file after it, which together give the
  // state in the middle of one: a log that is still whole and pages already on their way into the
  // store.
  std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal");
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(FULL)", nullptr, nullptr, nullptr);
  }
  const std::string whole = quorlen::testing::read_text(from);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
  const std::size_t page = 4096;
  ASSERT_GT(whole.size(), 8 * page);
  // Keeps the first half of the pages, rounded down to a whole page. For 23 pages, 94208 / 4096 /
  // 2 gives 11, so 45056 bytes are written. The size check above guarantees that several pages are
  // kept and several are lost.
  quorlen::testing::write_text(to, whole.substr(0, whole.size() / page / 2 * page));
  // The store file alone is not whole: its schema names pages only the log holds.
  sqlite3* alone = nullptr;
  // With immutable set, SQLite reads the file by itself and ignores the log beside it. A plain
  // open would pick up the log and find the store whole.
  const std::string uri = "file:" + to.string() + "?immutable=1";
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &alone, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  const int checked = sqlite3_exec(alone,
                                   "SELECT count(*) FROM schema_migrations; PRAGMA "
                                   "integrity_check",
                                   nullptr, nullptr, nullptr);
  sqlite3_close(alone);
  // Guards the fixture itself: if the cut file read well without its log, the case would not show
  // that inspection reads the log too.
  ASSERT_NE(checked, SQLITE_OK);
}

TEST(OpenDatabase, ANewStoreNamesItselfInItsFirstBytes) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  auto db = open_ok(path);
  // Read while the migrations' commit is still in the log: the stamp is in the file itself.
  ASSERT_TRUE(std::filesystem::exists(dir / "quorlen.sqlite3-wal"));
  EXPECT_EQ(application_id_in_file(path), kStoreApplicationId);
  EXPECT_EQ(inspect_store(path).kind, StoreKind::kOurs);
}

TEST(OpenDatabase, AnEarlierReleasesStoreIsTakenAndStamped) {
  // Builds what an earlier release left behind: every script with its released digest and no
  // application_id. The project row added at the end shows later that the user's data survived the
  // takeover.
  std::string earlier = kCreateMigrations;
  for (const Migration& migration : MIGRATIONS) {
    earlier += std::string(migration.script) + record_sql(migration.version);
  }
  earlier +=
      "INSERT INTO projects VALUES ('p1', 'tts_document', 'Kept', 'active', 'en-US', 1, 1, "
      "NULL);";
  // The same content in three places: all in the store file, all in the log, or split between a
  // cut store file and a whole log. Inspection must reach the same answer for each.
  enum class Left { kFolded, kAllInLog, kCutCheckpoint };
  struct Case {
    const char* name;
    Left left;
  };
  const Case cases[] = {
      {"folded into the store", Left::kFolded},
      // A first start killed before the log was folded into the store.
      {"all in its log", Left::kAllInLog},
      {"its first checkpoint cut", Left::kCutCheckpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "quorlen.sqlite3";
    if (c.left == Left::kAllInLog) {
      copy_killed_mid_log(dir / "running.sqlite3", earlier, path);
    } else if (c.left == Left::kCutCheckpoint) {
      copy_cut_first_checkpoint(dir / "running.sqlite3", earlier, path);
    } else {
      raw_exec(path, earlier);
    }
    // Removed before the folder is listed, so that only the store's own files are compared. In the
    // folded case the file never existed, and remove then does nothing.
    std::filesystem::remove(dir / "running.sqlite3");
    const auto before = quorlen::testing::names_in(dir.path());
    const std::string store = file_bytes(path);
    const std::string log = file_bytes(dir / "quorlen.sqlite3-wal");
    const StoreInspection inspected = inspect_store(path);
    EXPECT_EQ(inspected.kind, StoreKind::kEarlier);
    EXPECT_EQ(inspected.refusal, "");
    // Read as SQLite reads it, and nothing written or made.
    EXPECT_EQ(quorlen::testing::names_in(dir.path()), before);
    EXPECT_EQ(file_bytes(path), store);
    EXPECT_EQ(file_bytes(dir / "quorlen.sqlite3-wal"), log);
    {
      // This scope ends before the id is read from the file. Closing the connection folds the log
      // in, so the stamp written with the migrations reaches the store file itself.
      auto db = open_ok(path);
      EXPECT_EQ(strings(db, "SELECT title FROM projects"), std::vector<std::string>{"Kept"});
      auto guard = lock_database(db);
      ASSERT_TRUE(guard);
      EXPECT_EQ((*guard)->query_one<std::int64_t>("PRAGMA application_id"), kStoreApplicationId);
    }
    EXPECT_EQ(application_id_in_file(path), kStoreApplicationId);
    EXPECT_EQ(inspect_store(path).kind, StoreKind::kOurs);
  }
}

// Before any write the file must be known as ours; another program's is left
// byte for byte as it was, with no file made beside it.
TEST(OpenDatabase, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  // One database that must not be taken for ours, made by running sql on a new file.
  struct Case {
    const char* name;
    std::string sql;
    bool in_use = false;  // its program runs: a commit is still in its log
  };
  // Several cases come close to an earlier release's store and differ in one point: no row for the
  // first migration, a different digest, or a user_version that is not zero. Tables with the right
  // names are not enough, and a database with no table is still foreign once it names an owner.
  const Case cases[] = {
      {"a table of its own", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');"},
      {"its own application_id", "PRAGMA application_id = 42; CREATE TABLE t (v);"},
      {"an empty one with its own application_id", "PRAGMA application_id = 42;"},
      {"a user_version", "PRAGMA user_version = 3; CREATE TABLE t (v);"},
      {"another tool's schema_migrations",
       "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY); INSERT INTO "
       "schema_migrations VALUES ('20240101');"},
      {"our tables without our record", kCreateMigrations + std::string(MIGRATIONS[0].script)},
      {"our tables, our record and a user_version", kCreateMigrations +
                                                        std::string(MIGRATIONS[0].script) +
                                                        record_sql(1) + "PRAGMA user_version = 1;"},
      {"our tables with the first migration under another digest",
       kCreateMigrations + std::string(MIGRATIONS[0].script) +
           "INSERT INTO schema_migrations VALUES (1, '" + std::string(64, '0') + "', 1);"},
      {"in use, all in its log", "CREATE TABLE notes (body TEXT);", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "quorlen.sqlite3";
    if (c.in_use) {
      copy_killed_mid_log(dir / "running.sqlite3", c.sql, path);
      std::filesystem::remove(dir / "running.sqlite3");
    } else {
      raw_exec(path, c.sql);
    }
    const auto before = quorlen::testing::names_in(dir.path());
    const std::string store = file_bytes(path);
    // Mostly "-", as only the case in use has a log; a log created by the refusal would then
    // change the value.
    const std::string log = file_bytes(dir / "quorlen.sqlite3-wal");

    const StoreInspection inspected = inspect_store(path);
    EXPECT_EQ(inspected.kind, StoreKind::kForeign);
    EXPECT_NE(inspected.refusal.find(path.string() + " is another program's database"),
              std::string::npos)
        << inspected.refusal;
    auto db = open_database(path);
    EXPECT_FALSE(db);
    if (!db) {
      EXPECT_EQ(db.error(), database_error());
    }
    db = fail(database_error());  // closes a connection the fault let open

    EXPECT_EQ(file_bytes(path), store);
    EXPECT_EQ(file_bytes(dir / "quorlen.sqlite3-wal"), log);
    // Also catches a journal, log or shared-memory file that SQLite might have made beside the
    // database.
    EXPECT_EQ(quorlen::testing::names_in(dir.path()), before);
  }
}

// Nothing but a regular file is read as a store: a FIFO would hold the start
// on its first read.
TEST(OpenDatabase, AStoreThatIsNotARegularFileIsRefusedUnread) {
  // Tries the FIFO directly and through a link, since inspection follows a link to the file it
  // leads to.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
    TempDir dir;
    const auto path = dir / "quorlen.sqlite3";
    const auto fifo = linked ? dir / "elsewhere" : path;
    // The owner may read and write it, so the refusal can only come from the kind of file, not
    // from its permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (linked) std::filesystem::create_symlink(fifo, path);
    const auto before = quorlen::testing::names_in(dir.path());

    const StoreInspection inspected = inspect_store(path);
    // The words must name the path that was asked for, also when that is the link and the FIFO
    // lies elsewhere.
    ASSERT_NE(inspected.refusal.find(path.string()), std::string::npos) << inspected.refusal;
    EXPECT_NE(inspected.refusal.find("is not a regular file"), std::string::npos)
        << inspected.refusal;
    EXPECT_FALSE(open_database(path));
    EXPECT_EQ(quorlen::testing::names_in(dir.path()), before);
  }
}

// A store another program holds locked cannot be known: the start says so
// rather than guess, and waits no more than a store operation does.
TEST(OpenDatabase, AStoreAnotherProgramHoldsLockedIsSaidToBeInUse) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  { auto db = open_ok(path); }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // Exclusive locking: the log's index in the holder's memory, no "-shm".
  ASSERT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (v); "
                         "COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(std::filesystem::exists(dir / "quorlen.sqlite3-wal"));
  const StoreInspection inspected = inspect_store(path);
  // Closed before the checks, so the lock is gone by the last inspection. That one must find
  // nothing against the store, which shows that the refusal came from the lock alone.
  sqlite3_close(holder);
  EXPECT_NE(inspected.refusal.find(path.string() + " is in use by another program"),
            std::string::npos)
      << inspected.refusal;
  EXPECT_EQ(inspect_store(path).refusal, "");
}

// SQLite's own answer for a store that cannot grow: max_page_count stands in
// for a disk without room.
TEST(StoreErrors, AStoreThatCannotGrowIsStorageFullAndKeepsWhatItHeld) {
  TempDir dir;
  auto db = open_database(dir / "quorlen.sqlite3");
  ASSERT_TRUE(db);
  auto guard = lock_database(*db);
  ASSERT_TRUE(guard);
  Connection& connection = **guard;
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(b BLOB); INSERT INTO t VALUES (x'01');"));
  auto pages = connection.query_one<std::int64_t>("PRAGMA page_count");
  ASSERT_TRUE(pages);
  // Caps the file at its present size, so a write that needs one more page gets SQLITE_FULL from
  // SQLite itself.
  ASSERT_TRUE(connection.execute_batch("PRAGMA max_page_count = " + std::to_string(*pages)));
  {
    // The scope ends without a commit, so the transaction's destructor has to clean up after the
    // failed insert before the count below.
    auto tx = Transaction::begin(connection);
    ASSERT_TRUE(tx);
    // One million bytes cannot fit in the free space of the existing pages, so the file would have
    // to grow.
    auto grown = connection.execute("INSERT INTO t VALUES (randomblob(1000000))");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), storage_full_error(StoragePlace::kDataFolder));
  }
  // The one row from before is still there. value_or(-1) turns a failed read into a mismatch
  // instead of reading a value that does not exist.
  EXPECT_EQ(connection.query_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 1);
  // With the cap lifted the same insert works, so running out of room does not spoil the
  // connection for later use.
  ASSERT_TRUE(connection.execute_batch("PRAGMA max_page_count = 1073741823"));
  EXPECT_TRUE(connection.execute("INSERT INTO t VALUES (randomblob(1000000))"));
}

// The storage seam fails writing steps and commits, never reads.
TEST(StoreErrors, AWriteTheSeamFailsIsStorageFullAndIsRolledBack) {
  TempDir dir;
  auto db = open_database(dir / "quorlen.sqlite3");
  ASSERT_TRUE(db);
  auto guard = lock_database(*db);
  ASSERT_TRUE(guard);
  Connection& connection = **guard;
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t(v INTEGER)"));
  // Answers an errno for the calls that should fail and 0 for those that should go ahead; only
  // writing steps in the store are failed.
  const auto no_room = [](StorageCall call, const std::filesystem::path&) {
    return call == StorageCall::kStoreStep ? ENOSPC : 0;
  };
  for (const bool at_commit : {false, true}) {
    SCOPED_TRACE(at_commit ? "commit" : "insert");
    {
      auto tx = Transaction::begin(connection);
      ASSERT_TRUE(tx);
      // Started late, so the BEGIN is not affected. It is declared after tx and therefore goes
      // first: in the insert case the fault has ended by the time the transaction's destructor
      // rolls back.
      std::optional<ScopedStorageFault> full;
      if (!at_commit) full.emplace(no_room);
      Result<void> done;
      if (auto inserted = connection.execute("INSERT INTO t VALUES (1)"); !inserted) {
        done = fail(inserted.error());
      }
      if (at_commit) {
        ASSERT_TRUE(done);
        full.emplace(no_room);
        // Here the fault is still in force while commit undoes its work, so the rollback has to
        // succeed although writing steps fail.
        done = tx->commit();
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), storage_full_error(StoragePlace::kDataFolder));
      // Reads still run.
      EXPECT_TRUE(connection.query_one<std::int64_t>("SELECT count(*) FROM t"));
    }
    // Both rounds must end alike, with no open transaction and no row, whether the insert or the
    // commit was the step that failed.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(connection.query_one<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 0);
  }
  EXPECT_TRUE(connection.execute("INSERT INTO t VALUES (1)"));
}

// The guard is destroyed while the exception unwinds the stack, and that marks the lock as
// poisoned. What the holder left half done is unknown, so nobody gets the connection again.
TEST(LockDatabase, HolderThatThrowsPoisonsTheLockForGood) {
  TempDir dir;
  auto db = open_ok(dir / "quorlen.sqlite3");
  try {
    auto guard = lock_database(db);
    ASSERT_TRUE(guard);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Asked twice, because a refused attempt must not clear the mark and let the next caller in.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_database(db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), make_error("database_lock_failed", "error.generic", true));
  }
}

// The counterpart of the poisoned lock: a guard that goes at the normal end of its scope leaves
// the lock free for the next holder.
TEST(LockDatabase, OrdinaryReleaseKeepsTheLockHealthy) {
  TempDir dir;
  auto db = open_ok(dir / "quorlen.sqlite3");
  { auto guard = lock_database(db); }
  EXPECT_TRUE(lock_database(db));
}

// The rows are committed while a log exists, then read back from outside once the log is gone, so
// they must have reached the store file.
TEST(CloseDatabase, FoldsTheLogIntoTheStoreAndRefusesLaterUse) {
  TempDir dir;
  const auto path = dir / "quorlen.sqlite3";
  auto db = open_ok(path);
  {
    auto guard = lock_database(db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE((*guard)->execute("INSERT INTO t VALUES (1), (2), (3)"));
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "quorlen.sqlite3-wal"));

  // The guard above has to be gone by now, as closing waits for the holder before it.
  close_database(db);
  EXPECT_FALSE(std::filesystem::exists(dir / "quorlen.sqlite3-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "quorlen.sqlite3-shm"));
  EXPECT_EQ(raw_query_i64(path, "SELECT COUNT(*) FROM t"), 3);

  // The lock itself still works after a close; it is the statements on the connection that are
  // refused. Code that takes the guard must therefore still check each result.
  auto guard = lock_database(db);
  ASSERT_TRUE(guard);
  auto inserted = (*guard)->execute("INSERT INTO t VALUES (4)");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), database_error());
  EXPECT_FALSE((*guard)->execute_batch("SELECT 1"));
  EXPECT_FALSE((*guard)->in_transaction());
  EXPECT_FALSE(begin_transaction(**guard));
}

// Leaves one key by commit, drops one by leaving the scope, and writes one after SQLite's own
// transaction has ended. The final list of keys shows all three outcomes at once.
TEST(Transaction, CommitKeepsAndScopeEndRollsBack) {
  TempDir dir;
  auto db = open_ok(dir / "quorlen.sqlite3");
  auto guard = lock_database(db);
  ASSERT_TRUE(guard);
  Connection& conn = **guard;
  constexpr char kInsert[] =
      "INSERT INTO app_settings(key, value_json, updated_at) VALUES (?1, ?2, ?3)";
  {
    auto tx = begin_transaction(conn);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn.in_transaction());
    // execute answers the number of rows changed, so comparing with 1 rejects both an error and an
    // insert that changed nothing.
    ASSERT_EQ(conn.execute(kInsert, "kept", "{}", 1), 1);
    ASSERT_TRUE(tx->commit());
    // Checked inside the scope, so it is the commit that ended the transaction and not the
    // destructor.
    EXPECT_FALSE(conn.in_transaction());
  }
  {
    auto tx = begin_transaction(conn);
    ASSERT_TRUE(tx);
    ASSERT_EQ(conn.execute(kInsert, "dropped", "{}", 1), 1);
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    // A transaction that SQLite already ended must not send a stray ROLLBACK.
    auto tx = begin_transaction(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
    // With the transaction already rolled back, this insert commits on its own. The destructor of
    // tx then finds no open transaction and must leave the row alone.
    ASSERT_EQ(conn.execute(kInsert, "autocommitted", "{}", 1), 1);
  }
  auto stmt = conn.prepare(
      "SELECT group_concat(key, ',') FROM (SELECT key FROM app_settings ORDER BY key)");
  ASSERT_TRUE(stmt);
  // The inner query sorts the keys, which makes the joined text predictable. "dropped" is absent
  // because its scope ended without a commit.
  EXPECT_EQ(stmt->query_one<std::string>(), "autocommitted,kept");
}

// A deferred foreign key is checked only at COMMIT, so the insert succeeds and the commit fails.
// SQLite keeps the transaction open after such a failure, and commit has to roll it back itself.
TEST(Transaction, FailedCommitRollsBack) {
  TempDir dir;
  auto db = open_ok(dir / "quorlen.sqlite3");
  auto guard = lock_database(db);
  ASSERT_TRUE(guard);
  Connection& conn = **guard;
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE parent(id TEXT PRIMARY KEY); CREATE TABLE child(p TEXT REFERENCES "
      "parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = begin_transaction(conn);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn.execute("INSERT INTO child(p) VALUES (?1)", "nobody"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), database_error());
  // tx is still in scope here, so the rollback was done by commit and not by the destructor.
  EXPECT_FALSE(conn.in_transaction());
  auto count = conn.prepare("SELECT count(*) FROM child");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->query_one<std::int64_t>(), 0);
}

// Gives each test a migrated store with the guard already held and a table t with one row, a
// column for each storage type. The members go in reverse order, so the guard ends before the
// database, and the database closes before its folder is removed.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_ / "quorlen.sqlite3");
    ASSERT_TRUE(db);
    // Database has no default constructor, hence the optional that is filled once the open has
    // succeeded.
    db_.emplace(std::move(*db));
    auto guard = lock_database(*db_);
    ASSERT_TRUE(guard);
    guard_.emplace(std::move(*guard));
    ASSERT_TRUE(
        conn().execute_batch("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER);"
                             "INSERT INTO t VALUES (300, 2.5, 'text', x'0102', NULL);"));
  }
  // Statements are locals of the test body, so they are finalised before the guard is released
  // here, as a Statement requires.
  void TearDown() override { guard_.reset(); }
  // Valid only between SetUp and TearDown. When an assertion in SetUp fails, gtest skips the test
  // body, so a body never gets here without a guard.
  Connection& conn() { return **guard_; }

  TempDir dir_;
  std::optional<Database> db_;
  std::optional<DatabaseGuard> guard_;
};

TEST_F(StatementTest, ReadsColumnsStrictlyByType) {
  auto stmt = conn().prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(stmt);
  // Compared with true on purpose: a Result tested by itself only tells that the step did not
  // fail, and would also pass when there was no row.
  ASSERT_EQ(stmt->step(), true);
  auto row = stmt->columns<std::int64_t, double, std::string, std::vector<std::uint8_t>,
                           std::optional<std::int64_t>>();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::int64_t{300}, 2.5, std::string("text"),
                                  std::vector<std::uint8_t>{1, 2}, std::optional<std::int64_t>{}));
  EXPECT_EQ(stmt->column<double>(0), 300.0);  // INTEGER reads as a float
  EXPECT_EQ(stmt->column<std::optional<std::string>>(2).value(),
            std::optional<std::string>("text"));

  EXPECT_FALSE(stmt->column<std::string>(0));   // INTEGER is not text
  EXPECT_FALSE(stmt->column<std::int64_t>(1));  // REAL is not an integer
  EXPECT_FALSE(stmt->column<std::int64_t>(2));  // TEXT is not an integer
  EXPECT_FALSE(stmt->column<std::int64_t>(4));  // NULL into a required value
  EXPECT_FALSE(stmt->column<std::uint8_t>(0));  // 300 is out of range
  EXPECT_FALSE(stmt->column<std::int64_t>(5));  // no such column
  // The same 300 that does not fit eight bits fits sixteen: the range check follows the type asked
  // for, not the stored value.
  EXPECT_EQ(stmt->column<std::int16_t>(0), 300);

  ASSERT_EQ(stmt->step(), false);
  // After the last row the statement has nothing to read, and a column read fails instead of
  // repeating the earlier value.
  EXPECT_FALSE(stmt->column<std::int64_t>(0));  // no current row
}

TEST_F(StatementTest, EveryParameterMustBeBound) {
  auto stmt = conn().prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->parameter_count(), 2);
  stmt->bind(1, 1);
  // SQLite would quietly treat the unbound ?2 as NULL and answer NULL. The step refuses before it
  // runs, so a forgotten bind is an error and not a wrong result.
  EXPECT_EQ(stmt->step(), fail(database_error()));

  auto out_of_range = conn().prepare("SELECT ?1");
  ASSERT_TRUE(out_of_range);
  // The statement has no ?2. The failed bind is remembered and reported by the next step, which
  // lets binds be chained without a check after each.
  out_of_range->bind(1, 1).bind(2, 2);
  EXPECT_FALSE(out_of_range->step());

  auto ok = conn().prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(ok);
  // The two arguments take different routes: the 64-bit value binds directly, the unsigned one
  // through the template that checks its range first. 40 + 2 gives 42.
  ok->bind_all(std::int64_t{40}, 2u);
  EXPECT_EQ(ok->query_one<std::int64_t>(), 42);
}

TEST_F(StatementTest, ResetRunsAgainWithFreshParameters) {
  auto stmt = conn().prepare("INSERT INTO t(i) VALUES (?1)");
  ASSERT_TRUE(stmt);
  for (int i = 0; i < 3; ++i) {
    // Also called before the first run, so reset has to be harmless on a new statement.
    stmt->reset();
    stmt->bind(1, i);
    ASSERT_EQ(stmt->run(), 1);
  }
  stmt->reset();
  EXPECT_FALSE(stmt->run());  // ?1 unbound again
  // Counts the rows 0, 1 and 2 from the loop. The fixture's row holds 300 and falls outside the
  // condition.
  EXPECT_EQ(conn().query_one<std::int64_t>("SELECT count(*) FROM t WHERE i < ?1", 3), 3);
}

TEST_F(StatementTest, BindsOptionalsBlobsAndBooleans) {
  auto stmt = conn().prepare("SELECT ?1 IS NULL, ?2, typeof(?3), ?4");
  ASSERT_TRUE(stmt);
  // An empty vector may have a null data pointer, which SQLite would bind as NULL. typeof must
  // still answer "blob", so empty bytes stay distinct from no value.
  const std::vector<std::uint8_t> empty;
  stmt->bind(1, std::optional<std::string>{})
      .bind(2, std::optional<std::string>("x"))
      .bind_blob(3, empty)
      .bind(4, true);
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ((stmt->columns<bool, std::string, std::string, std::int64_t>()),
            std::make_tuple(true, std::string("x"), std::string("blob"), std::int64_t{1}));
}

TEST_F(StatementTest, RefusesTextBeyondOneStatementAndBadSql) {
  // Must be refused as a whole; the count at the end of the test shows that the DELETE did not run
  // either.
  EXPECT_FALSE(conn().prepare("SELECT 1; DELETE FROM t"));
  EXPECT_FALSE(conn().prepare("SELEC 1"));
  // SQLite accepts empty text but gives no statement for it, so this has to be turned into an
  // error to keep an empty Statement out of callers' hands.
  EXPECT_FALSE(conn().prepare(""));
  EXPECT_TRUE(conn().prepare("SELECT 1;  \n"));
  auto count = conn().prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->query_one<std::int64_t>(), 1);
}

// Statements the connection holds prepared.
int prepared_statements(const Connection& connection) {
  int n = 0;
  // A null second argument asks for the first statement, and each one found leads to the next
  // until null. Every statement not yet finalised is counted, whether cached or not.
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.raw(), s)) {
    ++n;
  }
  return n;
}

TEST_F(StatementTest, CachedStatementComesBackResetAndUnbound) {
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t(i) VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT i FROM t WHERE i >= ?1 ORDER BY i";
  {
    auto first = conn().prepare_cached(kSql);
    ASSERT_TRUE(first);
    first->bind(1, 2);
    // The scope ends with rows still unread, so the next user would go on from the middle if the
    // statement were not reset when handed back.
    ASSERT_EQ(first->step(), true);  // left in the middle of its rows
    EXPECT_EQ(first->column<std::int64_t>(0), 2);
    // Another use while the first is out gets a statement of its own.
    auto second = conn().prepare_cached(kSql);
    // Sharing one statement would disturb the rows and the parameter of the first user. The second
    // one therefore gets its own, which is finalised at the end of the scope.
    ASSERT_TRUE(second);
    EXPECT_EQ(prepared_statements(conn()), 2);
    second->bind(1, 3);
    EXPECT_EQ(second->query_one<std::int64_t>(), 3);
  }
  EXPECT_EQ(prepared_statements(conn()), 1);  // the cached one stays

  auto again = conn().prepare_cached(kSql);
  ASSERT_TRUE(again);
  EXPECT_EQ(prepared_statements(conn()), 1);
  // The 2 bound by the earlier user must not linger, or a missing bind would silently reuse
  // another caller's value.
  EXPECT_FALSE(again->step());  // ?1 is unbound again
  again->reset();
  again->bind(1, 1);
  // The bound 1 excludes no row, so the smallest value comes first. An answer of 2 or 3 would mean
  // that the position or parameter of an earlier use had survived.
  EXPECT_EQ(again->query_one<std::int64_t>(), 1);  // from the first row
  EXPECT_FALSE(conn().prepare_cached("SELECT 1; DELETE FROM t"));
}

TEST_F(StatementTest, RunAnswersChangedRowsAndConstraintFailures) {
  EXPECT_EQ(conn().execute("UPDATE t SET s = ?1", "new"), 1);
  // Matching no row is a success with a count of 0, not an error; a caller that needs a change has
  // to look at the number.
  EXPECT_EQ(conn().execute("UPDATE t SET s = ?1 WHERE i = ?2", "x", 7), 0);
  // The projects table has a constraint that refuses this row. The caller sees only the generic
  // error, with nothing about which constraint it was.
  auto bad = conn().execute(
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES (?1, 'tts_document', ?2, 'active', 'en', 1, 1)",
      "p", std::string(201, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), database_error());
  auto none = conn().prepare("SELECT s FROM t WHERE i = 0");
  ASSERT_TRUE(none);
  auto absent = none->query_optional<std::string>();
  // Two levels to check: the Result says whether the query ran, the optional inside it whether
  // there was a row.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace quorlen::database
