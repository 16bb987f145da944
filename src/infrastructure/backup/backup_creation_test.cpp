/*
 * Tests backups end to end on real files: each DataFolder holds a temporary data folder with an
 * open store, and backup() runs create_backup on it with a clock whose readings are known. Tests
 * put files, links or rows in place, run a backup, then compare the manifest or the error and look
 * at what is left in backups. The table tests build a new DataFolder for each case, because their
 * cases change the folders and the store. One test injects full-disk errors, and the last runs
 * backups against a thread that keeps committing.
 */
#include "infrastructure/backup/backup_creation.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "common/export_temporaries.h"
#include "common/hashing.h"
#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/backup/backup_formats.h"
#include "infrastructure/database/database.h"

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

constexpr std::int64_t kStart = 1'700'000'000'123;  // 2023-11-14 22:13:20.123 UTC
// 4.444 seconds after kStart, so a test can tell which clock reading ended up in the folder's name
// and which in the manifest.
constexpr std::int64_t kAfterCopy = 1'700'000'004'567;

// Validation errors are told apart by their field, the others by their code. An error with details
// but no "field" would make at() throw.
std::string field_or_code(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : error.code;
}

// The iterator throws if the folder does not exist, so callers that may have removed it must check
// first. The order of the entries is unspecified.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

// A data folder with a fresh store, and a clock whose first reading names
// the backup folder and whose later ones are createdAt.
class DataFolder {
 public:
  DataFolder() {
    for (const char* child : {"projects", "recovery", "backups", "temp"}) {
      fs::create_directories(root() / child);
    }
    database_.emplace(database::open_database(root() / "quorlen.sqlite3").value());
  }

  fs::path root() const { return dir_ / "QuorlenData"; }
  // A sibling of the data folder for link targets. The constructor does not create it; tests do so
  // by writing into it.
  fs::path outside() const { return dir_ / "elsewhere"; }
  database::Database& db() { return *database_; }

  // The lock is held only for this call, so a backup can follow at once. A failed ASSERT here
  // returns from exec and marks the test as failed, but does not stop the calling test.
  void exec(const std::string& sql) {
    auto guard = database::lock_database(db());
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }

  Result<fs::path> backup(const BackupLimits& limits = {}) {
    // Local to the call, so every backup gets kStart as its first reading again.
    int readings = 0;
    return create_backup(
        db(), root(), root() / "quorlen.sqlite3",
        [&readings] { return readings++ == 0 ? kStart : kAfterCopy; }, limits);
  }

 private:
  // Declared before database_, so the folder exists before the store is opened in it, and the
  // store is destroyed before the folder's owner.
  TempDir dir_;
  std::optional<database::Database> database_;
};

// Inherits DataFolder so that a test can use root(), exec() and backup() directly on a folder of
// its own.
class BackupCreationTest : public ::testing::Test, public DataFolder {};

// Whichever write of a backup meets the full disk, the backup answers
// storage_full, leaves no folder behind, and the next one works.
TEST_F(BackupCreationTest, AFullDiskLeavesNoBackupAndTheNextOneWorks) {
  write_text(root() / "projects/p1/a.txt", "alpha");
  struct Case {
    const char* name;
    StorageCall call;
  };
  // Each kind of call belongs to a different stage of the backup, so together they check the
  // clean-up from the store's copy up to the writing of the manifest.
  const Case cases[] = {{"the store's copy", StorageCall::kStoreStep},
                        {"a project file's copy", StorageCall::kWrite},
                        {"a flush", StorageCall::kFlush},
                        {"the manifest's rename", StorageCall::kRename}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits the fault to paths under backups, so calls on the live data are not disturbed.
    const auto in_backups = quorlen::testing::full_under(root() / "backups");
    {
      ScopedStorageFault full([&](StorageCall call, const fs::path& path) {
        // 0 means no fault. Only the case's own kind of call is passed on, which lets the backup
        // get as far as the stage under test.
        return call == c.call ? in_backups(call, path) : 0;
      });
      auto folder = backup();
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error(), storage_full_error(StoragePlace::kDataFolder));
    }
    // Runs after the fault's scope has ended. The hidden working folder would be listed here as
    // well, so an empty list means that it was removed too.
    EXPECT_TRUE(folder_entries(root() / "backups").empty());
  }
  // Uses the same data folder and store as the failed attempts, which shows that none of them left
  // a lock or a folder in the way.
  auto folder = backup();
  ASSERT_TRUE(folder.has_value()) << folder.error().code;
  EXPECT_EQ(read_text(*folder / "projects/p1/a.txt"), "alpha");
}

TEST_F(BackupCreationTest, WritesTheManifestSortedByBytes) {
  write_text(root() / "projects/p1/a.txt", "alpha");
  write_text(root() / "projects/p1/B.txt", "bee");
  write_text(root() / "recovery/s1/manifest.json", "{}");
  // A folder without files, which should leave no entry and no folder in the backup.
  fs::create_directories(root() / "projects/p2/empty");
  // Lies outside projects and recovery, the only two trees that are collected, so it must not show
  // up in the manifest.
  write_text(root() / "cache/skip.json", "not backed up");

  auto folder = backup();
  ASSERT_TRUE(folder.has_value()) << folder.error().code;
  EXPECT_EQ(folder->parent_path(), root() / "backups");
  // The time is kStart in UTC, 22:13:20 on 14 November 2023; the last part is random, so only its
  // form is checked.
  EXPECT_TRUE(std::regex_match(folder->filename().string(),
                               std::regex("quorlen-backup-20231114-221320-[0-9a-f]{8}")))
      << *folder;
  // The store's bytes are not known beforehand, so its size and digest are taken from the copy and
  // must match what the manifest says.
  const auto db = hash_file_sha256(*folder / "quorlen.sqlite3").value();
  // The whole text is compared, so key order, indentation and the lack of a final newline are
  // fixed too. createdAt is kAfterCopy, the second clock reading, and "B.txt" precedes "a.txt"
  // because 0x42 is less than 0x61.
  const std::string expected =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"app\": \"Quorlen\",\n"
      "  \"appVersion\": \"1.0.0\",\n"
      "  \"schemaVersion\": 6,\n"
      "  \"createdAt\": 1700000004567,\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"projects/p1/B.txt\",\n"
      "      \"size\": 3,\n"
      "      \"sha256\": \"" +
      sha256_hex("bee") +
      "\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"projects/p1/a.txt\",\n"
      "      \"size\": 5,\n"
      "      \"sha256\": \"" +
      sha256_hex("alpha") +
      "\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"quorlen.sqlite3\",\n"
      "      \"size\": " +
      std::to_string(db.size) +
      ",\n"
      "      \"sha256\": \"" +
      db.sha256 +
      "\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"recovery/s1/manifest.json\",\n"
      "      \"size\": 2,\n"
      "      \"sha256\": \"" +
      sha256_hex("{}") +
      "\"\n"
      "    }\n"
      "  ],\n"
      "  \"credentialsIncluded\": false\n"
      "}";
  EXPECT_EQ(read_text(*folder / "manifest.json"), expected);
  EXPECT_FALSE(fs::exists(*folder / "projects/p2"));
  EXPECT_FALSE(fs::exists(*folder / "quorlen.sqlite3-wal"));
  // The store's copy left no journal of its own beside it.
  EXPECT_EQ(quorlen::testing::names_in(*folder),
            (std::vector<std::string>{"manifest.json", "projects", "quorlen.sqlite3", "recovery"}));
  EXPECT_EQ(folder_entries(root() / "backups").size(), 1u);  // no working folder left
}

// Only what a job row, an import record or an export record names as the
// program's unfinished work, and what the start counts as earlier releases'
// leftovers, stays out; every other file is copied, hidden ".quorlen-" names
// included.
TEST_F(BackupCreationTest, LeavesOutOnlyUnfinishedWorkAndEarlierLeftovers) {
  const std::string job = "0b6f3c1e-2a4d-4c8e-9f10-1a2b3c4d5e6f";
  // Used for the import and also in the export's temporary name; the two are recorded in different
  // places and do not affect each other.
  const std::string import = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  exec(
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES ('p1', 'tts_document', 'T', 'active', 'en', 1, 1)");
  // The status is "failed" because a queued or running job would make the backup refuse to start,
  // and nothing could be seen of what is left out.
  exec(
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
      "effective_settings_json, created_at, updated_at) "
      "VALUES ('" +
      job + "', 'p1', 'x', 'tts_synthesis', 'failed', 'local', '{}', 1, 1)");
  const fs::path generated = root() / "projects/p1/generated";
  const fs::path source = root() / "projects/p1/source";
  // The user's own files, whatever their names.
  write_text(generated / ".quorlen-segment-1.wav", "mine");
  // Has the form of a job's work folder, but "other" is no job's id, so the file must be copied.
  // This shows that the name's prefix alone does not decide.
  write_text(generated / ".quorlen-job-other/notes.txt", "no row names this job");
  write_text(source / ".quorlen-import-notes.txt", "mine too");
  write_text(root() / "recovery/s1/.quorlen-2.tmp", "kept");
  // The failed job's work folder and its output without an artifact row.
  write_text(generated / (".quorlen-job-" + job) / ".quorlen-output-1.wav", "partial");
  // Named by the failed job's id alone, without a hidden prefix, and still left out because no
  // artifact row vouches for it.
  write_text(generated / (job + ".wav"), "unchecked");
  // An import whose record names its copy, which no media asset row names.
  write_text(root() / "temp/imports" / (import + ".json"), R"({"project":"p1"})");
  write_text(source / (".quorlen-import-" + import + ".tmp"), "partial copy");
  write_text(source / (import + ".wav"), "copy");
  // An export's temporary that its record names.
  const fs::path exported = root() / "projects/p1/exports" / (".quorlen-" + import + ".tmp");
  // The folder is made before the record is taken, and the temporary itself is written only after
  // it, so the record exists for as long as the file does.
  fs::create_directories(exported.parent_path());
  auto record = ExportTemporary::record(root(), exported);
  ASSERT_TRUE(record.has_value()) << record.error().code;
  write_text(exported, "half a transcript");
  // Earlier releases' leftovers, and one of their names where none is left.
  const std::string earlier = "3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
  write_text(generated / (".quorlen-output-" + earlier + ".wav"), "a killed output");
  write_text(generated / (".quorlen-output-" + earlier + ".input.txt"), "its words");
  write_text(generated / (".quorlen-cloud-" + earlier + ".wav"), "a cloud piece");
  write_text(source / (".quorlen-import-" + earlier + ".tmp"), "a cut import");
  // Has the same name as the cloud piece above but lies one folder deeper, where it counts as the
  // user's own and is kept. The place matters as well as the name.
  write_text(generated / "kept" / (".quorlen-cloud-" + earlier + ".wav"), "in a folder of mine");

  auto folder = backup();
  ASSERT_TRUE(folder.has_value()) << folder.error().code;
  auto manifest = read_backup_manifest(*folder);
  ASSERT_TRUE(manifest.has_value());
  std::vector<std::string> paths;
  for (const BackupFile& file : manifest->files) paths.push_back(file.path);
  // Comparing the full list catches both a file wrongly left out and one wrongly copied. A dot
  // (0x2E) sorts before letters, so the hidden names come ahead of "kept".
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "projects/p1/generated/.quorlen-job-other/notes.txt",
                       "projects/p1/generated/.quorlen-segment-1.wav",
                       "projects/p1/generated/kept/.quorlen-cloud-" + earlier + ".wav",
                       "projects/p1/source/.quorlen-import-notes.txt",
                       "quorlen.sqlite3",
                       "recovery/s1/.quorlen-2.tmp",
                   }));
  EXPECT_EQ(read_text(*folder / "projects/p1/generated/.quorlen-segment-1.wav"), "mine");
  // The export's temporary was the only file there, and a folder without copied files is not
  // created in the backup.
  EXPECT_FALSE(fs::exists(*folder / "projects/p1/exports"));
  EXPECT_FALSE(fs::exists(*folder / ("projects/p1/generated/.quorlen-job-" + job)));
  // Nothing live was touched.
  EXPECT_TRUE(fs::exists(generated / (job + ".wav")));
  EXPECT_TRUE(fs::exists(source / (import + ".wav")));
  EXPECT_TRUE(fs::exists(generated / (".quorlen-cloud-" + earlier + ".wav")));
}

// The cases cover roots that do not exist, links, limits on size and count, and refusals. A
// failing case must name the expected field or code and leave backups empty; a successful one must
// list exactly the given paths.
TEST_F(BackupCreationTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(DataFolder&)> arrange;
    BackupLimits limits;
    const char* failure;  // field or code; null for success
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"only the store",
       [](DataFolder& t) {
         // Both roots are gone, which collect_backup_files treats as nothing to add and not as an
         // error.
         fs::remove_all(t.root() / "projects");
         fs::remove_all(t.root() / "recovery");
       },
       {},
       nullptr,
       {"quorlen.sqlite3"}},
      {"nested file with its folders",
       [](DataFolder& t) {
         write_text(t.root() / "projects/p/generated/deep/x.wav", "x");
         fs::create_directories(t.root() / "projects/p/source");
       },
       {},
       nullptr,
       {"projects/p/generated/deep/x.wav", "quorlen.sqlite3"}},
      {"a link under projects",
       [](DataFolder& t) {
         write_text(t.root() / "projects/p/a.txt", "a");
         // The target is a regular file inside the data folder, so the refusal is for the link
         // itself and not for where it leads.
         fs::create_symlink(t.root() / "projects/p/a.txt", t.root() / "projects/p/link");
       },
       {},
       "backup_symlink",
       {}},
      {"projects itself a link",
       [](DataFolder& t) {
         write_text(t.outside() / "a.txt", "a");
         fs::remove_all(t.root() / "projects");
         // The target exists, so the root passes the first lookup and is refused only when it is
         // examined as a link.
         fs::create_directory_symlink(t.outside(), t.root() / "projects");
       },
       {},
       "backup_symlink",
       {}},
      {"no schema version",
       [](DataFolder& t) { t.exec("DELETE FROM schema_migrations"); },
       {},
       "backup_manifest",
       {}},
      {"queued job",
       [](DataFolder& t) {
         // One queued row is enough for a refusal, even without a project.
         t.exec(
             "INSERT INTO jobs(id, label, kind, status, engine_location, "
             "effective_settings_json, created_at, updated_at) "
             "VALUES ('j1', 'x', 'backup', 'queued', 'local', '{}', 1, 1)");
       },
       {},
       "backup_active_work",
       {}},
      {"no backups folder",
       [](DataFolder& t) { fs::remove_all(t.root() / "backups"); },
       {},
       "filesystem_operation_failed",
       {}},
      {"total past the limit",
       [](DataFolder& t) {
         // 5 bytes in each file, so the two need 10 where the limit set in the loop leaves room
         // for 8 beyond the store.
         write_text(t.root() / "projects/p/a.bin", "12345");
         write_text(t.root() / "recovery/b.bin", "12345");
       },
       {},
       "backup_size",
       {}},
      {"files past the limit",
       [](DataFolder& t) {
         // With the store these make four files against a limit of 3.
         write_text(t.root() / "projects/p/a", "a");
         write_text(t.root() / "projects/p/b", "b");
         write_text(t.root() / "recovery/c", "c");
       },
       {kMaxBackupBytes, 3},
       "backup_file_count",
       {}},
      {"files at the limit",
       [](DataFolder& t) {
         // With the store these make exactly 3 files: the limit itself is still allowed.
         write_text(t.root() / "projects/p/a", "a");
         write_text(t.root() / "recovery/c", "c");
       },
       {kMaxBackupBytes, 3},
       nullptr,
       {"projects/p/a", "quorlen.sqlite3", "recovery/c"}},
  };
  // Taken by value because one case has its byte limit filled in below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder t;
    if (std::string(c.name) == "total past the limit") {
      // The store file alone fits; the two small files together go past.
      t.exec("PRAGMA wal_checkpoint(TRUNCATE);");
      // After the store, the first 5-byte file fits (5 of 8) and the second does not (10 of 8), so
      // it is the running total that fails and not a single file.
      c.limits.max_bytes = fs::file_size(t.root() / "quorlen.sqlite3") + 8;
    }
    c.arrange(t);
    const auto wal = t.root() / "quorlen.sqlite3-wal";
    // Read after arrange, whose insert may itself have written to the log.
    const auto wal_before = fs::exists(wal) ? fs::file_size(wal) : 0;
    auto folder = t.backup(c.limits);
    if (c.failure == nullptr) {
      ASSERT_TRUE(folder.has_value()) << folder.error().code;
      auto manifest = read_backup_manifest(*folder);
      ASSERT_TRUE(manifest.has_value());
      std::vector<std::string> paths;
      for (const BackupFile& f : manifest->files) paths.push_back(f.path);
      EXPECT_EQ(paths, c.paths);
      continue;
    }
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(field_or_code(folder.error()), c.failure);
    // One case removes the backups folder itself, and listing it would throw.
    if (fs::exists(t.root() / "backups")) {
      EXPECT_TRUE(folder_entries(t.root() / "backups").empty());
    }
    if (std::string(c.failure) == "backup_active_work") {
      // Refused before the checkpoint.
      EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0, wal_before);
    }
  }
}

// The error must give the file's path with the offending characters escaped, so that it can be
// shown as text, along with the reason for the refusal.
TEST_F(BackupCreationTest, AFileWhoseNameCannotBeStoredIsNamed) {
  struct Case {
    std::string file;  // below the data folder
    const char* path;  // as the error names it
    const char* reason;
  };
  const Case cases[] = {
      {"projects/p1/source/take\x07.wav", "projects/p1/source/take\\u0007.wav",
       "control_character"},
      {"projects/p1/generated/a\nb\xc2\x85.wav", "projects/p1/generated/a\\u000ab\\u0085.wav",
       "control_character"},
      {"recovery/s1/a\\b.json", "recovery/s1/a\\\\b.json", "backslash"},
      {"projects/p2/\xff\x01.wav", "projects/p2/\\xff\\u0001.wav", "not_utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DataFolder t;
    // Ordinary files beside the bad one, so the refusal must come from that single name. Names are
    // checked while collecting, before any of these files is copied.
    write_text(t.root() / "projects/p1/a.txt", "alpha");
    write_text(t.root() / "recovery/s1/manifest.json", "{}");
    write_text(t.root() / c.file, "x");
    auto folder = t.backup();
    ASSERT_FALSE(folder.has_value());
    AppError expected = validation_error("backup_path");
    expected.safe_details->emplace("path", c.path);
    expected.safe_details->emplace("reason", c.reason);
    // Compares the whole error, so an extra or differing detail fails the test as well.
    EXPECT_EQ(folder.error(), expected);
    EXPECT_TRUE(folder_entries(t.root() / "backups").empty());
  }
}

// Covers a link deep in the tree, one with a control character in its name, and a root that is
// itself a link. The second is still reported as a link, because the type is looked at before the
// name.
TEST_F(BackupCreationTest, ALinkIsNamedByItsPlaceInTheDataFolder) {
  struct Case {
    const char* link;  // below the data folder
    const char* path;  // as the error names it
  };
  const Case cases[] = {
      {"projects/p1/generated/my link.wav", "projects/p1/generated/my link.wav"},
      {"recovery/s1/chunk\x07.wav", "recovery/s1/chunk\\u0007.wav"},
      {"projects", "projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DataFolder t;
    write_text(t.root() / "projects/p1/generated/a.wav", "alpha");
    write_text(t.outside() / "target.wav", "outside");
    // The folder has to go first, since a link cannot be created over an existing name.
    if (std::string_view(c.link) == "projects") fs::remove_all(t.root() / "projects");
    // For "projects" the parent is the data folder itself, which already exists, so this does
    // nothing in that case.
    fs::create_directories((t.root() / c.link).parent_path());
    fs::create_symlink(t.outside() / "target.wav", t.root() / c.link);
    auto folder = t.backup();
    ASSERT_FALSE(folder.has_value());
    AppError expected = validation_error("backup_symlink");
    expected.safe_details->emplace("path", c.path);
    EXPECT_EQ(folder.error(), expected);
    EXPECT_TRUE(folder_entries(t.root() / "backups").empty());
    // The target must survive both the refused backup and the removal of its working folder.
    EXPECT_EQ(read_text(t.outside() / "target.wav"), "outside");
  }
}

// The writer and the backups share one connection and take turns through its lock. A copy made
// without holding that lock to the end could mix pages from before and after a commit.
TEST_F(BackupCreationTest, CommitsAndCheckpointsMeanwhileNeverTearTheCopy) {
  // A store of some megabytes whose tree keeps changing shape: rows with
  // random keys come and go, and every commit is checkpointed into the file.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
      "INSERT INTO app_settings(key, value_json, updated_at) "
      "SELECT hex(randomblob(8)), hex(randomblob(500)), i FROM n;");
  // Stopped and joined when the test ends, also on a failed assertion.
  std::jthread writer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        // The guard lives in an inner block so that the lock is free again before the yield;
        // without that a backup would hardly get a turn.
        auto guard = database::lock_database(db());
        if (!guard) return;
        (void)(*guard)->execute_batch(
            "BEGIN;"
            "DELETE FROM app_settings WHERE rowid IN "
            "(SELECT rowid FROM app_settings ORDER BY random() LIMIT 40);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
            "INSERT INTO app_settings(key, value_json, updated_at) "
            "SELECT hex(randomblob(8)), hex(randomblob(500)), i FROM n;"
            "COMMIT;"
            "PRAGMA wal_checkpoint(PASSIVE);");
      }
      std::this_thread::yield();  // lets a backup take the lock in between
    }
  });
  // Repeated because the outcome depends on timing: one round could miss the moment at which a
  // commit falls into a copy.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The clock is fixed, so the folder names differ only in the eight characters taken from the
    // uuid. Success means that the copy has also passed validate_backup_folder.
    auto folder = create_backup(db(), root(), root() / "quorlen.sqlite3", [] { return kStart; });
    ASSERT_TRUE(folder.has_value()) << field_or_code(folder.error());
  }
}

}  // namespace
}  // namespace quorlen::backup
