/*
 * Exercises staging, the room estimate and discarding against real folders in a temporary
 * directory. The failure cases check what is left in temp as well as the error, because an
 * untouched earlier marker and the absence of a half-filled folder are part of the contract. Full
 * disks and free space are simulated by scoped hooks, so a test can lift the fault and stage the
 * same backup again.
 */
#include "infrastructure/backup/restore_staging.h"

#include <gtest/gtest.h>

#include "common/testing/storage_faults.h"
#include "infrastructure/backup/backup_validation.h"
#include "infrastructure/backup/testing/backup_fixture.h"

namespace quorlen::backup {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

class RestoreStagingTest : public ::testing::Test {
 protected:
  // temp is created here because staging makes only its own folder inside it. The two files given
  // sit beside the backup's store, which makes three listed files in all.
  void SetUp() override {
    fs::create_directories(temp());
    testing::make_backup(backup(), {{"projects/p1/a.txt", "alpha"}, {"recovery/r/m.json", "{}"}});
  }
  fs::path root() const { return dir_ / "QuorlenData"; }
  fs::path temp() const { return root() / "temp"; }
  fs::path backup() const { return dir_ / "backup"; }
  fs::path marker() const { return temp() / "pending-restore.json"; }
  // Sorted because a directory iterator gives no fixed order; the tests compare the whole list, so
  // an unexpected leftover fails them too.
  std::vector<std::string> temp_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(RestoreStagingTest, StagesAVerifiedCopyAndItsMarker) {
  // An earlier marker is in place, so the test also shows that success replaces it.
  write_text(marker(), R"({"stagedDirectory":"restore-stage-earlier"})");
  auto staged = stage_backup_copy(root(), backup());
  ASSERT_TRUE(staged.has_value()) << staged.error().code;
  EXPECT_EQ(staged->parent_path(), temp());
  EXPECT_EQ(read_text(marker()), R"({"stagedDirectory":")" + staged->filename().string() + R"("})");
  EXPECT_EQ(read_text(*staged / "manifest.json"), read_text(backup() / "manifest.json"));
  EXPECT_EQ(read_text(*staged / "projects/p1/a.txt"), "alpha");
  EXPECT_TRUE(validate_backup_folder(*staged, kRestoreSchemaLimit).has_value());
  // Exactly two entries: nothing from writing the marker or copying the files may remain beside
  // them.
  EXPECT_EQ(temp_names(),
            (std::vector<std::string>{"pending-restore.json", staged->filename().string()}));
}

TEST_F(RestoreStagingTest, AFailedCopyLeavesNothingStaged) {
  write_text(marker(), R"({"stagedDirectory":"restore-stage-earlier"})");
  const std::string earlier = read_text(marker());
  // The manifest still lists this file, so the copy fails on a missing source after the staged
  // folder has been made, which forces the cleanup path.
  fs::remove(backup() / "recovery/r/m.json");
  auto staged = stage_backup_copy(root(), backup());
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().code, "filesystem_operation_failed");
  EXPECT_EQ(temp_names(), std::vector<std::string>{"pending-restore.json"});
  // The old marker must survive byte for byte, since the new one is written only after every other
  // step succeeds.
  EXPECT_EQ(read_text(marker()), earlier);
}

TEST_F(RestoreStagingTest, ACopyThatMeetsAFullDiskLeavesNothingStaged) {
  {
    // The fault lasts until the inner block closes. The same call succeeding afterwards shows that
    // the fault, not the backup, caused the refusal.
    ScopedStorageFault full(quorlen::testing::full_under(temp()));
    auto staged = stage_backup_copy(root(), backup());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), storage_full_error(StoragePlace::kDataFolder));
    EXPECT_TRUE(temp_names().empty());
  }
  EXPECT_TRUE(stage_backup_copy(root(), backup()).has_value());
}

// The start copies the staged files once more, so staging takes a restore
// only with room left for that copy.
TEST_F(RestoreStagingTest, RefusesARestoreWhoseApplyWouldNotFit) {
  auto manifest = read_backup_manifest(backup());
  ASSERT_TRUE(manifest.has_value());
  const std::uint64_t needed = restore_bytes_needed(*manifest);
  // Three files, each in whole blocks.
  EXPECT_EQ(needed % kRestoreBlockBytes, 0u);
  EXPECT_GE(needed, 3 * kRestoreBlockBytes);
  // The hook captures this by reference, so changing it later changes what the next staging call
  // is told.
  std::uint64_t free = needed - 1;
  ScopedFreeSpaceHook room([&](const fs::path& folder) -> std::optional<std::uint64_t> {
    // The room must be asked of the data folder itself, not of temp, where the staged copy lies.
    EXPECT_TRUE(fs::equivalent(folder, root()));
    return free;
  });
  auto staged = stage_backup_copy(root(), backup());
  ASSERT_FALSE(staged.has_value());
  AppError expected = storage_full_error(StoragePlace::kDataFolder);
  expected.safe_details->emplace("neededBytes", std::to_string(needed));
  expected.safe_details->emplace("freeBytes", std::to_string(needed - 1));
  EXPECT_EQ(staged.error(), expected);
  EXPECT_TRUE(temp_names().empty());
  // Exactly enough room is accepted: one byte less was refused above, which pins the comparison at
  // the boundary.
  free = needed;
  EXPECT_TRUE(stage_backup_copy(root(), backup()).has_value());
}

TEST(RestoreBytesNeeded, EachFileTakesWholeBlocks) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t needed;
  };
  const std::uint64_t block = kRestoreBlockBytes;
  // In the last case the first size alone overflows: UINT64_MAX - 10 leaves a remainder, so it
  // rounds up to 2^52 blocks, and 2^52 * 4096 is 2^64. The case before it adds 1 block and 4
  // blocks, the 5 spare bytes taking a whole one.
  const Case cases[] = {
      {{}, 0},
      {{0}, 0},
      {{1}, block},
      {{block - 1}, block},
      {{block}, block},
      {{block + 1}, 2 * block},
      {{1, 1}, 2 * block},  // rounded one by one, never in sum
      {{block, 3 * block + 5}, 5 * block},
      {{UINT64_MAX - 10, block}, UINT64_MAX},  // past what the count holds
  };
  for (const Case& c : cases) {
    BackupManifest manifest;
    // Path and hash are fillers, as the estimate reads nothing but the size.
    for (std::uint64_t size : c.sizes) manifest.files.push_back({"projects/p/a", size, ""});
    EXPECT_EQ(restore_bytes_needed(manifest), c.needed) << ::testing::PrintToString(c.sizes);
  }
}

TEST_F(RestoreStagingTest, TheLiveStoreIsNeverCopiedAsABackupsFile) {
  // A hard link gives one file two unrelated paths, so comparing path text would miss it; the
  // check has to recognise the file itself.
  fs::create_hard_link(backup() / "quorlen.sqlite3", root() / "quorlen.sqlite3");
  auto staged = stage_backup_copy(root(), backup());
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), validation_error("restore_path"));
  EXPECT_TRUE(temp_names().empty());
}

TEST_F(RestoreStagingTest, DiscardRemovesOnlyAStagedFolderItsMarkerNames) {
  struct Case {
    const char* staged_directory;
    bool folder_removed;
  };
  // The third name would resolve from temp to the victim folder in the data root, which is why
  // that folder is built and checked below. The second is a real folder in temp whose name merely
  // comes close to a staged one.
  const Case cases[] = {
      {"restore-stage-1", true},
      {"restore-stage", false},                 // without the final hyphen
      {"restore-stage-x/../../victim", false},  // a slash
      {"restore-stage-x\\y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged_directory);
    // Every case builds the folders again, because the first one deletes restore-stage-1.
    write_text(temp() / "restore-stage-1/keep.txt", "k");
    write_text(root() / "victim/keep.txt", "k");
    write_text(temp() / "restore-stage/keep.txt", "k");
    // A backslash has to be doubled inside JSON, so this one case is written with two and is read
    // back as the single one in the table.
    write_text(marker(),
               std::string(R"({"stagedDirectory":")") +
                   (std::string(c.staged_directory) == "restore-stage-x\\y" ? "restore-stage-x\\\\y"
                                                                            : c.staged_directory) +
                   R"("})");
    discard_pending_restore(root());
    // The marker goes in every case, even when the folder it names is refused.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(fs::exists(temp() / "restore-stage-1"), !c.folder_removed);
    EXPECT_TRUE(fs::exists(root() / "victim/keep.txt"));
    EXPECT_TRUE(fs::exists(temp() / "restore-stage/keep.txt"));
  }
  // The last case's name was refused, so restore-stage-1 is still there to show that a call
  // without a marker deletes no folder.
  discard_pending_restore(root());  // no marker: nothing to do, nothing fails
  EXPECT_TRUE(fs::exists(temp() / "restore-stage-1/keep.txt"));
}

}  // namespace
}  // namespace quorlen::backup
