#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/setup.h"
#include "common/shell_quote.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/backup/testing/backup_fixture.h"
#include "platform/keychain/memory_vault.h"

// What a start finds at the store's path: said in words before SQLite makes a
// file, nothing of the user's changed, and the start after the fix serves.
namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::names_in;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

constexpr char kProjectSql[] =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
    "VALUES ('kept', 'tts_document', 'Kept', 'active', 'en', 1, 1);";

class StoreStartTest : public ::testing::Test {
 protected:
  fs::path app_dir() const { return dir_ / app_name_; }
  fs::path data_root() const { return app_dir() / "QuorlenData"; }
  fs::path store() const { return data_root() / "quorlen.sqlite3"; }

  // A data folder of an earlier start whose store holds project "kept".
  void make_data_folder() {
    fs::remove_all(app_dir());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    backup::testing::make_store(store(), kProjectSql);
  }

  struct Started {
    Result<std::shared_ptr<application::AppState>> state;
    std::string said;  // standard error
  };

  // A start as an ordinary user. Permissions bind no one with CAP_DAC_OVERRIDE: as root it
  // runs as another user (this thread's file-system ids, which drop the override) over a
  // data folder made that user's.
  Started start() {
    const bool as_other_user = ::geteuid() == 0;
    if (as_other_user) {
      constexpr uid_t kNobody = 65534;
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
      EXPECT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
    }
    ::testing::internal::CaptureStderr();
    auto state = prepare_application_state(app_dir(), std::make_shared<platform::MemoryVault>());
    std::string said = ::testing::internal::GetCapturedStderr();
    if (as_other_user) {
      ::setfsuid(0);
      ::setfsgid(0);
      EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
    }
    return {std::move(state), std::move(said)};
  }

  static void expect_said(const Started& started, const std::vector<std::string>& parts) {
    ASSERT_FALSE(started.state.has_value());
    EXPECT_EQ(started.state.error().code, "database_operation_failed");
    for (const std::string& part : parts) {
      EXPECT_NE(started.said.find(part), std::string::npos) << part << "\n" << started.said;
    }
  }

  static std::int64_t projects_in(application::AppState& state) {
    auto guard = database::lock_database(state.database_handle);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return -1;
    return (*guard)->query_one<std::int64_t>("SELECT count(*) FROM projects").value_or(-1);
  }

  // The projects' titles in the store, read outside the program.
  static std::vector<std::string> titles_in(const fs::path& store) {
    sqlite3* db = nullptr;
    std::vector<std::string> titles;
    EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title FROM projects ORDER BY title", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        titles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return titles;
  }

  // Damage as a disk leaves it: every b-tree page of table and its indexes
  // begins with bytes no page holds. The store must have been closed.
  static void damage_table(const fs::path& store, const std::string& table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT rootpage FROM sqlite_master WHERE tbl_name = '" + table + "'";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::int64_t> pages;
    while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ASSERT_FALSE(pages.empty());
    std::string bytes = quorlen::testing::read_text(store);
    for (const std::int64_t page : pages) {
      ASSERT_GT(page, 1);
      bytes.replace(static_cast<std::size_t>(page - 1) * 4096, 8, 8, '\xFF');
    }
    write_text(store, bytes);
  }

  // What a run killed with sql committed only in the log leaves: the store,
  // its -wal and its -shm.
  static void leave_killed_run(const fs::path& store, const std::string& sql) {
    const fs::path running = store.string() + ".running";
    fs::rename(store, running);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(running.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(running.string() + suffix, store.string() + suffix);
    }
    sqlite3_close(db);
    fs::remove(running);
    ASSERT_EQ(rc, SQLITE_OK);
  }

  std::string app_name_ = "app";
  TempDir dir_;
};

TEST_F(StoreStartTest, AStoreReadOnlyForItsUserIsSaidLeavesNoFileAndServesOnceWritable) {
  struct Case {
    const char* name;
    bool folder;  // the data folder, else the store
    fs::perms mode;
    const char* found;
  };
  const Case cases[] = {
      {"store 0444", false, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       "can be read but not written by this user"},
      {"store 0400", false, fs::perms::owner_read, "can be read but not written by this user"},
      {"data folder 0500", true, fs::perms::owner_read | fs::perms::owner_exec,
       "cannot be written by this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_data_folder();
    const auto before = names_in(data_root());
    const fs::path target = c.folder ? data_root() : store();
    fs::permissions(target, c.mode);

    const Started refused = start();
    expect_said(refused, {target.string(), c.found, "chmod u+w"});
    if (!c.folder) {
      EXPECT_NE(refused.said.find((data_root() / "backups").string()), std::string::npos);
    }
    EXPECT_EQ(names_in(data_root()), before);

    fs::permissions(
        target, c.folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    Started served = start();
    ASSERT_TRUE(served.state.has_value()) << served.state.error().code << "\n" << served.said;
    EXPECT_EQ(projects_in(**served.state), 1);
  }
}

TEST_F(StoreStartTest, SideFilesAndALinkToNowhereAreSaidInWords) {
  struct Case {
    const char* name;
    const char* file;  // the entry at fault, in the data folder
    std::function<void(const fs::path& entry)> make;
    const char* found;
  };
  const Case cases[] = {
      {"an unreadable log", "quorlen.sqlite3-wal",
       [](const fs::path& entry) {
         write_text(entry, "");
         fs::permissions(entry, fs::perms::none);
       },
       "cannot be read and written by this user"},
      {"a log that is a folder", "quorlen.sqlite3-wal",
       [](const fs::path& entry) { fs::create_directories(entry / "inside"); }, "is a folder"},
      {"a shared-memory index that is a folder", "quorlen.sqlite3-shm",
       [](const fs::path& entry) { fs::create_directories(entry); }, "is a folder"},
      {"a log beside a missing store", "quorlen.sqlite3-wal",
       [](const fs::path& entry) {
         fs::remove(entry.parent_path() / "quorlen.sqlite3");
         write_text(entry, "frames");
       },
       "holds a write-ahead log, but the store is missing"},
      {"a log beside an empty store", "quorlen.sqlite3-wal",
       [](const fs::path& entry) {
         write_text(entry.parent_path() / "quorlen.sqlite3", "");
         write_text(entry, "frames");
       },
       "holds a write-ahead log, but the store is empty"},
      {"a store that is a link to nowhere", "quorlen.sqlite3",
       [](const fs::path& entry) {
         fs::remove(entry);
         fs::create_symlink(entry.parent_path() / "moved.sqlite3", entry);
       },
       "is a link to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_data_folder();
    const fs::path entry = data_root() / c.file;
    c.make(entry);
    const auto before = names_in(data_root());

    const Started refused = start();
    expect_said(refused, {"Quorlen cannot start: ", entry.string(), c.found});
    EXPECT_EQ(names_in(data_root()), before);
    std::error_code ec;
    fs::permissions(entry, fs::perms::owner_all, fs::perm_options::nofollow, ec);
  }
}

TEST_F(StoreStartTest, AnEmptyStoreBesideBackupsOrProjectsIsRefusedNamingTheNewestBackup) {
  const fs::path backups = data_root() / "backups";
  const fs::path newest = backups / "quorlen-backup-20250102-030405-bbbbbbbb";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> said;  // empty: a new store
  };
  const Case cases[] = {
      {"beside backups",
       [&] {
         backup::testing::make_backup(backups / "quorlen-backup-20240101-000000-aaaaaaaa");
         backup::testing::make_backup(newest);
         // Named later, but without the manifest a finished backup has.
         backup::testing::make_store(backups / "quorlen-backup-20260101-000000-cccccccc" /
                                     "quorlen.sqlite3");
       },
       {"is empty", "the newest finished backup, " + newest.string() + ",",
        "cp " + shell_quote((newest / "quorlen.sqlite3").string()) + " " +
            shell_quote(store().string())}},
      {"beside a project",
       [&] { write_text(data_root() / "projects/p1/doc.txt", "words"); },
       {"is empty", "No finished backup is in " + backups.string(),
        "&& mv " + shell_quote(store().string()) + " "}},
      {"alone: a first start killed early", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    c.make();
    write_text(store(), "");
    const auto before = names_in(data_root());

    Started started = start();
    if (c.said.empty()) {
      ASSERT_TRUE(started.state.has_value()) << started.said;
      EXPECT_EQ(projects_in(**started.state), 0);
      continue;
    }
    expect_said(started, c.said);
    EXPECT_EQ(fs::file_size(store()), 0u);
    EXPECT_EQ(names_in(data_root()), before);
  }
}

// Another program's database at the store's path: the start writes nothing into it.
TEST_F(StoreStartTest, AnotherProgramsDatabaseIsRefusedAndNotOneByteChanges) {
  fs::remove_all(app_dir());
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  {
    // A file another program made: a table of its own and no application_id of ours.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
    const int rc =
        sqlite3_exec(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');", nullptr,
                     nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  const std::string bytes = quorlen::testing::read_text(store());
  const auto before = names_in(data_root());

  const Started refused = start();
  expect_said(refused, {store().string() + " is another program's database",
                        (data_root() / "backups").string()});
  EXPECT_EQ(quorlen::testing::read_text(store()), bytes);
  EXPECT_EQ(names_in(data_root()), before);
}

// A store kept on another disk behind a link is served as before; one behind
// a link that must be refused is named with the file the link leads to, and
// its remedy sets the link aside, never the file behind it.
TEST_F(StoreStartTest, AStoreBehindALinkIsServedAndRefusedOnlyNamingWhereTheLinkLeads) {
  make_data_folder();
  const fs::path elsewhere = dir_ / "other disk" / "quorlen.sqlite3";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(store(), elsewhere);
  fs::create_symlink(elsewhere, store());

  {
    Started served = start();
    ASSERT_TRUE(served.state.has_value()) << served.state.error().code << "\n" << served.said;
    EXPECT_EQ(projects_in(**served.state), 1);
    // SQLite keeps the log beside the file the link leads to.
    EXPECT_TRUE(fs::exists(elsewhere.string() + "-wal"));
    EXPECT_FALSE(fs::exists(store().string() + "-wal"));
  }

  fs::remove(elsewhere);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(elsewhere.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, "CREATE TABLE notes (body TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  const std::string bytes = quorlen::testing::read_text(elsewhere);
  const Started refused = start();
  expect_said(refused, {"its store " + store().string() + " (a link to " +
                            fs::canonical(elsewhere).string() + ") is another program's database",
                        "&& mv " + shell_quote(store().string()) + " "});
  EXPECT_EQ(refused.said.find("mv " + shell_quote(elsewhere.string())), std::string::npos)
      << refused.said;
  EXPECT_EQ(quorlen::testing::read_text(elsewhere), bytes);
}

TEST_F(StoreStartTest, ADamagedStoreStopsTheStartInWordsAndNothingIsWrittenIntoIt) {
  struct Case {
    const char* name;
    const char* table;  // whose pages are damaged
    bool killed;        // the last run did not end cleanly
  };
  const Case cases[] = {
      // Nothing the start reads: found by the check an unclean end calls for.
      {"pages the start does not read, after a killed run", "pronunciations", true},
      // Found by SQLite at the start's own reads, after a clean end.
      {"pages the start reads", "jobs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_data_folder();
    damage_table(store(), c.table);
    if (c.killed) {
      leave_killed_run(store(),
                       "INSERT INTO projects(id, project_type, title, status, locale, "
                       "created_at, updated_at) VALUES ('logged', 'tts_document', "
                       "'Logged', 'active', 'en', 2, 2);");
    }
    const auto before = names_in(data_root());
    std::map<std::string, std::string> bytes;
    for (const std::string& name : before) {
      if (name.starts_with("quorlen.sqlite3")) {
        bytes[name] = quorlen::testing::read_text(data_root() / name);
      }
    }

    const Started refused = start();
    expect_said(refused,
                {"Quorlen cannot start: its store " + store().string() + " is damaged", "mkdir "});
    EXPECT_EQ(names_in(data_root()), before);
    for (const auto& [name, content] : bytes) {
      EXPECT_EQ(quorlen::testing::read_text(data_root() / name), content) << name;
    }
  }
}

// The words a refused start prints are followed as they stand, by the shell,
// in a data folder whose path holds a quote: the newest finished backup's
// store takes the store's place, and the old log, set aside with its store,
// replays into neither.
TEST_F(StoreStartTest, ItsRemedyFollowedWordForWordPutsTheBackupBackWithoutTheOldLog) {
  app_name_ = "Ann's app";
  make_data_folder();
  const fs::path backups = data_root() / "backups";
  backup::testing::make_backup(backups / "quorlen-backup-20240101-000000-aaaaaaaa", {},
                               "INSERT INTO projects(id, project_type, title, status, locale, "
                               "created_at, updated_at) VALUES ('old', 'tts_document', 'Older', "
                               "'active', 'en', 1, 1);");
  backup::testing::make_backup(backups / "quorlen-backup-20250102-030405-bbbbbbbb", {},
                               "INSERT INTO projects(id, project_type, title, status, locale, "
                               "created_at, updated_at) VALUES ('back', 'tts_document', 'Backed "
                               "up', 'active', 'en', 1, 1);");
  damage_table(store(), "pronunciations");
  // The log holds a commit of its own that would land in whatever store it sits beside.
  leave_killed_run(store(),
                   "INSERT INTO projects(id, project_type, title, status, locale, "
                   "created_at, updated_at) VALUES ('logged', 'tts_document', 'Only in "
                   "the log', 'active', 'en', 2, 2);");

  const Started refused = start();
  expect_said(refused, {"is damaged"});
  const std::string from = "in the store's place, run: ";
  const std::size_t begin = refused.said.find(from);
  const std::size_t end = refused.said.find("; or, to start afresh", begin);
  ASSERT_NE(begin, std::string::npos) << refused.said;
  ASSERT_NE(end, std::string::npos) << refused.said;
  const std::string command = refused.said.substr(begin + from.size(), end - begin - from.size());
  ASSERT_EQ(std::system(("/bin/sh -c " + shell_quote(command)).c_str()), 0) << command;

  // The old store is kept whole, with its log, in the one folder the words name.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data_root())) {
    if (entry.path().filename().string().starts_with("store-set-aside-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(names_in(aside[0]), (std::vector<std::string>{"quorlen.sqlite3", "quorlen.sqlite3-shm",
                                                          "quorlen.sqlite3-wal"}));
  Started served = start();
  ASSERT_TRUE(served.state.has_value()) << served.state.error().code << "\n" << served.said;
  {
    auto guard = database::lock_database((*served.state)->database_handle);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->query_one<std::string>("PRAGMA integrity_check").value_or(""), "ok");
  }
  served.state = fail(database::database_error());  // closes the store
  EXPECT_EQ(titles_in(store()), std::vector<std::string>{"Backed up"});
}

}  // namespace
}  // namespace quorlen::app
