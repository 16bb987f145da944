/*
 * Checks claim_data_folder() against real folders under a temporary directory. Most tests compare
 * the folder's mode afterwards, since a claim has to tighten a folder of ours but leave a refused
 * one untouched.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/temp_dir.h"

namespace quorlen::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  // The mask keeps the permission bits and drops the file type, so a folder compares equal to
  // plain 0700.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(DataFolder, CreatesAMissingFolderPrivateAndLocksIt) {
  testing::TempDir temp;
  const fs::path folder = temp / "app/QuorlenData";
  auto lock = claim_data_folder(folder);
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::is_regular_file(folder / "quorlen.lock"));
}

TEST(DataFolder, TakesGroupAndOtherAccessAwayFromOurs) {
  testing::TempDir temp;
  const fs::path folder = temp / "QuorlenData";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(claim_data_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(DataFolder, ASecondClaimFailsAndChangesNothing) {
  testing::TempDir temp;
  const fs::path folder = temp / "QuorlenData";
  // Held by pointer so that the test can drop the lock midway with reset().
  auto first = std::make_unique<DataFolderLock>(std::move(*claim_data_folder(folder)));
  ::chmod(folder.c_str(), 0750);
  auto second = claim_data_folder(folder);
  ASSERT_FALSE(second);
  // flock() belongs to the open file, not the process, so a second claim conflicts even inside
  // this one.
  EXPECT_EQ(second.error().code, kDataFolderInUse);
  // Still 0750 because the lock is tried before the mode is changed.
  EXPECT_EQ(mode_of(folder), 0750u);
  // Once the first lets go, the folder can be claimed again.
  first.reset();
  EXPECT_TRUE(claim_data_folder(folder));
}

TEST(DataFolder, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  testing::TempDir temp;
  const fs::path folder = temp / "QuorlenData";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto claim = claim_data_folder(folder);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().code, kDataFolderNotOwned);
  // No lock file appears, since the owner is checked before it is created.
  EXPECT_FALSE(fs::exists(folder / "quorlen.lock"));
  EXPECT_EQ(mode_of(folder), 0777u);
}

TEST(DataFolder, RefusesAFileInItsPlace) {
  testing::TempDir temp;
  testing::write_text(temp / "QuorlenData", "x");
  EXPECT_FALSE(claim_data_folder(temp / "QuorlenData"));
}

}  // namespace
}  // namespace quorlen::platform
