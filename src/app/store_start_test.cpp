#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/setup.h"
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
  fs::path app_dir() const { return dir_ / "app"; }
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
  const fs::path newest = backups / "quorlen-backup-20250102T030405Z-bbbbbbbb";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> said;  // empty: a new store
  };
  const Case cases[] = {
      {"beside backups",
       [&] {
         backup::testing::make_backup(backups / "quorlen-backup-20240101T000000Z-aaaaaaaa");
         backup::testing::make_backup(newest);
         fs::create_directories(backups / ".quorlen-backup-20260101T000000Z-cccccccc.tmp");
       },
       {"is empty", "copy " + (newest / "quorlen.sqlite3").string() + " over " + store().string()}},
      {"beside a project",
       [&] { write_text(data_root() / "projects/p1/doc.txt", "words"); },
       {"is empty", "No backup is in " + backups.string(), "move " + store().string() + " away"}},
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

}  // namespace
}  // namespace quorlen::app
