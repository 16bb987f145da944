/*
 * Checks what a start does to a data folder on a real file system: the folders and store it makes,
 * a staged restore and its rollback, leftovers of killed work, full disks and stores that do not
 * open. Most tests write a state below the fixture's temporary folder, call start(), then compare
 * file names, bytes, store rows and the words on standard error. Interrupted work is made by a
 * forked child that a hook kills with SIGKILL at a chosen rename, write or copy; the parent then
 * runs the next start on what is left. Hooks and faults are scoped objects, so the start that must
 * recover runs after their scope has ended. A test that runs several cases clears its folders at
 * the top of each pass, as the cases share one temporary folder.
 */
#include "app/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>

#include "application/diarization.h"
#include "common/export_files.h"
#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/hashing.h"
#include "common/shell_quote.h"
#include "common/storage_space.h"
#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_creation.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/backup/restore_staging.h"
#include "infrastructure/backup/testing/backup_fixture.h"
#include "infrastructure/database/testing/outside_writer.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "ipc/audio_export.h"
#include "ipc/stt/media_import.h"
#include "platform/keychain/memory_vault.h"
#include "platform/process.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

// Reads the "field" detail when the error has details, and falls back to the code when it has
// none. An error whose details lack "field", such as the "storage_full" ones with "place", does
// not fit this helper.
std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : error.code;
}

// Lists one level only and does not look inside subfolders. A missing folder makes
// directory_iterator throw, which fails the test, so an empty set means the folder was there and
// empty. The set is sorted, so a name that begins with a dot comes before names that begin with a
// digit or a letter.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Digest of every file below root except temp/, by relative path.
std::map<std::string, std::string> digests(const fs::path& root) {
  // Two of these maps compare equal only when the same relative paths hold the same bytes. That is
  // how the tests show that a failed restore changed nothing; empty folders do not show up in it.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(root);
    // The first component of the relative path decides, so only temp directly under root is
    // skipped and a deeper folder called temp would still be read. Temp has to be left out because
    // the marker, the staged copy and the rollback folder come and go there while the live data
    // must stay the same.
    if (*relative.begin() == "temp") {
      // Keeps the iterator from going down into temp; the continue alone would skip only the
      // folder's own entry and still visit what is in it.
      it.disable_recursion_pending();
      continue;
    }
    // Folders are passed over, as they have no bytes to digest. is_regular_file follows links, so
    // a link to a file would be recorded with the bytes of its target.
    if (it->is_regular_file()) out[relative.string()] = sha256_hex(read_text(it->path()));
  }
  return out;
}

// Runs work in a child process that a hook kills (SIGKILL) at the step it
// picks, so no destructor or clean-up of the killed program runs; fails the
// test unless the child died that way.
void run_killed(const std::function<void()>& work) {
  // The child gets a copy of the whole test process, hooks and open state included, so work can
  // use what the test prepared. Nothing it changes in memory comes back; only its changes on disk
  // do.
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  // When work returns, because an early step failed or the hook's step was never reached, the
  // child leaves with status 1. The parent then sees an exit instead of a signal and fails the
  // test, so a kill that did not happen cannot pass unnoticed.
  if (program == 0) {
    work();
    ::_exit(1);
  }
  int status = 0;
  // A failed ASSERT here returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Runs a query with a single integer result under the store's lock, which is let go on return. A
// query that fails records a test failure with its text and gives -1, a value no COUNT(*) can
// have.
std::int64_t query(application::AppState& state, const std::string& sql) {
  auto guard = database::lock_database(state.database_handle);
  EXPECT_TRUE(guard.has_value());
  auto value = (*guard)->query_one<std::int64_t>(sql);
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

// The store before a restore: its one project, 'live', tells the tests whether the old store is
// still the one in use.
const char* const kLiveSql =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
    "VALUES ('live', 'tts_document', 'Live', 'active', 'en', 1, 1);";

// The store inside the backup. Its project 'restored' marks it as the restored one. The enabled
// profile with a credential reference and the cached voices are there because a start that applies
// a restore has to disconnect the first and empty the second.
const char* const kBackupSql =
    "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
    "VALUES ('restored', 'tts_document', 'Restored', 'active', 'en', 1, 1);"
    "INSERT INTO engine_profiles(id, engine_id, label, credential_reference, enabled, "
    "created_at, updated_at) VALUES ('openai', 'openai', 'OpenAI Text to Speech', "
    "'provider:openai:6f1c3f0e-8d4b-4a8e-9a55-0c2f4b1d2e3f', 1, 1, 1);"
    "INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) "
    "VALUES ('openai', '[]', 9, 1);";

// Gives each test its own temporary folder and the paths of the data folder inside it. Tests build
// a state with make_live_data and stage_backup, both, one or neither, and then call start().
// Nothing is made on disk until a test asks for it, so a bare start() is a first start.
class SetupTest : public ::testing::Test {
 protected:
  // The folder handed to prepare_application_state, which puts QuorlenData under it. Tests that
  // move or copy the data folder move or copy this one.
  fs::path app_dir() const { return dir_ / "app"; }
  fs::path data_root() const { return app_dir() / "QuorlenData"; }
  fs::path temp() const { return data_root() / "temp"; }
  // The part after "restore-stage-" is free, but the prefix is not: a marker naming a folder
  // without it is refused, as RefusedRestoresMoveNothing shows.
  fs::path staged() const { return temp() / "restore-stage-1234"; }

  // Runs the preparation alone, without setup_application and so without a shell or a bound port.
  // Each call has a new in-memory vault, so no secret carries over from one start to the next. The
  // store stays open for as long as the returned state is held.
  Result<std::shared_ptr<application::AppState>> start() {
    return prepare_application_state(app_dir(), std::make_shared<platform::MemoryVault>());
  }

  // A data folder from an earlier run: a store holding project "live" and a file.
  void make_live_data() {
    // Leaves exactly three files outside temp: the store, projects/live/doc.txt and
    // recovery/s1/chunk.wav. Tests that compare digests count on that.
    backup::testing::make_store(data_root() / "quorlen.sqlite3", kLiveSql);
    write_text(data_root() / "projects/live/doc.txt", "live document");
    write_text(data_root() / "recovery/s1/chunk.wav", "live recovery");
    // Runs after the files are written, so it also has to accept folders that exist already and
    // add those still missing.
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
  }

  // A staged backup with project "restored", a connected profile and cached voices.
  void stage_backup() {
    // The manifest made here lists three copied files in the order projects/p1/a.txt,
    // quorlen.sqlite3, recovery/r1/x.bin. Tests that fail or kill "the second copy" or "the last
    // copy" depend on this order, so another file added here shifts their numbers.
    backup::testing::make_backup(
        staged(),
        {{"projects/p1/a.txt", "restored file"}, {"recovery/r1/x.bin", "restored recovery"}},
        kBackupSql);
    // The marker is what makes a start apply the restore; a staged folder that no marker names is
    // swept instead. It holds the folder's bare name, not a path.
    write_text(temp() / "pending-restore.json",
               backup::serialize_restore_marker(staged().filename().string()));
  }

  // Everything a test writes, the folders that stand for the user's own included, lives under this
  // one.
  TempDir dir_;
};

TEST_F(SetupTest, FirstStartCreatesExactlyTheLayout) {
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  std::set<std::string> expected{"projects", "cache", "logs", "backups", "temp", "recovery"};
  std::set<std::string> found = names_in(data_root());
  // The main store file has to be there. The -wal and -shm files may or may not be, depending on
  // the state of SQLite's log, so they are taken out of the set without a check and the rest can
  // be compared exactly.
  for (const char* store : {"quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm"}) {
    if (found.erase(store) == 0 && std::string(store) == "quorlen.sqlite3") ADD_FAILURE();
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
  EXPECT_TRUE(fs::is_empty(temp() / "previews"));
  struct stat info {};
  ASSERT_EQ(::stat(data_root().c_str(), &info), 0);
  // Only the owner may enter the data folder. The mask leaves the permission bits and drops the
  // file type that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ((*state)->data_root, data_root());
  EXPECT_EQ((*state)->database_path, data_root() / "quorlen.sqlite3");
  EXPECT_NE((*state)->vault, nullptr);
  // Speaker labelling is there, and answers as it does without model files.
  ASSERT_NE((*state)->diarization, nullptr);
  auto models = (*state)->diarization->models_dir();
  // With no model files a lookup has to give an error, not crash, so the state can be made on a
  // machine that has no models.
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().code, "diarization_model_missing");
  // A new store has gone through every migration; a migration added later changes this number.
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM engine_profiles"), 0);
}

TEST_F(SetupTest, PreviewsAreEmptiedWithoutFollowingLinks) {
  write_text(dir_ / "outside/keep.txt", "keep");
  write_text(temp() / "previews/old.wav", "old");
  write_text(temp() / "previews/sub/older.wav", "older");
  // The link sits one level down, so an emptying that checks only the top level and then walks
  // through links would delete the file outside.
  fs::create_directory_symlink(dir_ / "outside", temp() / "previews/sub/link");
  // Held open across the start: a folder removed and made again would leave
  // this one without a name.
  const int held = ::open((temp() / "previews").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(fs::is_directory(temp() / "previews"));
  EXPECT_TRUE(fs::is_empty(temp() / "previews"));
  EXPECT_EQ(read_text(dir_ / "outside/keep.txt"), "keep");
  // The folder itself stays: a full disk could not make it again.
  struct stat after {};
  ASSERT_EQ(::fstat(held, &after), 0);
  ::close(held);
  // The open descriptor still leads to the original folder. A removed folder has no links left, so
  // a count above zero shows that the start emptied the folder in place.
  EXPECT_GT(after.st_nlink, 0u);
}

TEST_F(SetupTest, APreviewFolderADiskHasNoRoomForWaitsForTheFirstPreview) {
  // A small file system in memory with few file entries, so it can be filled for real. Mounting
  // needs rights the test may not have; it is skipped then.
  testing::SmallTmpfs disk("nr_inodes=64");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const fs::path root = disk.path() / "QuorlenData";
  ASSERT_TRUE(create_data_layout(root).has_value());
  // The layout is made first, because it needs entries itself. From here on no file or folder can
  // be created on this disk.
  disk.fill_entries();
  // The call succeeds although the folder could not be made: previews are something a start can do
  // without, and a full disk must not stop the start because of them.
  EXPECT_TRUE(empty_preview_folder(root).has_value());
  EXPECT_FALSE(fs::exists(root / "temp/previews"));
}

TEST_F(SetupTest, PreviewFolderThatIsALinkIsRefused) {
  // One target outside the data folder and one inside it: a link is refused wherever it leads.
  const fs::path targets[] = {dir_ / "outside", data_root() / "projects/inside"};
  for (const fs::path& target : targets) {
    // On the second pass this is the link left by the first. remove_all removes a link itself and
    // does not follow it, so the first target keeps its file.
    fs::remove_all(temp() / "previews");
    write_text(target / "keep.wav", "keep");
    // Needed on the first pass, when nothing has made temp yet and the link would have no folder
    // to stand in.
    fs::create_directories(temp());
    fs::create_directory_symlink(target, temp() / "previews");
    auto state = start();
    ASSERT_FALSE(state.has_value()) << target;
    EXPECT_EQ(field_of(state.error()), "path");
    EXPECT_EQ(read_text(target / "keep.wav"), "keep");
    // The start neither follows the link nor replaces it with a real folder; it stops and leaves
    // the entry as it found it.
    EXPECT_TRUE(fs::is_symlink(temp() / "previews"));
  }
}

// The plain successful restore, checked in three places: the rows of the store, the files on disk
// and the contents of temp.
TEST_F(SetupTest, StagedRestoreIsAppliedAndDisconnectsProviders) {
  make_live_data();
  stage_backup();
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  auto& s = **state;
  EXPECT_EQ(query(s, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
  EXPECT_EQ(query(s, "SELECT COUNT(*) FROM projects WHERE id = 'live'"), 0);
  // A restored profile must be neither enabled nor hold a credential reference. The OR makes
  // either one alone count, so a half-disconnected profile fails too.
  EXPECT_EQ(query(s,
                  "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1 OR "
                  "credential_reference IS NOT NULL"),
            0);
  // The profile row itself survives; the restore disconnects it and does not delete it.
  EXPECT_EQ(query(s, "SELECT COUNT(*) FROM engine_profiles"), 1);
  EXPECT_EQ(query(s, "SELECT COUNT(*) FROM provider_voice_cache"), 0);
  EXPECT_EQ(read_text(data_root() / "projects/p1/a.txt"), "restored file");
  EXPECT_EQ(read_text(data_root() / "recovery/r1/x.bin"), "restored recovery");
  // The restore replaces the projects folder as a whole. A merge would have left the old project
  // beside the restored one.
  EXPECT_FALSE(fs::exists(data_root() / "projects/live"));
  // Marker, staged folder and rollback folder are gone; every child exists.
  EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
  for (const char* child : {"projects", "cache", "logs", "backups", "temp", "recovery"}) {
    EXPECT_TRUE(fs::is_directory(data_root() / child)) << child;
  }
}

TEST_F(SetupTest, FailedApplyLeavesLiveDataAndMarker) {
  make_live_data();
  stage_backup();
  const auto before = digests(data_root());
  // Guards the comparison below: with nothing in the live data, "unchanged" would prove nothing.
  ASSERT_EQ(before.size(), 3u);
  // The second copy fails, after the store and one file came in.
  int calls = 0;
  auto failing = [&](const fs::path& source, const fs::path& target) -> Result<backup::HashedFile> {
    if (++calls == 2) return fail(filesystem_error());
    return backup::copy_file_hashed(source, target);
  };
  auto applied = apply_pending_restore(data_root(), failing);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "filesystem_operation_failed");
  // The error came after copying had begun, so equality here means that what was copied in was
  // removed and the originals were moved back.
  EXPECT_EQ(digests(data_root()), before);
  EXPECT_TRUE(fs::exists(temp() / "pending-restore.json"));
  // The apply copies out of the staged folder and moves nothing from it, so the folder is still
  // whole for another try.
  EXPECT_TRUE(fs::exists(staged() / "manifest.json"));

  // The next start tries again and succeeds.
  auto state = start();
  // This start uses the ordinary copier on the same marker and the same staged folder, with no
  // repair in between.
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
}

// A disk with room for the staged copy but not for the apply's: the start
// stops before anything moves, says why on standard error, and applies the
// restore once there is room.
TEST_F(SetupTest, ARestoreWithoutRoomStopsTheStartSayingWhyAndHowToDiscardIt) {
  make_live_data();
  stage_backup();
  const auto before = digests(data_root());
  auto manifest = backup::read_backup_manifest(staged());
  ASSERT_TRUE(manifest.has_value());
  // Taken from the manifest, so the cases below sit exactly on the limit however large the
  // fixture's files are.
  const std::uint64_t needed = backup::restore_bytes_needed(*manifest);
  // One way to run out of room. Either the check made beforehand finds too little, or that check
  // passes and a copy then meets the full disk.
  struct Case {
    const char* name;
    std::uint64_t free;  // what the data folder's file system has left
    bool copy_fails;     // the copy meets the full disk all the same
  };
  // One byte short is refused and exactly the needed number is accepted, so the third case gets
  // past the check and reaches the copies. Only there do the live items move and have to be put
  // back.
  const Case cases[] = {{"too little room", needed - 1, false},
                        {"no room at all", 0, false},
                        {"room that goes while copying", needed, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the file system's own answer whatever path is asked about, so no disk has to
    // be filled.
    ScopedFreeSpaceHook room(
        [&](const fs::path&) -> std::optional<std::uint64_t> { return c.free; });
    std::optional<ScopedStorageFault> full;
    // Only writes below the live projects folder meet the full disk. The rest of the start, such
    // as the store and temp, keeps working, so the failure comes from the copy itself. The
    // optional keeps the fault in force until the end of this pass.
    if (c.copy_fails) full.emplace(quorlen::testing::full_under(data_root() / "projects"));
    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code, "storage_full");
    EXPECT_EQ(state.error().safe_details->at("place"), "data_folder");
    EXPECT_EQ(digests(data_root()), before);
    // Neither a rollback folder nor a journal is left, even in the case that had moved items and
    // put them back. The previews folder is there because the start makes it before it turns to
    // the restore.
    EXPECT_EQ(names_in(temp()), (std::set<std::string>{"pending-restore.json", "previews",
                                                       staged().filename().string()}));
    EXPECT_NE(said.find("the disk holding the data folder " + data_root().string() + " is full"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("removing " + (temp() / "pending-restore.json").string()),
              std::string::npos)
        << said;
    // The byte counts belong to the check made before the copies. A copy that meets the full disk
    // is not expected to give them.
    if (!c.copy_fails) {
      EXPECT_EQ(state.error().safe_details->at("neededBytes"), std::to_string(needed));
      EXPECT_NE(said.find("needs " + std::to_string(needed) + " bytes free there, and " +
                          std::to_string(c.free) + " bytes are free"),
                std::string::npos)
          << said;
    }
  }
  // The hook and the fault ended with the loop, so this start sees the real free space.
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
}

TEST_F(SetupTest, FailedApplyRemovesWhatDidNotExistBefore) {
  // No recovery folder in the data folder: the copied one goes, nothing comes back for it.
  backup::testing::make_store(data_root() / "quorlen.sqlite3", kLiveSql);
  write_text(data_root() / "projects/live/doc.txt", "live document");
  // Made by hand, since this test skips make_live_data and its layout: create_data_layout would
  // add the recovery folder that has to be missing.
  fs::create_directories(temp());
  stage_backup();
  const auto before = digests(data_root());
  // Copies first and reports the failure afterwards, so x.bin and the new recovery folder are on
  // disk when the rollback begins.
  auto fail_last = [&](const fs::path& source,
                       const fs::path& target) -> Result<backup::HashedFile> {
    auto copied = backup::copy_file_hashed(source, target);
    if (source.filename() == "x.bin") return fail(validation_error("backup_size"));
    return copied;
  };
  auto applied = apply_pending_restore(data_root(), fail_last);
  ASSERT_FALSE(applied.has_value());
  // The caller gets the copy's own error. A rollback that works does not put another error in its
  // place.
  EXPECT_EQ(field_of(applied.error()), "backup_size");
  // The folder did not exist before, so it has to go entirely; an empty recovery folder left
  // behind would also be a change, and one that the digests below could not see.
  EXPECT_FALSE(fs::exists(data_root() / "recovery"));
  EXPECT_EQ(digests(data_root()), before);
}

// Calls the two steps, apply and rollback, directly, without the journal and marker handling of
// apply_pending_restore, so that the records between them can be looked at.
TEST_F(SetupTest, RollbackKeepsItemsThatWereNeverMoved) {
  make_live_data();
  stage_backup();
  const auto before = digests(data_root());
  auto manifest = backup::read_backup_manifest(staged());
  ASSERT_TRUE(manifest.has_value());
  // The store moves aside; "projects" cannot (its place in the rollback
  // folder is taken), so "recovery" is never tried.
  const fs::path rollback = temp() / "restore-rollback-test";
  // A folder with something in it cannot be replaced by a rename, so moving the live projects here
  // is refused.
  write_text(rollback / "projects/taken", "x");
  // What was absent has to be worked out before any move: afterwards a moved item is missing too
  // and could not be told from one that never existed.
  RestoreRecords records{absent_restore_items(data_root()), {}};
  auto applied = apply_staged_restore(data_root(), staged(), rollback, *manifest, records,
                                      [](const fs::path& source, const fs::path& target) {
                                        return backup::copy_file_hashed(source, target);
                                      });
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, "filesystem_operation_failed");
  // The store alone was recorded. The rollback goes by these records, so projects and recovery,
  // which are still live, must not be taken for copies and removed.
  ASSERT_EQ(records.moves.size(), 1u);
  ASSERT_TRUE(roll_back_restore(data_root(), records).has_value());
  EXPECT_EQ(digests(data_root()), before);
  // What was already in the rollback folder does not belong to this attempt and is left alone.
  EXPECT_EQ(read_text(rollback / "projects/taken"), "x");
}

TEST_F(SetupTest, WhatCannotBePutBackStaysInTheRollbackFolder) {
  // One reason why an original cannot return to its live name.
  struct Case {
    const char* name;
    int error;  // errno of the refused rename back; 0: a folder appears at the live path
  };
  // EIO makes the rename itself fail. With 0 the hook lets the rename go ahead but first puts
  // something at the live name, which the rename must not replace.
  const Case cases[] = {{"the rename back fails", EIO}, {"a file appeared meanwhile", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    make_live_data();
    stage_backup();
    const auto before = digests(data_root());
    // The last copy fails; putting "projects" back then goes wrong.
    auto fail_last = [](const fs::path& source,
                        const fs::path& target) -> Result<backup::HashedFile> {
      // Fails at the last copy without writing it. By then all live items have been moved aside,
      // so all of them have to come back.
      if (source.filename() == "x.bin") return fail(filesystem_error());
      return backup::copy_file_hashed(source, target);
    };
    {
      // Called before the real step; 0 lets it go on and any other value is the errno it fails
      // with. The moves into the rollback folder have another target, so only the way back to
      // projects is disturbed.
      ScopedFinalRenameHook hook([&](FinalRenameCall, const fs::path&, const fs::path& to) {
        if (to != data_root() / "projects") return 0;
        if (c.error != 0) return c.error;
        // Creates projects with a file in it just before the rename, as another program could
        // between the rollback's removal of the copied folder and its rename.
        write_text(to / "appeared.txt", "appeared");
        return 0;
      });
      auto applied = apply_pending_restore(data_root(), fail_last);
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().code, "filesystem_operation_failed");
      ASSERT_TRUE(applied.error().safe_details.has_value());
      // Only the item that could not go back is named. Recovery, checked below, returned although
      // projects failed.
      EXPECT_EQ(applied.error().safe_details->at("items"), "projects");
      const std::string rollback = applied.error().safe_details->at("rollback");
      // The path is relative to the data folder, so the test has to join it to data_root() before
      // reading.
      ASSERT_TRUE(rollback.starts_with("temp/restore-rollback-")) << rollback;
      // The original projects are kept under the rollback name, whole.
      EXPECT_EQ(read_text(data_root() / rollback / "projects/live/doc.txt"), "live document");
      // Everything else is back.
      EXPECT_EQ(read_text(data_root() / "recovery/s1/chunk.wav"), "live recovery");
      if (c.error == 0) {
        EXPECT_EQ(read_text(data_root() / "projects/appeared.txt"), "appeared");
      }
    }
    // The next start puts the rest back, then applies the restore again.
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
    // The rollback folder goes once its contents are no longer needed, in the case where a foreign
    // file was in the way as well.
    EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
    EXPECT_EQ(read_text(data_root() / "projects/p1/a.txt"), "restored file");
    EXPECT_FALSE(fs::exists(data_root() / "projects/live"));
  }
}

TEST_F(SetupTest, AnApplyKilledPartWayComesBackWhole) {
  // Copies in manifest order: projects/p1/a.txt, quorlen.sqlite3, recovery/r1/x.bin.
  struct Case {
    const char* name;
    int killed_at;     // the copy during which the program dies
    bool half_copied;  // after writing half of that file
    bool retry_fails;
  };
  // Dying at copy 1 leaves every live item moved aside and nothing copied in. Dying at copy 2
  // leaves p1/a.txt in place and the first half of the store, a file that SQLite could not use.
  const Case cases[] = {
      {"after the moves, retry succeeds", 1, false, false},
      {"after the moves, retry fails", 1, false, true},
      {"half through the store, retry succeeds", 2, true, false},
      {"half through the store, retry fails", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    make_live_data();
    stage_backup();
    const auto before = digests(data_root());

    const pid_t program = fork();
    ASSERT_GE(program, 0);
    // The child runs the apply with a copier that ends the process, so no rollback code runs in it
    // and only the journal tells the next start what happened.
    if (program == 0) {
      int calls = 0;
      auto dying = [&](const fs::path& source,
                       const fs::path& target) -> Result<backup::HashedFile> {
        if (++calls == c.killed_at) {
          if (c.half_copied) {
            std::string half = read_text(source);
            // Cut to half its bytes, as a copy stopped in the middle of writing would be.
            half.resize(half.size() / 2);
            write_text(target, half);
          }
          ::raise(SIGKILL);
        }
        return backup::copy_file_hashed(source, target);
      };
      (void)apply_pending_restore(data_root(), dying);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Makes sure the kill came after the moves. Otherwise the recovery below would have nothing to
    // recover.
    ASSERT_NE(digests(data_root()), before);  // the live data is torn now

    if (c.retry_fails) {
      int calls = 0;
      auto failing = [&](const fs::path& source,
                         const fs::path& target) -> Result<backup::HashedFile> {
        // The retry begins again at the first file: copies 1 and 2 go through and copy 3,
        // recovery/r1/x.bin, fails. The expected result is the data from before the kill, which
        // shows that the originals were put back before the second attempt moved them again.
        if (++calls == 3) return fail(filesystem_error());
        return backup::copy_file_hashed(source, target);
      };
      auto retried = apply_pending_restore(data_root(), failing);
      ASSERT_FALSE(retried.has_value());
      EXPECT_EQ(retried.error().code, "filesystem_operation_failed");
      EXPECT_EQ(digests(data_root()), before);
      // Previews is missing from this set because apply_pending_restore is called directly,
      // without the rest of a start.
      EXPECT_EQ(names_in(temp()),
                (std::set<std::string>{"pending-restore.json", "restore-stage-1234"}));
    } else {
      auto state = start();
      ASSERT_TRUE(state.has_value()) << state.error().code;
      EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
      EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'live'"), 0);
      EXPECT_EQ(read_text(data_root() / "recovery/r1/x.bin"), "restored recovery");
      EXPECT_FALSE(fs::exists(data_root() / "projects/live"));
      EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
    }
  }
}

// Builds by hand the state between "the restore took effect" and "its leftovers are removed", as
// no copier hook runs in that stretch.
TEST_F(SetupTest, ARestoreKilledDuringItsCleanUpIsFinishedByTheNextStart) {
  make_live_data();
  stage_backup();
  // As the applied restore left it: the staged files are live, the old data
  // still sits in the rollback folder, the journal says the restore took effect.
  const fs::path rollback = temp() / "restore-rollback-1";
  fs::create_directories(rollback);
  for (const char* item : {"quorlen.sqlite3", "projects", "recovery"}) {
    // The old item goes aside and the staged one is copied to its name, the same arrangement the
    // apply makes on disk.
    fs::rename(data_root() / item, rollback / item);
    if (fs::exists(staged() / item))
      fs::copy(staged() / item, data_root() / item, fs::copy_options::recursive);
  }
  // Folder names are given without a path and are looked up in temp. The state "applied" is what
  // makes the start finish forwards; were it taken for an interrupted apply, the old data would
  // come back.
  write_text(temp() / "restore-journal.json",
             R"({"state":"applied","rollbackDirectory":"restore-rollback-1",)"
             R"("stagedDirectory":"restore-stage-1234","absent":[]})");
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
  // The start counts it as a restore: providers are disconnected.
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 0);
  // The clean-up covers the rollback folder, the staged folder, the journal and the marker.
  EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
}

// SQLite reads a -wal file lying beside a store as part of that store. Were the old log left next
// to the restored file, its rows or pages could get into it, so the restore has to move the log
// files aside along with the store.
TEST_F(SetupTest, StaleWriteAheadLogNeverReachesTheRestoredStore) {
  // A killed run left committed rows only in the store's -wal.
  const fs::path db = data_root() / "quorlen.sqlite3";
  make_live_data();
  const fs::path saved = dir_ / "saved";
  fs::create_directories(saved);
  {
    auto open = database::open_database(db);
    ASSERT_TRUE(open.has_value());
    auto guard = database::lock_database(*open);
    ASSERT_TRUE(guard.has_value());
    // Without automatic checkpoints the new row stays in the -wal file and is not written into the
    // main file.
    ASSERT_TRUE(
        (*guard)
            ->execute_batch("PRAGMA wal_autocheckpoint = 0;"
                            "INSERT INTO projects(id, project_type, title, status, locale, "
                            "created_at, updated_at) VALUES ('stale', 'tts_document', 'Stale', "
                            "'active', 'en', 2, 2);")
            .has_value());
    // Copied while the connection is still open, because closing the last connection normally
    // writes the log back into the store and removes it.
    for (const char* file : {"quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm"}) {
      fs::copy_file(data_root() / file, saved / file);
    }
  }
  // Puts the copies back after that close, so the folder looks as it does when a program dies with
  // its store open.
  for (const char* file : {"quorlen.sqlite3", "quorlen.sqlite3-wal", "quorlen.sqlite3-shm"}) {
    fs::copy_file(saved / file, data_root() / file, fs::copy_options::overwrite_existing);
  }
  // Confirms the setup: the log does hold something that could leak into the restored store.
  ASSERT_GT(fs::file_size(data_root() / "quorlen.sqlite3-wal"), 0u);
  stage_backup();
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'stale'"), 0);
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
  // A sound store answers the check with the single row 'ok'; a damaged one gives other rows and
  // the count is 0.
  EXPECT_EQ(
      query(**state, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
      1);
}

// Each refusal comes before the first move: first for a staged file that was changed, then for
// markers that name something unacceptable or do not parse.
TEST_F(SetupTest, RefusedRestoresMoveNothing) {
  make_live_data();
  stage_backup();
  const auto before = digests(data_root());
  // A digest that no longer matches: refused at validation.
  write_text(staged() / "projects/p1/a.txt", "RESTORED FILE");
  // The changed text is as long as the one it replaced, 13 bytes each, so a comparison of sizes
  // would not notice and the digest has to.
  auto changed = start();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(field_of(changed.error()), "backup_checksum");
  EXPECT_EQ(digests(data_root()), before);

  // In turn: the prefix with nothing after it, a name with a slash, one with a backslash and one
  // without the prefix. The name is joined to temp, so it must not be able to lead anywhere else.
  for (const char* name : {"restore-stage", "restore-stage-a/b", "restore-stage-a\\b", "x"}) {
    write_text(temp() / "pending-restore.json", backup::serialize_restore_marker(name));
    auto refused = start();
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(field_of(refused.error()), "restore_marker") << name;
  }
  write_text(temp() / "pending-restore.json", "not json");
  EXPECT_EQ(field_of(start().error()), "restore_marker");
  EXPECT_EQ(digests(data_root()), before);
  // A rollback folder would show that the apply had started before the marker or the digests were
  // checked.
  for (const auto& entry : fs::directory_iterator(temp())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("restore-rollback-"));
  }
}

// Puts files of finished, failed and unknown origin side by side, so that the sweep has to decide
// by what the store says of a job and not by how a file name looks.
TEST_F(SetupTest, AStartRemovesWhatKilledWorkLeft) {
  // Job j1 is completed and j2 failed, both in project p. Job j3 failed in another project, so
  // files in p that carry its name are not its leftovers. Job j4 failed in q, whose generated
  // folder becomes a link further down.
  backup::testing::make_store(
      data_root() / "quorlen.sqlite3",
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES ('p', 'tts_document', 'P', 'active', 'en', 1, 1), "
      "('q', 'tts_document', 'Q', 'active', 'en', 1, 1), "
      "('other', 'tts_document', 'O', 'active', 'en', 1, 1);"
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
      "effective_settings_json, created_at, updated_at) VALUES "
      "('j1', 'p', 'Job', 'tts_synthesis', 'completed', 'local', '{}', 1, 1), "
      "('j2', 'p', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1), "
      "('j3', 'other', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1), "
      "('j4', 'q', 'Job', 'tts_synthesis', 'failed', 'local', '{}', 1, 1);"
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, created_at) "
      "VALUES ('a1', 'j1', 'audio', 'projects/p/generated/j1.wav', 4, 1), "
      "('a2', 'j1', 'audio', 'projects/p/generated/.quorlen-named.wav', 4, 1);");
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path generated = data_root() / "projects/p/generated";
  // Three files that stay: the output recorded for j1, another file with j1's name, and a recorded
  // artifact whose hidden name looks like a temporary.
  write_text(generated / "j1.wav", "RIFF");
  write_text(generated / "j1.mp3", "a completed job's file stays");
  write_text(generated / ".quorlen-named.wav", "RIFF");
  // What job j2, killed part-way, leaves: its work folder, and its output
  // placed before its completion committed.
  for (const char* name : {".quorlen-segment-1.wav", ".quorlen-output-2.wav",
                           ".quorlen-output-2.input.txt", ".quorlen-cloud-4.mp3"}) {
    write_text(generated / ".quorlen-job-j2" / name, "partial");
  }
  // These carry the failed job's own name directly in the generated folder, outside its work
  // folder, and have to go as well.
  write_text(generated / "j2.wav", "partial");
  write_text(generated / "j2.input.txt", "an earlier build's speech input");
  // Named by no job of this project: the user's whatever their form.
  const std::vector<std::string> users = {new_uuid_v4().value_or("") + ".wav",
                                          new_uuid_v4().value_or("") + ".input.txt",
                                          ".quorlen-segment-1.wav", "j3.wav", ".quorlen-job-j3"};
  for (const std::string& name : users) write_text(generated / name, "the user's");
  // One finished backup, then one killed while it copies a large file: the
  // file-size limit ends the backup's process half-way through that copy.
  write_text(data_root() / "projects/p/source/big.bin", std::string(1 << 20, 'b'));
  auto clock = [] { return std::int64_t{1700000000000}; };
  fs::path finished;
  {
    // The connection is closed at the end of this block, before the fork: a SQLite connection must
    // not be carried into a child process.
    auto db = database::open_database(data_root() / "quorlen.sqlite3");
    ASSERT_TRUE(db.has_value());
    auto made = backup::create_backup(*db, data_root(), data_root() / "quorlen.sqlite3", clock);
    ASSERT_TRUE(made.has_value()) << made.error().code;
    finished = *made;
  }
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Past the limit the kernel sends SIGXFSZ, whose default action ends the process. The limit is
    // set in the child only, so the parent can still write large files.
    const rlimit limit{512 * 1024, 512 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::prctl(PR_SET_DUMPABLE, 0);  // no core file
    ::signal(SIGXFSZ, SIG_DFL);
    // The child opens the store itself, since the parent's connection is closed.
    auto db = database::open_database(data_root() / "quorlen.sqlite3");
    if (db) (void)backup::create_backup(*db, data_root(), data_root() / "quorlen.sqlite3", clock);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::set<std::string> backups = names_in(data_root() / "backups");
  // The finished backup and the cut one. Without the second, the sweep of backups would not be
  // tested.
  ASSERT_EQ(backups.size(), 2u);
  // A dot sorts before letters and digits, so the first name in the set is the unfinished folder.
  ASSERT_TRUE(backups.begin()->starts_with(".quorlen-backup-")) << *backups.begin();

  // Links are never followed, in the folder or as the folder.
  write_text(dir_ / "outside/j4.wav", "outside");
  // The link has the name of a j2 output, so the link is removed while the file it points to
  // stays.
  fs::create_symlink(dir_ / "outside/j4.wav", generated / "j2.ogg");
  fs::create_directories(data_root() / "projects/q");
  // The linked folder holds j4.wav, which would be j4's leftover if the sweep went in. The check
  // on that file at the end shows that it did not.
  fs::create_directory_symlink(dir_ / "outside", data_root() / "projects/q/generated");

  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(data_root() / "backups"), std::set<std::string>{finished.filename().string()});
  // The finished backup is not only still there but whole: validation reads it against its
  // manifest.
  EXPECT_TRUE(backup::validate_backup_folder(finished, backup::kRestoreSchemaLimit).has_value());
  std::set<std::string> kept(users.begin(), users.end());
  // The files missing from this set are the ones the sweep had to remove: the work folder of j2,
  // j2.wav, j2.input.txt and the link j2.ogg.
  kept.insert({".quorlen-named.wav", "j1.wav", "j1.mp3"});
  EXPECT_EQ(names_in(generated), kept);
  for (const std::string& name : users) EXPECT_EQ(read_text(generated / name), "the user's");
  EXPECT_EQ(read_text(dir_ / "outside/j4.wav"), "outside");
}

// A replace makes two renames: the user's file goes to a hidden backup name, then the finished
// temporary takes the chosen name. A kill at any point around them must leave the user with either
// the old file or the complete export, never with an empty place.
TEST_F(SetupTest, AReplaceKilledAtAnyStepLeavesTheUserFileUnderItsName) {
  using C = FinalRenameCall;
  // Where the kill falls, and what the user finds at the chosen name before and after the next
  // start.
  struct Case {
    const char* name;
    C killed_at;
    bool step_made;        // the step is made, then the program dies
    bool target_free;      // what the kill leaves at the chosen name
    const char* appears;   // written at the chosen name after the kill, if any
    const char* expected;  // at the chosen name after the start
    const char* beside;    // where the user's old file is put back beside it, if anywhere
  };
  // Only when the second rename was made does the export stay; in each other case the old file
  // comes back. In the last case somebody else's file has the name by then, so the old one returns
  // as "Chapter (2).srt" and neither is lost.
  const Case cases[] = {
      {"before the first rename", C::kBackup, false, false, nullptr, "the user's", nullptr},
      {"right after the first rename", C::kBackup, true, true, nullptr, "the user's", nullptr},
      {"between the renames", C::kRename, false, true, nullptr, "the user's", nullptr},
      {"after the second rename", C::kRename, true, false, nullptr, "the export", nullptr},
      {"between the renames, then a new file at the name", C::kRename, false, true, "someone's",
       "someone's", "Chapter (2).srt"},
  };
  const fs::path user = dir_ / "user";
  const fs::path target = user / "Chapter.srt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user);
    fs::remove_all(data_root());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    write_text(target, "the user's");
    write_text(user / "Notes.txt", "notes");
    run_killed([&] {
      auto id = new_uuid_v4();
      if (!id) return;
      // The temporary is recorded in the data folder before it is written, because the record is
      // all the next start has to find it by in a folder of the user's choice.
      auto recorded = ExportTemporary::record(data_root(), user / (".quorlen-" + *id + ".tmp"));
      if (!recorded || !write_new_file(recorded->path(), "the export")) return;
      ScopedFinalRenameHook hook([&](C call, const fs::path& from, const fs::path& to) {
        if (call != c.killed_at) return 0;
        // The hook runs before the real call, so for "right after" it makes the rename itself and
        // then dies.
        if (c.step_made) ::rename(from.c_str(), to.c_str());
        ::raise(SIGKILL);
        return 0;
      });
      (void)move_export_into_place(*recorded, target, {target, 1}, ExportWriteMode::kReplace,
                                   "srt");
    });
    // Checks that the kill left what the case says, before the start gets to change it.
    ASSERT_EQ(!fs::exists(target), c.target_free);
    if (c.appears) write_text(target, c.appears);

    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // What counts is the content under the name the user chose, whichever file it came from.
    EXPECT_EQ(read_text(target), c.expected);
    EXPECT_EQ(read_text(user / "Notes.txt"), "notes");
    std::set<std::string> expected_names{"Chapter.srt", "Notes.txt"};
    if (c.beside) {
      expected_names.insert(c.beside);
      EXPECT_EQ(read_text(user / c.beside), "the user's");
      // The start says where the user's file went.
      EXPECT_NE(log.find((user / c.beside).native()), std::string::npos) << log;
    }
    // Nothing hidden is left.
    EXPECT_EQ(names_in(user), expected_names);
    // Once the replace is settled its record goes too; otherwise a later start would act on it
    // again.
    EXPECT_TRUE(names_in(temp() / "exports").empty());
  }
}

// The ordinary way out, a numbered name beside the original, is closed in the first two cases. The
// user's bytes must still end up under a visible name that the file system accepts.
TEST_F(SetupTest, AReplaceCutShortWithNoFreeNameKeepsTheUserBytesInView) {
  using C = FinalRenameCall;
  // The name itself, 250 + 4 for ".wav", is 254 bytes and fits. With " (2)" it would be 258 and
  // would not.
  const std::string long_stem(250, 'n');  // no "<stem> (n).wav" fits in 255 bytes
  struct Case {
    const char* name;
    std::string target;
    bool numbered_taken;  // every "Keep both" name from 2 to 10000 is taken
    ExportWriteMode mode;
    C killed_at;
  };
  // In the first two cases the kill falls between the renames, so the user's file is hidden at
  // that point. In the third the chosen file has not been touched and only the export's own move
  // is cut.
  const Case cases[] = {
      {"replace, every numbered name taken", "my podcast.wav", true, ExportWriteMode::kReplace,
       C::kRename},
      {"replace, a name too long for a number", long_stem + ".wav", false,
       ExportWriteMode::kReplace, C::kRename},
      {"keep both, cut before its move", "my podcast.wav", false, ExportWriteMode::kKeepBoth,
       C::kRenameNoReplace},
  };
  const fs::path generated = data_root() / "projects/p/generated";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const fs::path target = generated / c.target;
    write_text(target, "the user's");
    std::set<std::string> others;
    if (c.numbered_taken) {
      // Fills every number the search may try, up to and including the maximum. The files are
      // empty, so they cannot be taken for the user's file when contents are compared below.
      for (int n = 2; n <= kMaxKeepBothNumber; ++n) {
        const std::string name = "my podcast (" + std::to_string(n) + ").wav";
        write_text(generated / name, "");
        others.insert(name);
      }
    }
    run_killed([&] {
      auto id = new_uuid_v4();
      if (!id) return;
      auto recorded =
          ExportTemporary::record(data_root(), generated / (".quorlen-" + *id + ".tmp.wav"));
      if (!recorded || !write_new_file(recorded->path(), "the export")) return;
      // Chosen after the names were taken, so in the keep-both case the export goes to a free name
      // and not to the user's.
      auto destination = choose_export_destination(target, c.mode, "wav");
      if (!destination) return;
      ScopedFinalRenameHook hook([&](C call, const fs::path&, const fs::path&) {
        if (call == c.killed_at) ::raise(SIGKILL);
        return 0;
      });
      (void)move_export_into_place(*recorded, target, *destination, c.mode, "wav");
    });
    // Another file takes the name before the next start.
    if (!fs::exists(target)) write_text(target, "someone's");

    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    std::vector<std::string> users;
    // The name the file ends up under is not fixed by the test; it looks for the bytes instead,
    // and holds each name it passes to the rules: visible and at most 255 bytes long.
    for (const std::string& name : names_in(generated)) {
      EXPECT_FALSE(name.starts_with(".")) << name;  // nothing hidden is left
      EXPECT_LE(name.size(), 255u);
      if (read_text(generated / name) == "the user's") users.push_back(name);
    }
    // Exactly one: none would mean the user's file was lost, two that it was duplicated.
    ASSERT_EQ(users.size(), 1u) << log;
    // When the old name was taken in the meantime, the file that took it must be intact and the
    // log must give the full new path, because the user could not guess it.
    if (users.front() != c.target) {
      EXPECT_EQ(read_text(target), "someone's");
      // The start says where the user's file is now.
      EXPECT_NE(log.find((generated / users.front()).native()), std::string::npos) << log;
    }
    EXPECT_TRUE(names_in(temp() / "exports").empty());
  }
}

// No record in temp/exports names this file, so a start cannot tell where it belongs. It may be
// the only copy, and is therefore kept, hidden name and all.
TEST_F(SetupTest, AHiddenReplaceBackupIsNeverSwept) {
  // What a replace whose old file could not go back leaves: only the backup holds it.
  make_live_data();
  const fs::path generated = data_root() / "projects/live/generated";
  const std::string backup = ".quorlen-" + new_uuid_v4().value_or("") + ".backup";
  write_text(generated / backup, "the user's");
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(generated), std::set<std::string>{backup});
  EXPECT_EQ(read_text(generated / backup), "the user's");
}

// Exports store their absolute path, which is wrong once the data folder has moved. A start must
// still not take the files for a job's unfinished output.
TEST_F(SetupTest, AnExportOfTheProgramsNameFormStaysWhereverTheDataFolderMoves) {
  const std::string job = new_uuid_v4().value_or("");
  const std::string name = job + ".wav";  // as a job's own output is named
  const std::string kept = new_uuid_v4().value_or("") + ".ogg";
  const fs::path old_root = data_root();
  // The second path goes through "..", so comparing it with a file's path as plain text would not
  // match. Neither export belongs to a job, and no job row has the first file's name.
  backup::testing::make_store(
      old_root / "quorlen.sqlite3",
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES ('p', 'tts_document', 'P', 'active', 'en', 1, 1);"
      "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, created_at) "
      "VALUES ('e1', 'p', NULL, 'wav', '{}', '" +
          (old_root / "projects/p/generated" / name).string() +
          "', 1), ('e2', 'p', NULL, 'ogg', '{}', '" +
          (old_root / "projects/p/generated/../generated" / kept).string() + "', 1);");
  write_text(old_root / "projects/p/generated" / name, "exported");
  write_text(old_root / "projects/p/generated" / kept, "exported too");
  // Stopped, the whole folder moved, started from the new place.
  const fs::path moved = dir_ / "moved";
  fs::rename(app_dir(), moved);
  auto state = prepare_application_state(moved, std::make_shared<platform::MemoryVault>());
  ASSERT_TRUE(state.has_value()) << state.error().code;
  const fs::path generated = moved / "QuorlenData/projects/p/generated";
  // Both survive although neither recorded path exists any more.
  EXPECT_EQ(names_in(generated), (std::set<std::string>{kept, name}));
  EXPECT_EQ(read_text(generated / name), "exported");
}

// The record file the one export left in temp/exports.
fs::path only_record(const fs::path& data_root) {
  // Expects exactly one record. With none it fails the test and returns the folder's own path, so
  // the caller's next read fails as well.
  const std::set<std::string> records = names_in(data_root / "temp/exports");
  EXPECT_EQ(records.size(), 1u);
  return data_root / "temp/exports" / (records.empty() ? std::string() : *records.begin());
}

// In a child, a replace of target through a temporary in its folder, killed
// between its two renames: the user's file is set aside under a hidden name
// and nothing has the target's name.
void cut_replace_between_renames(const fs::path& data_root, const fs::path& target) {
  run_killed([&] {
    auto id = new_uuid_v4();
    if (!id) return;
    // Drops the leading dot. The target must therefore have an extension, since substr(1) throws
    // on an empty string.
    const std::string extension = target.extension().string().substr(1);
    // An audio export's temporary has its format's name, a transcript's none.
    const std::string suffix = extension == "wav" ? ".tmp.wav" : ".tmp";
    auto recorded =
        ExportTemporary::record(data_root, target.parent_path() / (".quorlen-" + *id + suffix));
    if (!recorded || !write_new_file(recorded->path(), "the export")) return;
    ScopedFinalRenameHook hook([](FinalRenameCall call, const fs::path&, const fs::path&) {
      // Dies before the second rename is made: the first has been done, the temporary still has
      // its own name and the target's name is free.
      if (call == FinalRenameCall::kRename) ::raise(SIGKILL);
      return 0;
    });
    (void)move_export_into_place(*recorded, target, {target, 1}, ExportWriteMode::kReplace,
                                 extension);
  });
}

// After the kill, the path by which the export reached the file stops being valid, either because
// the data folder moved or because a link went away. The file itself is still inside the data
// folder, and the start has to find it there.
TEST_F(SetupTest, AReplaceCutShortInAFolderThatMovedGivesTheUserFileBackAtItsNewPlace) {
  enum class After { kDataFolderMoved, kLinkRemoved };
  // How the export reached the folder, and what happens to that way before the next start.
  struct Case {
    const char* name;
    const char* link_to;  // the export went through a link to this, inside the data folder
    After after;
    bool previous_release;  // the record as the previous release wrote it
  };
  const Case cases[] = {
      {"into generated, the data folder moved", nullptr, After::kDataFolderMoved, false},
      {"the previous release's record, the data folder moved", nullptr, After::kDataFolderMoved,
       true},
      {"through a link to generated, the link removed", "projects/p/generated", After::kLinkRemoved,
       false},
      {"through a link to projects, the link removed", "projects", After::kLinkRemoved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole temporary folder, since a case may leave a link or a moved folder beside
    // the data folder, and makes it again for the next case.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const fs::path generated = data_root() / "projects/p/generated";
    fs::create_directories(generated);
    write_text(generated / "Chapter.wav", "the user's");
    fs::path folder = generated;
    if (c.link_to) {
      fs::create_directory_symlink(data_root() / c.link_to, dir_ / "link");
      folder = dir_ / "link";
      // A link to generated already ends in the right folder. One to projects stops two levels
      // above it, so the rest of the path is added.
      if (std::string_view(c.link_to) == "projects") folder /= "p/generated";
    }
    // The path handed over is the one through the link, as a user picking that folder would give
    // it.
    cut_replace_between_renames(data_root(), folder / "Chapter.wav");
    ASSERT_FALSE(fs::exists(generated / "Chapter.wav"));
    if (c.previous_release) {
      const fs::path record = only_record(data_root());
      const std::string text = read_text(record);
      // Takes the "place" entry out of the record, which leaves it as the previous release wrote
      // it. A start then has only the recorded path to go by.
      const std::string old = std::regex_replace(text, std::regex(R"(,"place":"[^"]*")"), "");
      // Fails if the pattern matched nothing, which would turn this case silently into a repeat of
      // the first one.
      EXPECT_NE(old, text);
      fs::remove(record);
      write_text(record, old);
    }
    fs::path app = app_dir();
    if (c.after == After::kDataFolderMoved) {
      app = dir_ / "moved";
      // Renamed after the kill, so the record inside still holds paths from the old place.
      fs::rename(app_dir(), app);
    } else {
      // Removes the link only; the folder it pointed to stays.
      fs::remove(dir_ / "link");
    }

    ::testing::internal::CaptureStderr();
    auto state = prepare_application_state(app, std::make_shared<platform::MemoryVault>());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    const fs::path now = app / "QuorlenData/projects/p/generated";
    // One visible file and nothing hidden: the backup has its old name again and the cut export's
    // temporary is gone.
    EXPECT_EQ(names_in(now), std::set<std::string>{"Chapter.wav"}) << log;
    EXPECT_EQ(read_text(now / "Chapter.wav"), "the user's");
    EXPECT_TRUE(names_in(app / "QuorlenData/temp/exports").empty()) << log;
  }
}

// The user's file at target, replaced by an export cut between its two renames; the name of
// the hidden backup that holds the user's bytes, or empty.
std::string cut_user_replace(const fs::path& data_root, const fs::path& target) {
  write_text(target, "the user's");
  cut_replace_between_renames(data_root, target);
  // The folder also holds the export's temporary under a hidden name, so the backup is picked by
  // the form of its name. Without a match the result is empty, and callers check for that before
  // they go on.
  for (const std::string& name : names_in(target.parent_path())) {
    if (is_replace_backup_name(name)) return name;
  }
  return {};
}

// The folder is the user's own, outside the data folder, so the start has nowhere to look for it
// once it is renamed. It must neither give up the record nor go quiet about the file.
TEST_F(SetupTest, AReplaceCutShortInAUserFolderThatMovedIsSaidAtEveryStartUntilItIsBack) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path user = dir_ / "user";
  const std::string backup = cut_user_replace(data_root(), user / "Chapter.srt");
  ASSERT_FALSE(backup.empty());
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::rename(user, elsewhere);

  // Two starts in a row, as the first must not use up the record or count the message as
  // delivered.
  for (int start_number = 1; start_number <= 2; ++start_number) {
    SCOPED_TRACE(start_number);
    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // Which file, hidden under which name, in which folder, and how it comes back.
    for (const std::string& said : {std::string("Chapter.srt"), backup, user.string(),
                                    std::string("Moving the folder back"), "renaming " + backup}) {
      // The words have to be enough to get the file back by hand: its name, the hidden name, the
      // folder and the two ways out.
      EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    }
    // The record stays, because it is what lets a later start finish once the folder is back.
    EXPECT_EQ(names_in(temp() / "exports").size(), 1u);
    EXPECT_EQ(read_text(elsewhere / backup), "the user's");
  }

  // With the folder at its recorded path again, the same record is enough and nothing else has to
  // be done.
  fs::rename(elsewhere, user);
  ::testing::internal::CaptureStderr();
  auto state = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(user), std::set<std::string>{"Chapter.srt"});
  EXPECT_EQ(read_text(user / "Chapter.srt"), "the user's");
  EXPECT_TRUE(names_in(temp() / "exports").empty());
  // The warning ends together with its cause.
  EXPECT_EQ(log.find("cannot be reached"), std::string::npos) << log;
}

// In both cases a folder stands at the recorded path, but it is not the one the export wrote to.
// Whether the backup is in it decides what the start does.
TEST_F(SetupTest, AReplaceCutShortInAUserFolderRestoredFromACopyGivesTheFileBackThere) {
  enum class After { kRestoredFromACopy, kMadeAnew };
  for (const After after : {After::kRestoredFromACopy, After::kMadeAnew}) {
    SCOPED_TRACE(static_cast<int>(after));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const fs::path user = dir_ / "user";
    const std::string backup = cut_user_replace(data_root(), user / "Chapter.srt");
    ASSERT_FALSE(backup.empty());
    const fs::path copy = dir_ / "copy";
    if (after == After::kRestoredFromACopy) {
      // Copied out, deleted and copied back: same path and same contents, but a new folder with
      // new files. A start that insisted on the very same folder would refuse it.
      fs::copy(user, copy, fs::copy_options::recursive);
      fs::remove_all(user);
      fs::copy(copy, user, fs::copy_options::recursive);
    } else {
      // The original is moved away and an empty folder takes its path. Finding the folder must not
      // be mistaken for having settled the file.
      fs::rename(user, copy);
      fs::create_directories(user);
    }

    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // With the backup present the file gets its name back. Without it the record is kept and the
    // start says which file is missing and where it was expected.
    if (after == After::kRestoredFromACopy) {
      EXPECT_EQ(names_in(user), std::set<std::string>{"Chapter.srt"}) << log;
      EXPECT_EQ(read_text(user / "Chapter.srt"), "the user's");
      EXPECT_TRUE(names_in(temp() / "exports").empty()) << log;
    } else {
      // The user's file is in the folder moved away: said, and kept for a later start.
      EXPECT_NE(log.find(backup), std::string::npos) << log;
      EXPECT_NE(log.find(user.string()), std::string::npos) << log;
      EXPECT_EQ(read_text(copy / backup), "the user's");
      EXPECT_EQ(names_in(temp() / "exports").size(), 1u);
    }
  }
}

// After a copy, the paths in the copied record still lead to the original data folder, which
// exists as well. The start of the copy must work on its own files and leave the original's alone.
TEST_F(SetupTest, AReplaceCutShortInACopiedDataFolderIsSettledOnlyInTheCopy) {
  for (const bool previous_release : {false, true}) {
    // Run once with the record as it is now and once in the previous release's form, which has no
    // "place" entry to tie it to the data folder it lies in.
    SCOPED_TRACE(previous_release);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const fs::path generated = data_root() / "projects/p/generated";
    fs::create_directories(generated);
    const std::string backup = cut_user_replace(data_root(), generated / "Chapter.wav");
    ASSERT_FALSE(backup.empty());
    if (previous_release) {
      const fs::path record = only_record(data_root());
      const std::string text = read_text(record);
      const std::string old = std::regex_replace(text, std::regex(R"(,"place":"[^"]*")"), "");
      ASSERT_NE(old, text);
      fs::remove(record);
      write_text(record, old);
    }
    // Taken after the kill, so it includes the hidden names; the original has to show the same set
    // after the copy has started.
    const std::set<std::string> original = names_in(generated);
    // cp -a of the whole folder; the original stays where it is.
    const fs::path copy = dir_ / "copy";
    // Links are copied as links, so nothing in the copy is replaced by the contents of what a link
    // points to.
    fs::copy(app_dir(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    ::testing::internal::CaptureStderr();
    auto state = prepare_application_state(copy, std::make_shared<platform::MemoryVault>());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    const fs::path copied = copy / "QuorlenData/projects/p/generated";
    // Inside the copy the replace is undone completely.
    EXPECT_EQ(names_in(copied), std::set<std::string>{"Chapter.wav"}) << log;
    EXPECT_EQ(read_text(copied / "Chapter.wav"), "the user's");
    EXPECT_TRUE(names_in(copy / "QuorlenData/temp/exports").empty()) << log;
    // The original data folder is as the kill left it, for its own start.
    EXPECT_EQ(names_in(generated), original);
    EXPECT_EQ(read_text(generated / backup), "the user's");
    // The original's record is still there for the original's own next start.
    EXPECT_EQ(names_in(temp() / "exports").size(), 1u);
  }
}

// The hardest record to follow: it has no "place" entry, and the one path it gives leads through a
// link that no longer exists. What is left is a search of the project folders for the hidden name.
TEST_F(SetupTest, APreviousReleasesRecordThroughALinkThatIsGoneIsFoundInTheProjects) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path generated = data_root() / "projects/p/generated";
  fs::create_directories(generated);
  fs::create_directory_symlink(generated, dir_ / "link");
  // Replaced through the link, so the recorded path begins outside the data folder although the
  // file is in it.
  const std::string backup = cut_user_replace(data_root(), dir_ / "link/Chapter.wav");
  ASSERT_FALSE(backup.empty());
  const fs::path record = only_record(data_root());
  const std::string text = read_text(record);
  const std::string old = std::regex_replace(text, std::regex(R"(,"place":"[^"]*")"), "");
  ASSERT_NE(old, text);
  fs::remove(record);
  write_text(record, old);
  fs::remove(dir_ / "link");

  ::testing::internal::CaptureStderr();
  auto state = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(generated), std::set<std::string>{"Chapter.wav"}) << log;
  EXPECT_EQ(read_text(generated / "Chapter.wav"), "the user's");
  EXPECT_TRUE(names_in(temp() / "exports").empty()) << log;
}

// The record does say where in the data folder the file was, but the whole folder has since gone
// to another project. The recorded place is empty, and the file has to be found by searching the
// projects.
TEST_F(SetupTest, ADataFolderRecordWhoseFolderIsGoneIsFoundInTheProjects) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path folder = data_root() / "projects/p/exports";
  fs::create_directories(folder);
  const std::string backup = cut_user_replace(data_root(), folder / "Chapter.wav");
  ASSERT_FALSE(backup.empty());
  // Makes sure this is the kind of record that has a "place" entry, so the test does not repeat
  // the one before it.
  ASSERT_NE(read_text(only_record(data_root())).find("\"place\""), std::string::npos);
  // The folder went to another project: nothing stands at its recorded place.
  const fs::path moved = data_root() / "projects/q/exports";
  // Only the parent is made: the rename itself gives the folder its new name.
  fs::create_directories(moved.parent_path());
  fs::rename(folder, moved);

  ::testing::internal::CaptureStderr();
  auto state = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  // The file gets its name back in the folder where it is now; it is not carried back to project
  // p.
  EXPECT_EQ(names_in(moved), std::set<std::string>{"Chapter.wav"}) << log;
  EXPECT_EQ(read_text(moved / "Chapter.wav"), "the user's");
  EXPECT_TRUE(names_in(temp() / "exports").empty()) << log;
}

// The message must come before the rename. In the other order, a start that died in between would
// have moved the user's file without telling anyone, and the next start would have no reason to
// mention it.
TEST_F(SetupTest, AStartKilledAsItGivesAFileBackHasAlreadySaidWhere) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const fs::path user = dir_ / "user";
  const std::string backup = cut_user_replace(data_root(), user / "Chapter.srt");
  ASSERT_FALSE(backup.empty());
  write_text(user / "Chapter.srt", "someone's");  // another file takes the name

  // The start dies at the very rename that gives the file back.
  const fs::path said = dir_ / "stderr.txt";
  // The child's standard error goes to a real file, because text it held in memory would be lost
  // with the SIGKILL. If the redirection fails the child returns, exits normally and run_killed
  // reports it.
  run_killed([&] {
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) return;
    ScopedFinalRenameHook hook([](FinalRenameCall call, const fs::path&, const fs::path& to) {
      // The name "Chapter.srt" is taken, so the file goes to "Chapter (2).srt". The hook dies just
      // before that rename, while the backup still has its hidden name.
      if (call == FinalRenameCall::kRenameNoReplace && to.filename() == "Chapter (2).srt") {
        ::raise(SIGKILL);
      }
      return 0;
    });
    (void)start();
  });
  const std::string log = read_text(said);
  // Both names are there, the old hidden one and the new one, although the rename never took
  // place.
  EXPECT_NE(log.find(backup), std::string::npos) << log;
  EXPECT_NE(log.find((user / "Chapter (2).srt").string()), std::string::npos) << log;

  // The second start finds the record untouched and arrives at the same name, so what the first
  // one announced turns out true.
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ(names_in(user), (std::set<std::string>{"Chapter (2).srt", "Chapter.srt"}));
  EXPECT_EQ(read_text(user / "Chapter (2).srt"), "the user's");
  EXPECT_EQ(read_text(user / "Chapter.srt"), "someone's");
}

// The exported file has the form of a job's own output name and lies in the generated folder, but
// its row in the store gives a path through a link. When the link is gone that path leads nowhere,
// and the file must still not be swept.
TEST_F(SetupTest, AnExportThroughALinkRemovedLaterStays) {
  struct Case {
    const char* name;
    const char* link_to;    // inside the data folder
    const char* through;    // from the link to the generated folder
    bool previous_release;  // its row as the previous release wrote it, without a real path
  };
  const Case cases[] = {
      {"a link to generated", "projects/p/generated", "", false},
      {"a link to projects", "projects", "p/generated", false},
      {"the previous release's row, a link to generated", "projects/p/generated", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const std::string exported = new_uuid_v4().value_or("") + ".wav";
    {
      // This state is let go at the end of the block, so the second start opens a store that
      // nothing else in the test holds.
      auto state = start();
      ASSERT_TRUE(state.has_value()) << state.error().code;
      {
        // The lock is held in a block of its own and let go before the export, which works on the
        // same store.
        auto guard = database::lock_database((*state)->database_handle);
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE((*guard)
                        ->execute_batch(
                            "INSERT INTO projects(id, project_type, title, status, locale, "
                            "created_at, updated_at) VALUES ('p', 'tts_document', 'P', 'active', "
                            "'en', 1, 1);"
                            "INSERT INTO jobs(id, project_id, label, kind, status, "
                            "engine_location, effective_settings_json, created_at, updated_at) "
                            "VALUES ('job', 'p', 'Job', 'tts_synthesis', 'completed', 'local', "
                            "'{}', 1, 1);"
                            "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, "
                            "byte_size, created_at) VALUES ('art', 'job', 'audio', "
                            "'projects/p/generated/job.wav', 1, 1);")
                        .has_value());
      }
      const fs::path generated = data_root() / "projects/p/generated";
      fs::create_directories(generated);
      // A real WAV file, as the export reads the artifact's audio and does not just copy some
      // bytes.
      write_text(generated / "job.wav",
                 whisper::testing::wav_bytes(
                     {.data = whisper::testing::pcm16(std::vector<std::int16_t>(1600, 5))}));
      fs::create_directory_symlink(data_root() / c.link_to, dir_ / "link");
      // When through is empty, joining it adds only a trailing slash, so the target is simply the
      // file inside the link.
      auto done = ipc::export_audio_artifact(**state, "art", dir_ / "link" / c.through / exported,
                                             ExportWriteMode::kCreate, AudioFormat::kWav);
      ASSERT_TRUE(done.has_value()) << done.error().code;
      if (c.previous_release) {
        auto guard = database::lock_database((*state)->database_handle);
        ASSERT_TRUE(guard.has_value());
        // Clears the resolved path, leaving the row with the path through the link alone.
        ASSERT_TRUE((*guard)->execute_batch("UPDATE exports SET real_path = NULL").has_value());
      }
    }
    fs::remove(dir_ / "link");
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    EXPECT_TRUE(fs::exists(data_root() / "projects/p/generated" / exported));
  }
}

// An import copies the chosen file into the project's source folder under a temporary name. A kill
// during that copy leaves a part of it, which the next start removes by the import's record and
// not by its name.
TEST_F(SetupTest, AnImportKilledMidCopyLeavesNothingInSourceAfterTheNextStart) {
  const fs::path chosen = dir_ / "chosen.wav";
  write_text(chosen, whisper::testing::wav_bytes(
                         {.data = whisper::testing::pcm16(std::vector<std::int16_t>(64000, 7))}));
  const fs::path source = data_root() / "projects/p/source";
  // What no import record names stays, whatever its name.
  const std::vector<std::string> others = {"kept.wav", ".quorlen-import-kept.tmp",
                                           new_uuid_v4().value_or("") + ".wav",
                                           ".quorlen-" + new_uuid_v4().value_or("") + ".tmp",
                                           ipc::import_temporary_name(new_uuid_v4().value_or(""))};
  // Two moments: while the bytes are being written, and when they are written and being flushed to
  // disk.
  for (const StorageCall killed_at : {StorageCall::kWrite, StorageCall::kFlush}) {
    SCOPED_TRACE(static_cast<int>(killed_at));
    fs::remove_all(dir_.path() / "app");
    {
      auto state = start();
      ASSERT_TRUE(state.has_value()) << state.error().code;
      // Written before the import and of much the same form as its own files. No record names
      // them, so they must outlast the sweep.
      for (const std::string& name : others) write_text(source / name, "the user's");
      run_killed([&] {
        const fs::path real_source = fs::weakly_canonical(source);
        ScopedStorageFault kill([&](StorageCall call, const fs::path& path) {
          // Limited to files directly in the source folder, so that writes elsewhere, such as the
          // import record in temp, go through. Both paths are resolved first, as a link in either
          // would make them differ as text.
          if (call == killed_at && fs::weakly_canonical(path).parent_path() == real_source) {
            ::raise(SIGKILL);
          }
          return 0;
        });
        (void)ipc::run_import_transcription(**state, chosen, "p", "whisper.cpp:base", "en",
                                            ipc::whisper_import_recognizer());
      });
      // One more than before: the partial copy is there, so the start below has something to
      // remove.
      ASSERT_EQ(names_in(source).size(), others.size() + 1);  // the partial copy
    }
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    EXPECT_EQ(names_in(source), std::set<std::string>(others.begin(), others.end()));
  }
}

// Here the copy is complete and has its final name, but the kill comes before the import has
// finished. Whether the file stays depends on the store: with a media asset row it belongs to the
// project, without one nothing refers to it.
TEST_F(SetupTest, AnImportKilledJustAfterItsCopyTakesItsNameLeavesNothingAfterTheNextStart) {
  const fs::path chosen = dir_ / "chosen.wav";
  write_text(chosen, whisper::testing::wav_bytes(
                         {.data = whisper::testing::pcm16(std::vector<std::int16_t>(64000, 7))}));
  const fs::path source = data_root() / "projects/p/source";
  // stored: the store had committed the copy's media asset row when the kill came.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    fs::remove_all(app_dir());
    {
      auto state = start();
      ASSERT_TRUE(state.has_value()) << state.error().code;
      run_killed([&] {
        ScopedFinalRenameHook hook(
            [](FinalRenameCall call, const fs::path& from, const fs::path& to) {
              // Makes the rename itself and dies at once. The folder's name is part of the
              // condition so that a rename without replacement elsewhere does not set it off.
              if (call == FinalRenameCall::kRenameNoReplace &&
                  to.parent_path().filename() == "source") {
                ::rename(from.c_str(), to.c_str());
                ::raise(SIGKILL);
              }
              return 0;
            });
        (void)ipc::run_import_transcription(**state, chosen, "p", "whisper.cpp:base", "en",
                                            ipc::whisper_import_recognizer());
      });
      const std::set<std::string> left = names_in(source);
      ASSERT_EQ(left.size(), 1u);
      const std::string copy = *left.begin();
      // The copy has an ordinary name by now and no longer looks like a temporary, so its name
      // alone does not show that it is left over.
      ASSERT_TRUE(copy.ends_with(".wav") && !copy.starts_with(".")) << copy;
      // Adds by hand the rows that the import would have committed, with the path of the copy just
      // found.
      if (stored) {
        auto guard = database::lock_database((*state)->database_handle);
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(
            (*guard)
                ->execute_batch(
                    "INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                    "updated_at) VALUES ('p', 'stt_import', 'P', 'active', 'en', 1, 1);"
                    "INSERT INTO media_assets(id, project_id, relative_path, media_kind, "
                    "byte_size, sha256, metadata_json, created_at) VALUES ('m', 'p', "
                    "'projects/p/source/" +
                    copy + "', 'audio', 1, 'x', '{}', 1);")
                .has_value());
      }
    }
    const std::set<std::string> before = names_in(source);
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // With the row the folder is unchanged; without it the folder is empty.
    EXPECT_EQ(names_in(source), stored ? before : std::set<std::string>{});
    // The record has served its purpose in both cases and is removed even when the copy stays.
    EXPECT_TRUE(names_in(temp() / "imports").empty());
  }
}

// An import record and the copy it names are regular files; a link in
// either place acts on nothing.
TEST_F(SetupTest, AnImportRecordActsOnlyOnRegularFiles) {
  // The record's file name gives the copy's name and its content the project, so {"project":"p"}
  // in <uuid>.json means projects/p/source/<uuid>.wav. Each pass makes one of the two a link.
  for (const bool record_is_link : {false, true}) {
    SCOPED_TRACE(record_is_link ? "a link as the record" : "a link as the copy");
    fs::remove_all(dir_.path());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const std::string uuid = new_uuid_v4().value_or("");
    const fs::path source = data_root() / "projects/p/source";
    const fs::path copy = source / (uuid + ".wav");
    const fs::path record = temp() / "imports" / (uuid + ".json");
    fs::create_directories(record.parent_path());
    if (record_is_link) {
      write_text(copy, "a transcription's copy");
      // The record's content is valid and would name the copy for removal; only its being reached
      // through a link speaks against it.
      write_text(dir_ / "record.json", R"({"project":"p"})");
      fs::create_symlink(dir_ / "record.json", record);
    } else {
      write_text(record, R"({"project":"p"})");
      write_text(dir_ / "mine.wav", "the user's");
      fs::create_directories(source);
      fs::create_symlink(dir_ / "mine.wav", copy);
    }
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    struct stat info {};
    // lstat looks at the entry itself, so a link counts as present and is recognised as a link.
    EXPECT_EQ(::lstat(copy.c_str(), &info), 0);
    // In each case the copy is still what it was: a regular file when the record was the link, a
    // link when the copy was.
    EXPECT_EQ(S_ISLNK(info.st_mode), !record_is_link);
    if (!record_is_link) {
      // A regular record is done with even when the copy it names is left alone. symlink_status is
      // used so that a dangling link would count as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    }
  }
}

TEST_F(SetupTest, AWholeModelAResumeWasReadingGoesAtStartAndThePartStays) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  // Taken from the catalogue so that the name is one the program knows as a model's.
  const std::string model = whisper::default_stt_catalog().front().file_name;
  const fs::path models = data_root() / "models/stt";
  write_text(models / (model + ".part"), "the first bytes");
  write_text(models / (model + ".whole.part"), "a whole model cut short");
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  // The two files differ only in the ending. The ".part" file is the beginning that a later
  // download can continue from; the ".whole.part" one is a second copy of the whole that was cut
  // short.
  EXPECT_EQ(names_in(models), std::set<std::string>{model + ".part"});
  EXPECT_EQ(read_text(models / (model + ".part")), "the first bytes");
}

// What the release before work folders left when it was killed is counted by
// its names, said once at start, and kept.
TEST_F(SetupTest, AnEarlierVersionsLeftoversAreCountedAndKept) {
  ASSERT_TRUE(create_data_layout(data_root()).has_value());
  const auto uuid = [] { return new_uuid_v4().value_or(""); };
  const fs::path generated = data_root() / "projects/p/generated";
  const fs::path source = data_root() / "projects/p/source";
  const std::string output = ".quorlen-output-" + uuid();
  // Five files in two projects, of 10, 5, 3, 1 and 7 bytes, which makes the 26 bytes expected
  // below.
  const std::vector<std::pair<fs::path, std::string>> counted = {
      {generated / (output + ".wav"), "0123456789"},
      {generated / (output + ".input.txt"), "words"},
      {generated / (".quorlen-segment-" + uuid() + ".wav"), "abc"},
      {data_root() / "projects/q/generated" / (".quorlen-word-pause-" + uuid() + ".wav"), "s"},
      {source / (".quorlen-import-" + uuid() + ".tmp"), "1234567"},
  };
  // Each misses in one respect: a short id, an export's name form, an ending that does not count,
  // a folder one level too deep, a kind that belongs in the other folder, and a place outside the
  // projects.
  const std::vector<fs::path> not_counted = {
      generated / ".quorlen-output-1f0e.wav",
      generated / (".quorlen-" + uuid() + ".tmp.wav"),  // an export's
      generated / (".quorlen-output-" + uuid() + ".flac"),
      generated / "sub" / (".quorlen-segment-" + uuid() + ".wav"),
      source / (".quorlen-output-" + uuid() + ".wav"),
      data_root() / "recovery/r" / (".quorlen-import-" + uuid() + ".tmp"),
  };
  for (const auto& [path, text] : counted) write_text(path, text);
  for (const fs::path& path : not_counted) write_text(path, "not counted");
  fs::create_directories(generated / (".quorlen-segment-" + uuid() + ".wav"));  // not a file
  // One whose import record is still waiting for its folder is not left over.
  const std::string waiting = uuid();
  // Such a file has the right form, but its record means that a start can still deal with it, so
  // it is not something nobody names.
  write_text(source / (".quorlen-import-" + waiting + ".tmp"), "not counted");
  write_text(temp() / "imports" / (waiting + ".json"), R"({"project":"p"})");

  const std::string said = describe_earlier_leftovers(data_root());
  EXPECT_NE(said.find(": 5 files (26 bytes) that an earlier version left unfinished"),
            std::string::npos)
      << said;
  EXPECT_TRUE(said.ends_with(".\n")) << said;
  // A folder that does not exist gives no line, and no error either.
  EXPECT_EQ(describe_earlier_leftovers(dir_ / "elsewhere"), "");

  // With the record and its file gone, the line taken next and the one the start writes describe
  // the same files.
  fs::remove(temp() / "imports" / (waiting + ".json"));
  fs::remove(source / (".quorlen-import-" + waiting + ".tmp"));
  const std::string line = describe_earlier_leftovers(data_root());
  ::testing::internal::CaptureStderr();
  auto state = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Counting is all that happens: each file still has its bytes after the start.
  for (const auto& [path, text] : counted) EXPECT_EQ(read_text(path), text) << path;
}

// The command the line prints, run by the shell, lists exactly the files the
// line counts, whatever the data folder's path holds, and none of the user's
// own files whose names look like the program's.
TEST_F(SetupTest, TheLeftoversCommandListsExactlyWhatTheLineCounts) {
  // Holds a quote of each kind, a variable, a command in backquotes and a backslash. Unless the
  // path is quoted correctly, the shell would change it or run part of it.
  const fs::path root = dir_ / "Jo's \"data\" $HOME `id` \\ x" / "QuorlenData";
  const auto uuid = [] { return new_uuid_v4().value_or(""); };
  const fs::path generated = root / "projects/p/generated";
  const fs::path source = root / "projects/p/source";
  const std::string job = uuid();
  // One file of each kind and in several formats, plus a project whose own name has a quote and a
  // space.
  const std::vector<fs::path> counted = {
      generated / (".quorlen-output-" + job + ".mp3"),
      generated / (".quorlen-output-" + job + ".input.txt"),
      generated / (".quorlen-segment-" + uuid() + ".wav"),
      generated / (".quorlen-word-pause-" + uuid() + ".wav"),
      generated / (".quorlen-effects-source-" + uuid() + ".ogg"),
      generated / (".quorlen-cloud-" + uuid() + ".wav"),
      root / "projects/it's q/generated" / (".quorlen-cloud-" + uuid() + ".webm"),
      source / (".quorlen-import-" + uuid() + ".tmp"),
  };
  // The id in capitals. A pattern that ignored case would list a file the program would not have
  // named that way.
  const std::string upper = [&] {
    std::string text = uuid();
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  const std::string recorded = uuid();
  // Near misses, grouped around one rule each: the id has to be a full one in small letters, the
  // ending has to suit the kind, the file has to lie directly in the right folder of a project,
  // and an import that has a record is not left over.
  const std::vector<fs::path> users = {
      generated / ".quorlen-output-notes.wav",
      generated / ".quorlen-cloud-draft.txt",
      generated / (".quorlen-cloud-" + uuid() + ".input.txt"),
      generated / (".quorlen-output-" + uuid() + ".flac"),
      generated / (".quorlen-output-" + uuid() + ".wav.bak"),
      generated / (".quorlen-segment-" + upper + ".wav"),
      generated / (".quorlen-import-" + uuid() + ".tmp"),
      generated / (".quorlen-" + uuid() + ".tmp.wav"),
      generated / "sub" / (".quorlen-segment-" + uuid() + ".wav"),
      source / (".quorlen-output-" + uuid() + ".wav"),
      source / ".quorlen-import-mine.tmp",
      source / (".quorlen-import-" + recorded + ".tmp"),
      root / "projects/p" / (".quorlen-cloud-" + uuid() + ".wav"),
      root / "recovery/r" / (".quorlen-import-" + uuid() + ".tmp"),
      dir_ / "elsewhere/generated" / (".quorlen-segment-" + uuid() + ".wav"),
  };
  std::uint64_t bytes = 0;
  for (const fs::path& path : counted) {
    // Each file holds its own name as text, so its size is the length of that name and the total
    // can be added up here.
    write_text(path, path.filename().string());
    bytes += path.filename().string().size();
  }
  for (const fs::path& path : users) write_text(path, "the user's");
  write_text(root / "temp/imports" / (recorded + ".json"), R"({"project":"p"})");
  // A folder and two links with fitting names. They are not regular files inside a project, so
  // neither the count nor the command may take them in.
  fs::create_directories(generated / (".quorlen-segment-" + uuid() + ".wav"));
  fs::create_symlink(users.front(), generated / (".quorlen-segment-" + uuid() + ".wav"));
  fs::create_directories(root / "projects/linked");
  fs::create_symlink(dir_ / "elsewhere/generated", root / "projects/linked/generated");

  const std::string said = describe_earlier_leftovers(root);
  EXPECT_NE(said.find(": " + std::to_string(counted.size()) + " files (" + std::to_string(bytes) +
                      " bytes) that an earlier version left unfinished"),
            std::string::npos)
      << said;
  const std::string opening = "To list them: ";
  const std::string closing = "; remove those you do not want.\n";
  const std::size_t begin = said.find(opening);
  // Cuts the command out of the sentence between its two fixed parts, so the test runs exactly
  // what a user would copy.
  ASSERT_NE(begin, std::string::npos) << said;
  ASSERT_TRUE(said.ends_with(closing)) << said;
  const std::string command =
      said.substr(begin + opening.size(), said.size() - closing.size() - begin - opening.size());

  // Run through a real shell, because the quoting can only be proved by the program that has to
  // undo it.
  const platform::ProcessOutput listed = platform::run_process({"bash", "-c", command});
  EXPECT_EQ(listed.exit_code, 0) << command;
  std::set<std::string> lines;
  // Splits the output at line breaks. A last line without one is taken as well, and then the
  // position is set to the end so that the loop stops.
  for (std::size_t at = 0; at < listed.standard_output.size();) {
    const std::size_t end = listed.standard_output.find('\n', at);
    lines.insert(listed.standard_output.substr(at, end - at));
    at = end == std::string::npos ? listed.standard_output.size() : end + 1;
  }
  std::set<std::string> expected;
  for (const fs::path& path : counted) expected.insert(path.string());
  // A comparison of whole sets: it fails for a counted file that is not listed and equally for a
  // listed file that was not counted.
  EXPECT_EQ(lines, expected) << command;
}

// Another program keeps the store locked for writing longer than the store
// waits: the start says so in words, and that it can be tried again once that
// program has ended; the next start opens the store.
TEST_F(SetupTest, AStartWhileAnotherProgramHoldsTheStoreSaysSoInWords) {
  make_live_data();
  const fs::path store = data_root() / "quorlen.sqlite3";
  // Filled in by the callback below, so it has to exist outside it and start out empty. That it
  // was filled at all is checked before its value is used.
  std::optional<Result<std::shared_ptr<application::AppState>>> state;
  std::string said;
  {
    database::testing::OutsideWriter writer;
    // An insert that is not committed keeps SQLite's write lock, so another connection can open
    // the store but cannot write to it.
    writer.hold(store, "INSERT INTO history_events VALUES ('h', 'outside', NULL, '{}', 1);");
    // The start ends before the lock is let go.
    EXPECT_FALSE(writer.run_while_held_past(std::chrono::hours(1), [&] {
      ::testing::internal::CaptureStderr();
      // The start waits as long as the store allows and then gives up. The lock is held for far
      // longer than that, so the result does not depend on timing.
      state = start();
      said = ::testing::internal::GetCapturedStderr();
    }));
  }
  ASSERT_TRUE(state.has_value());
  ASSERT_FALSE(state->has_value());
  EXPECT_EQ(state->error().code, "database_busy");
  // Tells a caller that the same start can work later, unlike a store that is damaged.
  EXPECT_TRUE(state->error().retryable);
  EXPECT_NE(said.find("another program is using its store " + store.string()), std::string::npos)
      << said;
  EXPECT_NE(said.find("start Quorlen again once that program has ended.\n"), std::string::npos)
      << said;
  // Lets go of the first result before the second start, so nothing from the failed attempt is
  // kept.
  state.reset();
  auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error().code;
  // The refused start left the store as it was, and the other program's uncommitted insert did no
  // harm.
  EXPECT_EQ(query(**again, "SELECT COUNT(*) FROM projects WHERE id = 'live'"), 1);
}

TEST_F(SetupTest, AStoreThatCannotBeOpenedIsSaidInWords) {
  // Something at the store's path that is no usable store, and the words that have to name it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& store)> make;
    const char* found;  // what the start says it found
  };
  const Case cases[] = {
      {"a store of text", [](const fs::path& store) { write_text(store, "notes, not a store\n"); },
       "is not a database"},
      {"a folder", [](const fs::path& store) { fs::create_directories(store / "inside"); },
       "is a folder"},
      {"a store this user cannot read",
       [](const fs::path& store) {
         backup::testing::make_store(store, kLiveSql);
         fs::permissions(store, fs::perms::none);
       },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new layout that has no store, as make writes its own thing at that
    // path.
    fs::remove_all(app_dir());
    ASSERT_TRUE(create_data_layout(data_root()).has_value());
    const fs::path store = data_root() / "quorlen.sqlite3";
    c.make(store);
    // Permissions bind no one with CAP_DAC_OVERRIDE: as root, the start runs as another
    // user (this thread's file-system ids) over a data folder of that user's, beside a
    // store that stays root's.
    const bool as_other_user = std::string_view(c.found) == "cannot be read" && ::geteuid() == 0;
    if (as_other_user) {
      constexpr uid_t kNobody = 65534;
      // Hands the whole tree to the other user so that the start can work in it. lchown changes a
      // link itself and not the file behind it.
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
      ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
      // Given back to root afterwards, with no permissions for anyone, so that the store is the
      // one file the other user cannot read.
      ASSERT_EQ(::chown(store.c_str(), 0, 0), 0);
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
    }
    ::testing::internal::CaptureStderr();
    auto state = start();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Root's ids come back before any check on the result, so that a failing check cannot leave
    // the thread as the other user for the tests that follow.
    if (as_other_user) {
      ::setfsuid(0);
      ::setfsgid(0);
      // setfsuid reports no errors; it returns the id that was in force. Called with -1 it changes
      // nothing, so the answer shows that root is back.
      ASSERT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
    }
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code, "database_operation_failed");
    // The message has to hold the store's path, what was found there, the backups folder and a
    // ready "mv" command. The path in that command is quoted for the shell.
    for (const std::string& part :
         {store.string(), std::string(c.found), (data_root() / "backups").string(),
          "mv " + shell_quote(store.string())}) {
      EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
    fs::permissions(store, fs::perms::owner_all);
  }
  // A store that opens says nothing of the kind.
  fs::remove_all(app_dir());
  ::testing::internal::CaptureStderr();
  auto state = start();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  // Shows that the words looked for above come from a refused store and are not part of an
  // ordinary start.
  EXPECT_EQ(said.find("its store"), std::string::npos) << said;
}

TEST_F(SetupTest, AFullDiskOpensADataFolderThatOpenedBeforeOrSaysWhichDiskIsFull) {
  // A kind of full disk, and whether a data folder that already exists can still be opened on it.
  struct Case {
    const char* options;
    bool no_entry;      // the disk has bytes but no free file entry
    bool opens_again;   // the data folder of an earlier start opens
    const char* words;  // what a start that cannot run says of the disk
  };
  // The store's log needs a file entry of its own when it opens: without one
  // no start can run, and it says so.
  const Case cases[] = {
      {"size=16m", false, true, "is full; free space on it"},
      {"nr_inodes=400", true, false,
       "has no free file entries left; remove files you do not need from it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    testing::SmallTmpfs disk(c.options);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // Opens a folder on the small disk, so the fixture's own data folder, which lies elsewhere, is
    // not used here.
    const auto open = [&](const fs::path& folder) {
      return prepare_application_state(folder, std::make_shared<platform::MemoryVault>());
    };
    // The complete line, compared for equality below, so nothing else may be written on standard
    // error with it.
    const auto sentence = [&](const fs::path& folder) {
      return "Quorlen cannot start: the disk holding its data folder " +
             (folder / "QuorlenData").string() + " " + c.words + ", then start Quorlen again.\n";
    };
    const fs::path app = disk.path() / "app";
    {
      // The state is let go at the end of the block, which leaves a closed store for the start on
      // the full disk.
      auto first = open(app);
      ASSERT_TRUE(first.has_value()) << first.error().code;
    }
    // Takes away a folder that the next start would like to make and cannot. That must not stop
    // it, since previews can wait.
    fs::remove_all(app / "QuorlenData/temp/previews");
    write_text(app / "QuorlenData/projects/p/doc.txt", "the user's");
    if (c.no_entry) {
      disk.fill_entries();
    } else {
      disk.fill_bytes();
    }

    ::testing::internal::CaptureStderr();
    auto again = open(app);
    std::string log = ::testing::internal::GetCapturedStderr();
    if (c.opens_again) {
      ASSERT_TRUE(again.has_value()) << again.error().code << log;
      // A start that works says nothing about the disk, although a folder it wanted could not be
      // made.
      EXPECT_EQ(log, "");
      // Lets go of the state, and with it the open store, before the second data folder is tried
      // on the same disk.
      again->reset();
    } else {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().code, "storage_full");
      EXPECT_EQ(log, sentence(app));
    }
    EXPECT_EQ(read_text(app / "QuorlenData/projects/p/doc.txt"), "the user's");

    // A data folder never made cannot be made: the start says why, in words.
    const fs::path fresh = disk.path() / "fresh";
    ::testing::internal::CaptureStderr();
    auto refused = open(fresh);
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "storage_full");
    // Here even the disk that opened its old data folder refuses, because the folders and the
    // store would all have to be made anew.
    EXPECT_EQ(log, sentence(fresh));
  }
}

// Staging copies a backup into a new restore-stage folder. Killed in the middle it leaves a folder
// that no marker names, and the next start has to tell this one from a restore staged earlier.
TEST_F(SetupTest, AStagingKilledPartWayLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool staged_before;  // an earlier restore is staged and stays so
  };
  const Case cases[] = {{"nothing staged before", false}, {"an earlier restore staged", true}};
  const fs::path backup_folder = dir_ / "backup";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    fs::remove_all(backup_folder);
    make_live_data();
    if (c.staged_before) stage_backup();
    backup::testing::make_backup(backup_folder, {{"projects/p2/big.bin", std::string(200000, 'b')},
                                                 {"recovery/r2/y.bin", "y"}});
    // Copies in manifest order: projects/p2/big.bin, quorlen.sqlite3, ...
    run_killed([&] {
      (void)backup::stage_backup_copy(
          data_root(), backup_folder,
          [](const fs::path& source, const fs::path& target) -> Result<backup::HashedFile> {
            // Dies at the second copy: big.bin has arrived whole and half of the store is written.
            if (source.filename() == "quorlen.sqlite3") {
              std::string half = read_text(source);
              half.resize(half.size() / 2);
              write_text(target, half);
              ::raise(SIGKILL);
            }
            return backup::copy_file_hashed(source, target);
          });
    });
    std::size_t stages = 0;
    // Adds one for each name that has the prefix, as a bool counts as 0 or 1 in the sum.
    for (const std::string& name : names_in(temp())) stages += name.starts_with("restore-stage-");
    // The cut folder, plus the earlier one where there was one. Staging must not remove the
    // earlier restore before the new one is complete.
    ASSERT_EQ(stages, c.staged_before ? 2u : 1u);

    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // Either way temp is clean: the cut folder was swept, and an earlier stage was applied and
    // then removed.
    EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
    EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"),
              c.staged_before ? 1 : 0);
    // With an earlier stage its restore has taken effect; without one the live data is as before.
    // The cut backup, project p2, plays no part in either.
    EXPECT_EQ(
        read_text(data_root() / (c.staged_before ? "projects/p1/a.txt" : "projects/live/doc.txt")),
        c.staged_before ? "restored file" : "live document");
  }
}

// Some file systems offer neither a rename that refuses to replace nor hard links. The way that is
// left makes an empty folder at the live name and renames onto it, which works only while that
// folder stays empty.
TEST_F(SetupTest, FoldersGoBackWithoutNoReplaceRenamesOrHardLinks) {
  using C = FinalRenameCall;
  // What appears at the live "projects" meanwhile.
  enum class Appears {
    kNothing,
    kEntry,        // in the new folder, before the rename onto it
    kEmptyFolder,  // before the new folder is made
  };
  struct Case {
    const char* name;
    Appears appears;
  };
  // In the second case a file gets into the new folder before the rename, which then fails because
  // a rename cannot replace a folder with contents. In the third the folder cannot be made, as
  // somebody else's already stands there.
  const Case cases[] = {{"every item goes back", Appears::kNothing},
                        {"a folder that gained an entry stays aside", Appears::kEntry},
                        {"an empty folder at the name is not replaced", Appears::kEmptyFolder}};
  // The last copy fails, so the moved items go back.
  auto fail_last = [](const fs::path& source,
                      const fs::path& target) -> Result<backup::HashedFile> {
    if (source.filename() == "x.bin") return fail(filesystem_error());
    return backup::copy_file_hashed(source, target);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_root());
    make_live_data();
    stage_backup();
    const auto before = digests(data_root());
    {
      // A file system without RENAME_NOREPLACE and without hard links.
      ScopedFinalRenameHook hook([&](C call, const fs::path&, const fs::path& to) {
        // EINVAL is what Linux answers when a file system does not know the flag, and EPERM what
        // it answers for a hard link that is not possible.
        if (call == C::kRenameNoReplace) return EINVAL;
        if (call == C::kLink) return EPERM;
        if (to != data_root() / "projects") return 0;
        // Acts between the making of the folder and the rename onto it, the one gap this way of
        // moving leaves open.
        if (c.appears == Appears::kEntry && call == C::kRenameOntoFolder) {
          write_text(to / "appeared.txt", "appeared");
        }
        // Acts before the folder is made. The empty folder belongs to someone else, and renaming
        // onto it would replace it without a word, so the item has to stay aside.
        if (c.appears == Appears::kEmptyFolder && call == C::kCreateFolder) {
          fs::create_directory(to);
        }
        return 0;
      });
      auto applied = apply_pending_restore(data_root(), fail_last);
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().code, "filesystem_operation_failed");
      if (c.appears == Appears::kNothing) {
        // No details when everything went back: "rollback" and "items" are there only if something
        // stayed in the rollback folder.
        EXPECT_FALSE(applied.error().safe_details.has_value());
        EXPECT_EQ(digests(data_root()), before);
        EXPECT_EQ(names_in(temp()),
                  (std::set<std::string>{"pending-restore.json", "restore-stage-1234"}));
      } else {
        ASSERT_TRUE(applied.error().safe_details.has_value());
        EXPECT_EQ(applied.error().safe_details->at("items"), "projects");
        const std::string rollback = applied.error().safe_details->at("rollback");
        EXPECT_EQ(read_text(data_root() / rollback / "projects/live/doc.txt"), "live document");
        // What appeared is left exactly as it was, the empty folder included, while the originals
        // wait whole in the rollback folder.
        EXPECT_EQ(names_in(data_root() / "projects"), c.appears == Appears::kEntry
                                                          ? std::set<std::string>{"appeared.txt"}
                                                          : std::set<std::string>{});
        EXPECT_EQ(read_text(data_root() / "recovery/s1/chunk.wav"), "live recovery");
      }
    }
    // The next start applies the restore.
    auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    // The hook is gone, so the ordinary renames work again; what was still aside is dealt with and
    // the staged restore goes through.
    EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM projects WHERE id = 'restored'"), 1);
    EXPECT_EQ(names_in(temp()), std::set<std::string>{"previews"});
  }
}

// A job marked running in a store that has just been opened cannot really be running, as the
// program that ran it has ended. The start has to settle such a job before the worker takes up new
// ones.
TEST_F(SetupTest, InterruptedWorkIsRepaired) {
  backup::testing::make_store(
      data_root() / "quorlen.sqlite3",
      "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, "
      "created_at, updated_at) VALUES ('j1', 'Job', 'tts_synthesis', 'running', 'cloud', '{}', 1, "
      "1), ('j2', 'Job', 'tts_synthesis', 'queued', 'cloud', '{}', 1, 1);");
  auto state = start();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  // Failed, with a code that tells an interruption from an error in the work itself, and marked as
  // retryable.
  EXPECT_EQ(query(**state,
                  "SELECT COUNT(*) FROM jobs WHERE id = 'j1' AND status = 'failed' AND "
                  "error_code = 'app_interrupted' AND retryable = 1"),
            1);
  // A queued job had not begun, so nothing was lost and it keeps its place.
  EXPECT_EQ(query(**state, "SELECT COUNT(*) FROM jobs WHERE id = 'j2' AND status = 'queued'"), 1);
  // The repair also leaves one event in the history, so the change of status can be traced.
  EXPECT_EQ(query(**state,
                  "SELECT COUNT(*) FROM history_events WHERE event_type = "
                  "'job_recovered_as_failed' AND entity_id = 'j1'"),
            1);
}

}  // namespace
}  // namespace quorlen::app
