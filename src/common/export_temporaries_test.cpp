#include "common/export_temporaries.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class ExportTemporaryTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return dir_ / "data"; }
  fs::path records() const { return data_root() / "temp/exports"; }
  fs::path user_folder() const { return dir_ / "user"; }

  // The records as a killed export leaves them: written, never removed.
  void record_and_crash(const fs::path& temporary) {
    const fs::path saved = dir_ / "saved";
    {
      auto recorded = ExportTemporary::record(data_root(), temporary);
      ASSERT_TRUE(recorded.has_value()) << recorded.error().code;
      fs::remove_all(saved);
      fs::copy(records(), saved);
    }
    fs::copy(saved, records(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  TempDir dir_;
};

TEST_F(ExportTemporaryTest, TheRecordLastsAsLongAsTheExport) {
  fs::create_directories(user_folder());
  const fs::path temporary = user_folder() / ".quorlen-1.tmp.wav";
  std::optional<ExportTemporary> export_temporary;
  {
    auto recorded = ExportTemporary::record(data_root(), temporary);
    ASSERT_TRUE(recorded.has_value());
    export_temporary.emplace(std::move(*recorded));
  }
  EXPECT_EQ(export_temporary->path(), temporary);
  ASSERT_EQ(names_in(records()).size(), 1u);
  export_temporary.reset();
  EXPECT_TRUE(names_in(records()).empty());
  // Recording creates nothing in the user's folder.
  EXPECT_TRUE(names_in(user_folder()).empty());
}

TEST_F(ExportTemporaryTest, AStartRemovesOnlyWhatWasRecorded) {
  struct Case {
    const char* name;
    // Changes the folder after the crash; answers the file the sweep must leave alone, if any.
    std::function<std::optional<fs::path>(const fs::path& temporary)> after_crash;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"left by a killed export", [](const fs::path&) { return std::nullopt; }, true},
      {"folder replaced by another of the same path",
       [&](const fs::path& temporary) -> std::optional<fs::path> {
         fs::rename(user_folder(), dir_ / "moved");
         write_text(temporary, "someone else's");
         return temporary;
       },
       false},
      {"a link in the temporary's place",
       [&](const fs::path& temporary) -> std::optional<fs::path> {
         fs::remove(temporary);
         write_text(dir_ / "target.wav", "target");
         fs::create_symlink(dir_ / "target.wav", temporary);
         return dir_ / "target.wav";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_folder());
    fs::remove_all(dir_ / "moved");
    fs::remove_all(data_root());
    fs::create_directories(user_folder());
    write_text(user_folder() / "Chapter.wav", "the user's");
    const fs::path temporary = user_folder() / ".quorlen-2.tmp.wav";
    record_and_crash(temporary);
    write_text(temporary, "partial");
    const std::optional<fs::path> kept = c.after_crash(temporary);

    sweep_export_temporaries(data_root());
    EXPECT_EQ(!fs::exists(fs::symlink_status(temporary)), c.removed);
    if (kept) {
      EXPECT_TRUE(fs::exists(*kept));
    }
    EXPECT_TRUE(names_in(records()).empty());
    if (fs::exists(user_folder() / "Chapter.wav")) {
      EXPECT_EQ(read_text(user_folder() / "Chapter.wav"), "the user's");
    }
  }
}

TEST_F(ExportTemporaryTest, ARecordNamingAnotherFileIsNotFollowed) {
  // Records are ours, but one that names a file without the hidden prefix is refused.
  fs::create_directories(user_folder());
  write_text(user_folder() / "Chapter.wav", "the user's");
  record_and_crash(user_folder() / ".quorlen-3.tmp.wav");
  const fs::path record = records() / names_in(records()).front();
  std::string text = read_text(record);
  text.replace(text.find(".quorlen-3.tmp.wav"), 18, "Chapter.wav");
  write_text(record, text);
  write_text(records() / "x.json.0f.tmp", "an interrupted record write");

  sweep_export_temporaries(data_root());
  EXPECT_EQ(read_text(user_folder() / "Chapter.wav"), "the user's");
  EXPECT_TRUE(names_in(records()).empty());
}

TEST_F(ExportTemporaryTest, ARecordWhoseFolderIsOutOfReachWaitsForTheNextStart) {
  // Two exports killed in one folder: one while writing, one replace between its renames.
  fs::create_directories(user_folder());
  write_text(user_folder() / "Chapter.wav", "the user's");
  const fs::path writing = user_folder() / ".quorlen-4.tmp.wav";
  const fs::path replacing = user_folder() / ".quorlen-5.tmp.wav";
  const fs::path backup = user_folder() / ".quorlen-6.backup";
  record_and_crash(writing);
  write_text(writing, "partial");
  {
    auto recorded = ExportTemporary::record(data_root(), replacing);
    ASSERT_TRUE(recorded.has_value());
    write_text(replacing, "the export");
    ASSERT_TRUE(recorded->record_replace(backup, user_folder() / "Chapter.wav").has_value());
    fs::rename(user_folder() / "Chapter.wav", backup);
    fs::copy(records(), dir_ / "saved-both");
  }
  fs::copy(dir_ / "saved-both", records(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_EQ(names_in(records()).size(), 2u);

  // The drive is not mounted: its folder is not there.
  fs::rename(user_folder(), dir_ / "unmounted");
  sweep_export_temporaries(data_root());
  EXPECT_EQ(names_in(records()).size(), 2u);
  EXPECT_EQ(names_in(dir_ / "unmounted").size(), 3u);

  // Mounted again: both are settled.
  fs::rename(dir_ / "unmounted", user_folder());
  sweep_export_temporaries(data_root());
  EXPECT_TRUE(names_in(records()).empty());
  EXPECT_EQ(names_in(user_folder()), std::vector<std::string>{"Chapter.wav"});
  EXPECT_EQ(read_text(user_folder() / "Chapter.wav"), "the user's");
}

}  // namespace
}  // namespace quorlen
