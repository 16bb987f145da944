/*
 * Runs the file helpers on real folders and checks both the answer and what is left on disk. The
 * name and path rules are tables of inputs with expected results, while the tests that write
 * compare the error value and then the listing of a TempDir, so a forgotten temporary shows up as
 * an extra name. Full disks are produced in two ways: a ScopedStorageFault callback answers an
 * errno for a chosen StorageCall, and a small tmpfs is really filled. The fault object acts while
 * it is in scope, so blocks decide which calls meet it.
 */
#include "common/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "common/testing/storage_faults.h"
#include "common/testing/temp_dir.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ValidateIdentifier, AcceptsShortAsciiWords) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The 64 and 65 byte rows sit on both sides of the length limit. The last row passes its length
  // of 3 because a plain literal would end at the NUL and leave "a", which is a valid identifier.
  const Case cases[] = {
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"Project_ID-7", true},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = validate_identifier(c.text);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), validation_error("identifier"));
    }
  }
}

TEST(ReplacePathExtension, ReplacesOrAppends) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // Only the last extension goes, so "a.tar.gz" becomes "a.tar.x", and the dot in the folder name
  // "d.dir" does not count as one. A trailing "/" or "/." is dropped before the last component is
  // looked for.
  const Case cases[] = {
      {"/d/manifest.json", "u.tmp", "/d/manifest.u.tmp"},
      {"/d/a.tar.gz", "x", "/d/a.tar.x"},
      {"/d/noext", "x", "/d/noext.x"},
      {"/d/.hidden", "x", "/d/.hidden.x"},
      {"/d/a.", "x", "/d/a.x"},
      {"/d.dir/name", "pcm", "/d.dir/name.pcm"},
      {"rel.wav", "pcm", "rel.pcm"},
      {"/d/a.wav", "", "/d/a"},
      {"/d/a.wav/", "x", "/d/a.x"},
      {"/d/a.wav/.", "x", "/d/a.x"},
      {"/", "x", "/"},
      {"", "x", ""},
      {"/d/..", "x", "/d/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(replace_path_extension(c.path, c.extension), fs::path(c.expected));
  }
}

TEST(WriteFileAtomic, ReplacesWholeContentAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "manifest.json";
  // The old text is longer on purpose: writing "new" over it in place without truncating would
  // leave "new content that is longer".
  write_text(target, "old content that is longer");
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});

  // The zero and 255 bytes show that the span overload neither stops at a NUL nor changes high
  // bytes. The expected string needs its explicit length of 4, since it starts with a NUL.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(read_text(target), std::string("\0\1\2\xff", 4));
}

TEST(WriteFileAtomic, CreatesMissingParents) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "pending-restore.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_text(target), "{}");
}

TEST(WriteFileAtomic, TargetWithoutParentFailsWithFieldPath) {
  for (const char* target : {"", "/"}) {
    SCOPED_TRACE(target);
    auto result = write_file_atomic(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), validation_error("path"));
  }
}

TEST(WriteFileAtomic, UnwritableFolderFailsRetryably) {
  TempDir dir;
  // A regular file where the folder should be (chmod does not stop root).
  write_text(dir / "blocker", "keep");
  auto nested = write_file_atomic(dir / "blocker" / "file.json", "x");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), filesystem_error());
  EXPECT_TRUE(nested.error().retryable);

  // A folder at the target: the rename fails, the temporary is removed.
  fs::create_directory(dir / "taken");
  write_text(dir / "taken" / "inner", "x");
  auto onto_folder = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), filesystem_error());
  // The list is compared in order and in full, so a temporary left by the failed rename would make
  // it differ.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "taken"}));
  EXPECT_EQ(read_text(dir / "blocker"), "keep");
}

TEST(EnsurePrivateDir, CreatesFolderOwnerOnly) {
  TempDir dir;
  const auto folder = dir / "share" / "com.halvicor.quorlen" / "QuorlenData";
  ASSERT_TRUE(ensure_private_dir(folder));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds the folder in place and must succeed too, so callers may repeat it.
  EXPECT_TRUE(ensure_private_dir(folder));

  write_text(dir / "file", "x");
  EXPECT_EQ(ensure_private_dir(dir / "file"), fail(filesystem_error()));
}

}  // namespace
}  // namespace quorlen

namespace quorlen {
namespace {

TEST(StorageFull, NoRoomAndNoQuotaAreStorageFullOfTheDataFolder) {
  struct Case {
    int error_number;
    const char* code;
  };
  // Running out of blocks and running out of quota share one code, other errnos keep the general
  // one, and all four rows are retryable.
  const Case cases[] = {{ENOSPC, "storage_full"},
                        {EDQUOT, "storage_full"},
                        {EIO, "filesystem_operation_failed"},
                        {EACCES, "filesystem_operation_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    const AppError error = filesystem_error(c.error_number);
    EXPECT_EQ(error.code, c.code);
    EXPECT_TRUE(error.retryable);
  }
  const AppError full = filesystem_error(ENOSPC);
  EXPECT_EQ(full.message_key, "error.storageFull");
  EXPECT_EQ(full.safe_details, (std::map<std::string, std::string>{{"place", "data_folder"}}));
  // The error starts out with the data folder as its place; at_storage_place changes that detail
  // for a write that went elsewhere.
  EXPECT_EQ(at_storage_place(full, StoragePlace::kChosenFolder).safe_details,
            (std::map<std::string, std::string>{{"place", "chosen_folder"}}));
  // Only a full disk takes a place.
  EXPECT_EQ(at_storage_place(filesystem_error(), StoragePlace::kChosenFolder), filesystem_error());
}

// Each helper that writes, on a file system without room at one of its calls:
// storage_full, nothing of its own left, and a later call that works.
TEST(StorageFull, HelpersLeaveNothingAndWorkOnceThereIsRoom) {
  struct Case {
    const char* name;
    StorageCall call;
    // Called twice on the same folder, first under the fault and then without it, so it must be
    // repeatable after a failure.
    std::function<Result<void>(const fs::path& folder)> write;
  };
  const Case cases[] = {
      {"atomic write, the data", StorageCall::kWrite,
       [](const fs::path& folder) { return write_file_atomic(folder / "a.json", "{}"); }},
      {"atomic write, the flush", StorageCall::kFlush,
       [](const fs::path& folder) { return write_file_atomic(folder / "a.json", "{}"); }},
      {"atomic write, the rename", StorageCall::kRename,
       [](const fs::path& folder) { return write_file_atomic(folder / "a.json", "{}"); }},
      {"new file, its creation", StorageCall::kCreate,
       [](const fs::path& folder) { return write_new_file(folder / "b.txt", "text"); }},
      {"new file, the data", StorageCall::kWrite,
       [](const fs::path& folder) { return write_new_file(folder / "b.txt", "text"); }},
      {"rename without replacing", StorageCall::kRename,
       [](const fs::path& folder) -> Result<void> {
         // The second run finds "from" still there, because a failed rename leaves its source in
         // place, and uses it again.
         if (!fs::exists(folder / "from")) write_text(folder / "from", "x");
         auto moved = rename_no_replace(folder / "from", folder / "to");
         if (!moved) return fail(moved.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The inner block ends the fault before the second write below. While it lasts, each call of
      // the chosen kind fails with ENOSPC and the other kinds go through.
      ScopedStorageFault full(
          [&](StorageCall call, const fs::path&) { return call == c.call ? ENOSPC : 0; });
      auto written = c.write(dir.path());
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), storage_full_error(StoragePlace::kDataFolder));
    }
    const std::vector<std::string> left = names_in(dir.path());
    // Only the rename row makes "from", which is its source and not a leftover; the other rows
    // must leave an empty folder.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"from"});
    // For write_new_file this also proves the cleanup, since it refuses a path that already
    // exists.
    EXPECT_TRUE(c.write(dir.path()).has_value());
  }
}

// A seam that lets its calls through leaves the write to meet the disk: a real
// file system without a free byte, or without a free file entry, is a full disk.
TEST(StorageFull, ARealFullFileSystemIsStorageFullWithTheSeamOpen) {
  struct Case {
    const char* options;
    bool no_entry;  // the file entries are gone, not the bytes
    std::function<Result<void>(const fs::path& folder)> write;
  };
  // The first two rows write some bytes and so need a free block. The last one writes nothing, so
  // that only the creation of the file entry can fail.
  const Case cases[] = {
      {"size=64k", false,
       [](const fs::path& folder) { return write_file_atomic(folder / "a.json", "{}"); }},
      {"size=64k", false,
       [](const fs::path& folder) { return write_new_file(folder / "b.txt", "text"); }},
      {"nr_inodes=16", true,
       [](const fs::path& folder) { return write_new_file(folder / "b.txt", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    testing::SmallTmpfs disk(c.options);
    // The skip returns from the whole test, not just from this row, when the tmpfs cannot be
    // mounted.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // The folder has to exist before the disk is filled, since creating it takes room and a file
    // entry as well.
    ASSERT_TRUE(fs::create_directory(disk.path() / "data"));
    if (c.no_entry) {
      disk.fill_entries();
    } else {
      disk.fill_bytes();
    }
    // Declared before the hook that counts into it by reference, so it outlives the hook. A count
    // above zero shows that the helper passed through the seam, while the answer 0 leaves the
    // error to the file system.
    int calls = 0;
    ScopedStorageFault open([&](StorageCall, const fs::path&) {
      ++calls;
      return 0;
    });
    auto written = c.write(disk.path() / "data");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), storage_full_error(StoragePlace::kDataFolder));
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(names_in(disk.path() / "data").empty());
  }
}

}  // namespace
}  // namespace quorlen
