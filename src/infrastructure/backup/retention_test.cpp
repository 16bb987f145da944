/*
 * Tests the clean-up of expired data against a real store and real files in a temporary data
 * folder. Tests lay down files with chosen modification times and rows that refer to them, run the
 * preview, the scan or the whole removal at the fixed moment kNow, then check the result, the disk
 * and the rows together. No test depends on the wall clock, because kNow is passed in and files
 * that must be expired are dated explicitly. Failure tests make the store refuse a delete or plant
 * a file during the way back, and so cover the undoing of moves. The table-driven tests build
 * fresh state for a case wherever an earlier case could leave something behind.
 */
#include "infrastructure/backup/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "common/file_helpers.h"
#include "common/records/app_settings.h"
#include "common/testing/temp_dir.h"

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

// Unix time in milliseconds, the unit of every cutoff and of the dates given to set_mtime.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
// The default periods: history 90, logs 30, raw recordings 90, recovery 14,
// generated audio 90, cache 30 days.
constexpr std::int64_t kLogsCutoff = kNow - 30 * kDay;
// 400 days back is past the longest default period of 90 days, so a file with this date is expired
// in any category.
constexpr std::int64_t kOld = kNow - 400 * kDay;

// Some refusals are told apart by the field in their details and others only by their code. This
// gives one string for both, so a case table needs a single expected column. Details that are
// present must hold "field"; an error carrying other details has to be read directly.
std::string field_or_code(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : error.code;
}

// Splits milliseconds into seconds and nanoseconds: 1697407999999 becomes 1697407999 s and
// 999000000 ns, so a single millisecond survives. A time before 1970 must be a whole number of
// seconds, as -1000 is, since the remainder would otherwise be negative and utimensat refuses
// negative nanoseconds.
void set_mtime(const fs::path& path, std::int64_t unix_ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = unix_ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (unix_ms % 1000) * 1'000'000;
  // With AT_SYMLINK_NOFOLLOW a link would be dated itself, not the file it leads to.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes a file and dates it.
void put(const fs::path& path, std::string_view text, std::int64_t modified) {
  write_text(path, text);
  // The date is set after the text, since writing would move the modification time to the present.
  set_mtime(path, modified);
}

class RetentionTest : public ::testing::Test {
 protected:
  RetentionTest() {
    // Creates the data folder along with temp, so it has to come before the store is opened inside
    // it. temp_entries also needs temp to exist, as directory_iterator throws on a missing folder.
    fs::create_directories(root() / "temp");
    database_.emplace(database::open_database(root() / "quorlen.sqlite3").value());
  }

  fs::path root() const { return dir_ / "QuorlenData"; }
  database::Database& db() { return *database_; }

  // An ASSERT in a helper leaves only the helper: the test is marked failed but runs on. The lock
  // is given up on return, before the code under test needs the store.
  void exec(const std::string& sql) {
    auto guard = database::lock_database(db());
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto guard = database::lock_database(db());
    return (*guard)->query_one<std::int64_t>(sql).value();
  }
  // Replaces the row 'main', so it works whether or not the store already holds settings. Tests
  // that don't call this run on the default periods.
  void store_settings(const AppSettings& settings) {
    auto guard = database::lock_database(db());
    ASSERT_TRUE((*guard)
                    ->execute("INSERT OR REPLACE INTO app_settings(key, value_json, updated_at) "
                              "VALUES ('main', ?1, 1)",
                              write_app_settings(settings))
                    .has_value());
  }

  // One expired file per category, each with the row that points at it.
  void seed_expired() {
    put(root() / "logs/old.log", "log", kOld);
    put(root() / "cache/voices.json", "cached", kOld);
    put(root() / "recovery/s1/manifest.json", "{}", kOld);
    put(root() / "projects/p1/recordings/take.wav", "wave", kOld);
    put(root() / "projects/p1/generated/out.wav", "audio!", kOld);
    // The second recovery file: the category covers the shared recovery folder and the one inside
    // each project, so it counts 2 items and 2 + 2 = 4 bytes.
    put(root() / "projects/p1/recovery/s2.json", "[]", kOld);
    // Dated now, so this file and its artifact row a2 must outlive the removal that takes out.wav
    // and a1.
    put(root() / "projects/p1/generated/fresh.wav", "new", kNow);
    // Rows that others refer to go in first. The job is completed, so it does not count as active
    // work, and of the two history events only h1, created at 1, is expired.
    exec(
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('p1', 'stt_import', 'P', 'active', 'en-US', 1, 1);"
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
        "effective_settings_json, created_at, updated_at) "
        "VALUES ('j1', 'p1', 'x', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
        "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
        "created_at) VALUES ('a1', 'j1', 'audio', 'projects/p1/generated/out.wav', 6, 1),"
        "('a2', 'j1', 'audio', 'projects/p1/generated/fresh.wav', 3, 1);"
        "INSERT INTO media_assets(id, project_id, relative_path, media_kind, byte_size, sha256, "
        "metadata_json, created_at) "
        "VALUES ('m1', 'p1', 'projects/p1/recordings/take.wav', 'audio', 4, '', '{}', 1);"
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, "
        "recovery_manifest_path, raw_recording_enabled, created_at, updated_at) "
        "VALUES ('s2', 'p1', 'live', 'en-US', 'recoverable', 'projects/p1/recovery/s2.json', "
        "1, 1, 1);"
        "INSERT INTO history_events(id, event_type, safe_metadata_json, created_at) "
        "VALUES ('h1', 'x', '{}', 1), ('h2', 'x', '{}', " +
        std::to_string(kNow) + ");");
  }

  // Gives full paths of the direct children, in no fixed order; callers expect one entry at most,
  // so they can compare without sorting.
  std::vector<std::string> temp_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "temp")) names.push_back(e.path());
    return names;
  }

  TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the store is closed first. The
  // optional lets a test put a freshly opened store in its place.
  std::optional<database::Database> database_;
};

// A file is expired only when its time is strictly before the cutoff: the one dated exactly at it
// stays, the one a millisecond older goes. The older file lies in a subfolder, which shows that
// the walk goes down, and its 5 bytes are the whole total.
TEST_F(RetentionTest, CutoffIsExactToTheMillisecond) {
  put(root() / "logs/at-cutoff.log", "kept", kLogsCutoff);
  put(root() / "logs/sub/before.log", "gone!", kLogsCutoff - 1);
  auto preview = preview_retention(root(), db(), kNow);
  ASSERT_TRUE(preview.has_value()) << field_or_code(preview.error());
  // Comparing the whole text fixes the order of the categories and keys, and shows that empty
  // categories are still listed.
  EXPECT_EQ(serialize_retention_preview(*preview),
            R"({"categories":[{"category":"history","itemCount":0,"byteSize":0},)"
            R"({"category":"logs","itemCount":1,"byteSize":5},)"
            R"({"category":"raw_recordings","itemCount":0,"byteSize":0},)"
            R"({"category":"recovery","itemCount":0,"byteSize":0},)"
            R"({"category":"generated_audio","itemCount":0,"byteSize":0},)"
            R"({"category":"cache","itemCount":0,"byteSize":0}],)"
            R"("totalItems":1,"totalBytes":5,"externalFilesAffected":false})");
}

TEST_F(RetentionTest, ApplyRemovesExpiredFilesAndTheirRows) {
  seed_expired();
  auto applied = apply_retention(root(), db(), kNow);
  ASSERT_TRUE(applied.has_value()) << field_or_code(applied.error());
  // History has an item but no bytes, because it is made of rows and not files. The items add up
  // to the 7 checked below.
  const std::vector<std::uint64_t> items{1, 1, 1, 2, 1, 1};  // history .. cache
  const std::vector<std::uint64_t> bytes{0, 3, 4, 4, 6, 6};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(applied->categories[i].category);
    EXPECT_EQ(applied->categories[i].item_count, items[i]);
    EXPECT_EQ(applied->categories[i].byte_size, bytes[i]);
  }
  EXPECT_EQ(applied->total_items, 7u);
  for (const char* gone : {"logs/old.log", "cache/voices.json", "recovery/s1/manifest.json",
                           "projects/p1/recordings/take.wav", "projects/p1/generated/out.wav",
                           "projects/p1/recovery/s2.json"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  }
  EXPECT_EQ(read_text(root() / "projects/p1/generated/fresh.wav"), "new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 1);
  // The session row is kept, unlike the artifact and media rows: it loses the path to its manifest
  // and becomes failed, with the reason in its error code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE recovery_manifest_path IS NULL AND "
                  "state = 'failed' AND last_error_code = 'recovery_expired'"),
            1);
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(RetentionTest, AFailingStoreTransactionPutsEveryFileBack) {
  seed_expired();
  // A TEMP trigger belongs to the connection that made it, so it works only because
  // apply_retention gets the same database. RAISE(ABORT) undoes just the failing statement and
  // leaves the transaction open, so earlier deletes return only if the whole transaction is rolled
  // back.
  exec(
      "CREATE TEMP TRIGGER refuse_media_delete BEFORE DELETE ON media_assets "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto applied = apply_retention(root(), db(), kNow);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "database_operation_failed");
  EXPECT_EQ(read_text(root() / "logs/old.log"), "log");
  EXPECT_EQ(read_text(root() / "projects/p1/generated/out.wav"), "audio!");
  EXPECT_EQ(read_text(root() / "projects/p1/recordings/take.wav"), "wave");
  EXPECT_EQ(read_text(root() / "recovery/s1/manifest.json"), "{}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_artifacts"), 2);  // rolled back
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_events"), 2);
  // Once every file is back, the quarantine folder itself must be gone too.
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(RetentionTest, AFileThatCannotGoBackStaysInTheKeptQuarantine) {
  struct Case {
    const char* name;
    fs::path stuck;  // relative to the data folder, with its content
    const char* content;
    fs::path planted;  // what a user put in the way before it went back
  };
  const Case cases[] = {
      {"a new file took its name", "logs/old.log", "log", "logs/old.log"},
      {"a file took its folder's place", "projects/p1/recordings/take.wav", "wave",
       "projects/p1/recordings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder and a new store. Replacing the connection also
    // drops the previous case's TEMP trigger, so the same name can be created again.
    fs::remove_all(root());
    fs::create_directories(root() / "temp");
    database_.emplace(database::open_database(root() / "quorlen.sqlite3").value());
    seed_expired();
    exec(
        "CREATE TEMP TRIGGER refuse_media_delete BEFORE DELETE ON media_assets "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ScopedFinalRenameHook hook([&](FinalRenameCall, const fs::path&, const fs::path& to) {
      // Matches only the way back: on the way out a file's destination lies in the quarantine, not
      // at its old place. The obstacle thus appears after the file has left and just as it is due
      // to return.
      if (to == root() / c.stuck) {
        // In the second case this removes the recordings folder, and a plain file takes its name,
        // so take.wav no longer has a folder to return to.
        fs::remove_all(root() / c.planted);
        write_text(root() / c.planted, "planted");
      }
      return 0;
    });
    auto applied = apply_retention(root(), db(), kNow);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().code, "database_operation_failed");
    ASSERT_TRUE(applied.error().safe_details.has_value());
    // A path relative to the data folder, fit to be joined to root() below.
    const std::string kept = applied.error().safe_details->at("kept");
    EXPECT_TRUE(kept.starts_with("temp/retention-quarantine-")) << kept;
    EXPECT_EQ(temp_entries(), std::vector<std::string>{(root() / kept).string()});
    // The quarantine repeats the layout of the data folder, so a file left there still shows where
    // it belongs.
    EXPECT_EQ(read_text(root() / kept / c.stuck), c.content);
    EXPECT_EQ(read_text(root() / c.planted), "planted");
    // Every other file went back, and the rows stay.
    EXPECT_EQ(read_text(root() / "projects/p1/generated/out.wav"), "audio!");
    // One stuck file must not stop the walk: the others return, whether moved before or after it.
    EXPECT_EQ(read_text(root() / "cache/voices.json"), "cached");
    EXPECT_EQ(read_text(root() / "recovery/s1/manifest.json"), "{}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  }
}

TEST_F(RetentionTest, ActiveWorkRefusesApplyButNotPreview) {
  seed_expired();
  // The seeded job is the only one, so no WHERE is needed. Preview stays allowed because it
  // changes nothing.
  exec("UPDATE jobs SET status = 'queued'");
  auto applied = apply_retention(root(), db(), kNow);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "retention_active_work");
  EXPECT_TRUE(fs::exists(root() / "logs/old.log"));
  EXPECT_TRUE(preview_retention(root(), db(), kNow).has_value());
}

TEST_F(RetentionTest, ScanRefusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
    const char* failure;  // null: the scan succeeds
  };
  const Case cases[] = {
      {"missing folders", [](const fs::path&, const fs::path&) {}, nullptr},
      {"a link inside logs",
       [](const fs::path& root, const fs::path&) {
         // The link is refused although its target is a regular file inside logs.
         write_text(root / "logs/a.log", "a");
         fs::create_directories(root / "logs/deep");
         fs::create_symlink(root / "logs/a.log", root / "logs/deep/link");
       },
       "retention_symlink"},
      {"a link among the projects",
       [](const fs::path& root, const fs::path&) {
         // Entries directly under projects are held to the same rule, even when the link leads to
         // another project.
         fs::create_directories(root / "projects/real");
         fs::create_directory_symlink(root / "projects/real", root / "projects/link");
       },
       "retention_symlink"},
      {"generated resolving outside",
       [](const fs::path& root, const fs::path& outside) {
         // An expired file beyond the data folder: following the link would make it a candidate
         // for removal.
         put(outside / "victim.wav", "v", kOld);
         fs::create_directories(root / "projects/p1");
         fs::create_directory_symlink(outside, root / "projects/p1/generated");
       },
       "retention_path"},
      {"generated resolving inside",
       [](const fs::path& root, const fs::path&) {
         // A category's own folder may be a link as long as it resolves inside the data folder;
         // only links met during the walk are refused outright.
         put(root / "elsewhere/a.wav", "a", kOld);
         fs::create_directories(root / "projects/p1");
         fs::create_directory_symlink(root / "elsewhere", root / "projects/p1/generated");
       },
       nullptr},
      {"a file where logs belongs",
       [](const fs::path& root, const fs::path&) { write_text(root / "logs", "x"); },
       "filesystem_operation_failed"},
      {"a file dated before the epoch",
       [](const fs::path& root, const fs::path&) { put(root / "cache/old", "x", -1000); },
       "file_timestamp"},
      {"a plain file among the projects",
       [](const fs::path& root, const fs::path&) { write_text(root / "projects/notes.txt", "x"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "QuorlenData";
    fs::create_directories(root);
    auto db = database::open_database(root / "quorlen.sqlite3");
    ASSERT_TRUE(db.has_value());
    // The outside folder is a sibling of the data folder within the same temporary folder, and
    // exists only if the case creates it.
    c.arrange(root, dir / "outside");
    auto plan = scan_retention(root, *db, AppSettings{}, kNow);
    if (c.failure == nullptr) {
      ASSERT_TRUE(plan.has_value()) << field_or_code(plan.error());
      EXPECT_EQ(plan->preview.categories.size(), 6u);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(field_or_code(plan.error()), c.failure);
      // The removal scans for itself, with settings read from the store, and has to stop at the
      // same obstacle.
      EXPECT_FALSE(apply_retention(root, *db, kNow).has_value());
    }
  }
}

TEST_F(RetentionTest, GeneratedResolvingInsideIsScannedWhereItLeads) {
  put(root() / "elsewhere/a.wav", "abc", kOld);
  fs::create_directories(root() / "projects/p1");
  fs::create_directory_symlink(root() / "elsewhere", root() / "projects/p1/generated");
  auto plan = scan_retention(root(), db(), AppSettings{}, kNow);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->candidates.size(), 1u);
  // The candidate carries the resolved place, not projects/p1/generated/a.wav, while its category
  // still comes from the folder through which it was reached.
  EXPECT_EQ(plan->candidates[0].relative_path, fs::path("elsewhere/a.wav"));
  EXPECT_EQ(plan->candidates[0].category, "generated_audio");
}

TEST_F(RetentionTest, TheEntryAfterTheHundredThousandthStopsTheScan) {
  // One count for the whole scan: two folders of 50,000 reach the limit together.
  for (const char* folder : {"logs", "cache"}) {
    fs::create_directories(root() / folder);
    for (int i = 0; i < 50000; ++i) {
      const fs::path file = root() / folder / std::to_string(i);
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // Exactly 100000 entries pass. The folders logs and cache are not counted themselves, or the
  // scan would already be over the limit.
  auto at_limit = preview_retention(root(), db(), kNow);
  ASSERT_TRUE(at_limit.has_value()) << field_or_code(at_limit.error());
  // Entry 100001, in a third folder, so no single folder is over the limit.
  put(root() / "recovery/one-more", "x", kOld);
  auto past = apply_retention(root(), db(), kNow);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().code, "retention_scope_too_large");
  // Trying again would meet the same number of entries.
  EXPECT_FALSE(past.error().retryable);
  EXPECT_TRUE(fs::exists(root() / "recovery/one-more"));
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(RetentionTest, PeriodsBelowOneDayAreRefused) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t now;
    std::int64_t days;
    std::optional<std::int64_t> cutoff;
  };
  // 106751991167 days is the most whose milliseconds fit in 64 bits, so one more overflows the
  // multiplication. In the last case the product fits, but the subtraction would end at kMin - 1.
  const Case cases[] = {
      {kNow, 1, kNow - kDay},
      {kNow, 3650, kNow - 3650 * kDay},
      {kNow, 0, std::nullopt},
      {kNow, -5, std::nullopt},
      {kNow, kMax / kDay + 1, std::nullopt},  // the product overflows
      {kMin + kDay - 1, 1, std::nullopt},     // the difference overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    auto cutoff = retention_cutoff(c.now, c.days);
    if (c.cutoff) {
      EXPECT_EQ(cutoff.value(), *c.cutoff);
    } else {
      ASSERT_FALSE(cutoff.has_value());
      EXPECT_EQ(field_or_code(cutoff.error()), "retention_days");
    }
  }
  // A tampered store with 0 days would otherwise expire every file.
  put(root() / "logs/today.log", "t", kNow);
  AppSettings settings;
  settings.logs_retention_days = 0;
  // The period has to go through the store, because apply_retention takes no settings and loads
  // them itself.
  store_settings(settings);
  auto applied = apply_retention(root(), db(), kNow);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(field_or_code(applied.error()), "retention_days");
  EXPECT_TRUE(fs::exists(root() / "logs/today.log"));
}

}  // namespace
}  // namespace quorlen::backup
