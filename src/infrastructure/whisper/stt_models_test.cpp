/*
 * Exercises the model files and the marker against a temporary data folder. Most tests use a small
 * catalogue whose sizes and digests fit short strings, so real hashing stays quick; those
 * concerned with the built-in catalogue use sparse or absent files instead. The fixture's helpers
 * list the models through one shared check cache, which means that a later listing in the same
 * test may be answered from an earlier hash. Tests that change a file's content therefore also
 * show when a remembered verdict must give way.
 */
#include "infrastructure/whisper/stt_models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "common/testing/temp_dir.h"
#include "infrastructure/whisper/testing/model_files.h"

namespace quorlen::whisper {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::write_text;
using testing::catalog_for;
using testing::model_path;
using testing::write_bytes;
using testing::write_sparse;

// Gives "" for errors without details, which lets tables of cases use "" to mean that no field is
// expected. Details without a "field" entry would make at() throw and fail the test.
std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : "";
}

class SttModelsTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "QuorlenData"; }
  fs::path marker() const { return stt_models_dir(root()) / "active-model"; }
  const SttModel& base() const { return catalog_[0]; }
  const SttModel& small() const { return catalog_[1]; }
  // Writes the model's right contents.
  void install(std::size_t i) { write_bytes(model_path(root(), catalog_[i]), contents_[i]); }
  // One flag per model in catalogue order. It goes through the full listing, so it also verifies
  // the marked model and may fill checks_.
  std::vector<bool> installed() {
    std::vector<bool> out;
    for (const SttModelStatus& s : list_stt_model_status(catalog_, root(), checks_)) {
      out.push_back(s.installed);
    }
    return out;
  }
  std::vector<bool> active() {
    std::vector<bool> out;
    for (const SttModelStatus& s : list_stt_model_status(catalog_, root(), checks_))
      out.push_back(s.active);
    return out;
  }

  quorlen::testing::TempDir dir_;
  std::array<std::string, 3> contents_{"base model bytes", "small model bytes!", "medium model"};
  // Must stay declared after contents_, because members are initialised in order of declaration
  // and this one is computed from those strings. A test that changes contents_ has to build the
  // catalogue again.
  SttCatalog catalog_ = catalog_for(contents_);
  // One cache for the whole test, as in a running program: verdicts carry over between listings
  // but not between tests.
  ModelCheckCache checks_;
};

TEST_F(SttModelsTest, FindIsExactAndInCatalogueOrder) {
  EXPECT_EQ(find_stt_model(catalog_, "small-multilingual-q5")->file_name, "ggml-small-q5_1.bin");
  // Each differs from a real id in one way: case, a space on either side, nothing at all, or the
  // engine id's prefix. The lookup does not trim; only reading the marker does.
  for (const char* id :
       {"Base-en-q5", " base-en-q5", "base-en-q5 ", "", "whisper.cpp:base-en-q5"}) {
    SCOPED_TRACE(id);
    auto found = find_stt_model(catalog_, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "validation_failed");
    EXPECT_EQ(field_of(found.error()), "stt_model");
  }
}

TEST_F(SttModelsTest, MarkerNamesACatalogueIdAfterTrimming) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no marker file
    std::optional<std::string> named;
  };
  // Trimming touches the ends alone, so two ids with a space between them remain one unknown name.
  // The byte 0xFF never occurs in UTF-8, and it spoils the whole marker although a valid id stands
  // before it.
  const Case cases[] = {
      {"exact", "base-en-q5", "base-en-q5"},
      {"line end", "base-en-q5\n", "base-en-q5"},
      {"spaces around", "  small-multilingual-q5  ", "small-multilingual-q5"},
      {"Unicode white space", "\xC2\xA0medium-multilingual-q5\xE2\x80\x83",
       "medium-multilingual-q5"},
      {"unknown id", "large-v3", std::nullopt},
      {"other case", "BASE-EN-Q5", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "base-en-q5\xFF", std::nullopt},
      {"two ids", "base-en-q5 small-multilingual-q5", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous case's marker, so that the case without content really has none.
    fs::remove(marker());
    if (c.content) write_bytes(marker(), *c.content);
    EXPECT_EQ(read_active_stt_model(catalog_, root()), c.named);
  }
}

TEST_F(SttModelsTest, InstalledMeansARegularFileOfTheExactSize) {
  // The real catalogue's sizes, as sparse files.
  const SttCatalog& real = default_stt_catalog();
  // The third entry is the largest, at 539212467 bytes; a sparse file reports that size without
  // its bytes being written.
  const fs::path path = model_path(root(), real[2]);
  struct Case {
    const char* name;
    std::int64_t size_delta;  // against the catalogue size; none with a folder
    bool folder;
    bool installed;
  };
  // The check is for equality, so one byte too many is refused just like one too few. The empty
  // case subtracts the whole size and arrives at 0.
  const Case cases[] = {
      {"exact size", 0, false, true},
      {"one byte short", -1, false, false},
      {"one byte long", 1, false, false},
      {"empty", -static_cast<std::int64_t>(real[2].size_bytes), false, false},
      {"a folder", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    if (c.folder) {
      fs::create_directories(path);
    } else {
      // The sum is unsigned and a negative delta wraps round to the right value: 539212467 with -1
      // gives 539212466.
      write_sparse(path, real[2].size_bytes + c.size_delta);
    }
    EXPECT_EQ(is_stt_model_installed(root(), real[2]), c.installed);
  }
  // No file was written for this entry, so a missing file reads as not installed.
  EXPECT_FALSE(is_stt_model_installed(root(), real[0]));
}

TEST_F(SttModelsTest, InstalledFollowsLinks) {
  const fs::path target = dir_ / "elsewhere.bin";
  write_bytes(target, contents_[0]);
  fs::create_directories(stt_models_dir(root()));
  fs::create_symlink(target, model_path(root(), base()));
  // Both checks look at the link's target, so a model kept elsewhere and linked into the folder is
  // accepted.
  EXPECT_TRUE(is_stt_model_installed(root(), base()));
  EXPECT_TRUE(verify_whisper_model(model_path(root(), base()), base()));
  // The link itself remains but leads nowhere. Its metadata can no longer be read, which is
  // reported as not installed and not as damaged.
  fs::remove(target);
  EXPECT_FALSE(is_stt_model_installed(root(), base()));
  EXPECT_EQ(verify_whisper_model(model_path(root(), base()), base()).error().code,
            "whisper_model_not_installed");
}

TEST_F(SttModelsTest, VerifyChecksPresenceSizeAndDigest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: missing; "" with folder
    bool folder;
    const char* code;  // "" for success
  };
  // The cases stop at different steps. The missing file fails at the metadata, the folder and the
  // 15 of 16 bytes at the type and size test, and only the 16 'x' characters get as far as the
  // digest.
  const Case cases[] = {
      {"right content", contents_[0], false, ""},
      {"missing", std::nullopt, false, "whisper_model_not_installed"},
      {"right size, other content", std::string(contents_[0].size(), 'x'), false,
       "whisper_model_integrity_failed"},
      {"one byte short", contents_[0].substr(1), false, "whisper_model_integrity_failed"},
      {"a folder", std::nullopt, true, "whisper_model_integrity_failed"},
  };
  const fs::path path = model_path(root(), base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    // A case with neither a folder nor content leaves the path empty, which is the missing one.
    if (c.folder) fs::create_directories(path);
    if (c.content) write_bytes(path, *c.content);
    auto verified = verify_whisper_model(path, base());
    if (*c.code == '\0') {
      EXPECT_TRUE(verified);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().code, c.code);
      EXPECT_EQ(verified.error().message_key, "error.nativeUnavailable");
      EXPECT_FALSE(verified.error().retryable);
    }
  }
}

TEST_F(SttModelsTest, VerifyHashesFilesLargerThanItsBuffer) {
  // 3145745 bytes are three full buffers and 17 bytes more, so the last read fills only a fraction
  // of the buffer. Hashing the whole buffer there would give another digest.
  std::string big(3 * 1048576 + 17, '\0');
  // The i / 7 term shifts the pattern from one buffer to the next, so the blocks differ and
  // reading one twice or out of order would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  contents_[1] = big;
  // Size and digest belong to the contents, so the catalogue must be made again before the model
  // is installed.
  catalog_ = catalog_for(contents_);
  install(1);
  EXPECT_TRUE(verify_whisper_model(model_path(root(), small()), small()));
  // Flips one bit in the third buffer and keeps the size, so the change is found only if hashing
  // goes on past the first two.
  big[2 * 1048576 + 5] ^= 1;
  write_bytes(model_path(root(), small()), big);
  EXPECT_EQ(verify_whisper_model(model_path(root(), small()), small()).error().code,
            "whisper_model_integrity_failed");
}

TEST_F(SttModelsTest, ActiveNeedsTheMarkedModelInstalled) {
  install(0);
  install(1);
  write_bytes(marker(), "small-multilingual-q5\n");
  EXPECT_EQ(active(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(active_stt_model(catalog_, root())->id, "small-multilingual-q5");

  // The right size with other content: the list verifies the marked model and shows it
  // damaged, not active; the marker lookup alone reads no content.
  write_bytes(model_path(root(), small()), std::string(contents_[1].size(), '?'));
  EXPECT_EQ(active(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(list_stt_model_status(catalog_, root(), checks_)[1].damaged);
  EXPECT_EQ(active_stt_model(catalog_, root())->id, "small-multilingual-q5");

  // Now the size is wrong as well, so the model stops counting as installed. The listing no longer
  // hashes it, and the marker lookup finds no active model although the marker still names it.
  write_bytes(model_path(root(), small()), contents_[1].substr(1));
  EXPECT_EQ(installed(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(active(), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(active_stt_model(catalog_, root()));
}

TEST_F(SttModelsTest, FreshDataFolderListsThreeAndCreatesNothing) {
  auto list = list_stt_model_status(catalog_, root(), checks_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(installed(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(active(), (std::vector<bool>{false, false, false}));
  // Listing reads the marker and the metadata of three files, none of which may create the data
  // folder.
  EXPECT_FALSE(fs::exists(root()));
  const SttCatalog& real = default_stt_catalog();
  // Compares the complete text, so the order of members and the absence of spaces are fixed here
  // too.
  EXPECT_EQ(serialize_stt_model_list(list_stt_model_status(real, root(), checks_)),
            R"([{"id":"base-en-q5","fileName":"ggml-base.en-q5_1.bin","byteSize":59721011,)"
            R"("installed":false,"active":false,"multilingual":false,"damaged":false},)"
            R"({"id":"small-multilingual-q5","fileName":"ggml-small-q5_1.bin",)"
            R"("byteSize":190085487,"installed":false,"active":false,"multilingual":true,)"
            R"("damaged":false},)"
            R"({"id":"medium-multilingual-q5","fileName":"ggml-medium-q5_0.bin",)"
            R"("byteSize":539212467,"installed":false,"active":false,"multilingual":true,)"
            R"("damaged":false}])");
}

TEST_F(SttModelsTest, ActiveModelOfTheRightSizeButOtherContentIsDamaged) {
  install(0);
  install(1);
  // Called without the cache, so checks_ knows nothing of the intact file and the listing below
  // makes its first check on the changed one.
  ASSERT_TRUE(write_active_stt_model(catalog_, root(), "base-en-q5"));
  std::string wrong = contents_[0];
  // A single changed bit keeps the size, so the model stays installed and only the digest can
  // tell.
  wrong[3] ^= 1;
  write_bytes(model_path(root(), base()), wrong);
  auto list = list_stt_model_status(catalog_, root(), checks_);
  EXPECT_TRUE(list[0].installed);
  EXPECT_FALSE(list[0].active);
  EXPECT_TRUE(list[0].damaged);
  // Only the active model is hashed: the other stays installed, not damaged.
  EXPECT_TRUE(list[1].installed);
  // False means not checked here, not known to be intact: an unmarked model is not verified by a
  // listing.
  EXPECT_FALSE(list[1].damaged);
  // The marker stays: Remove and a new download replace the file.
  EXPECT_EQ(read_active_stt_model(catalog_, root()), "base-en-q5");

  // A fresh file of the right content is checked again, not taken from memory.
  fs::remove(model_path(root(), base()));
  install(0);
  list = list_stt_model_status(catalog_, root(), checks_);
  EXPECT_TRUE(list[0].active);
  EXPECT_FALSE(list[0].damaged);
}

TEST_F(SttModelsTest, CheckIsRememberedOnlyWhileTheFileIsUnchanged) {
  install(0);
  const fs::path file = model_path(root(), base());
  // Stores an intact verdict together with the file's present metadata.
  ASSERT_TRUE(checks_.verify(file, base()));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Same inode, size and time stamp: the remembered answer stands without a read.
  std::string wrong = contents_[0];
  wrong[0] ^= 1;
  {
    // "r+b" overwrites in place without truncating, which keeps the inode and the size. Only the
    // modification time then gives the change away, and it is put back below.
    std::FILE* out = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    std::fwrite(wrong.data(), 1, wrong.size(), out);
    std::fclose(out);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The content is wrong by now, so success can come only from memory. This is the price of not
  // reading the file: a change that keeps all four values goes unnoticed.
  EXPECT_TRUE(checks_.verify(file, base()));

  // Another time stamp: read again, and the new answer is remembered in turn.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  auto changed = checks_.verify(file, base());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "whisper_model_integrity_failed");
  // Nothing changed since the last call, so this refusal comes from memory: damaged verdicts are
  // kept like intact ones.
  EXPECT_EQ(checks_.verify(file, base()).error().code, "whisper_model_integrity_failed");

  // A missing file is never answered from memory.
  fs::remove(file);
  // The metadata is read before the cache is asked, so a stored verdict cannot outlive its file.
  EXPECT_EQ(checks_.verify(file, base()).error().code, "whisper_model_not_installed");
}

TEST_F(SttModelsTest, SelectVerifiesThenWritesTheBareId) {
  install(0);
  ASSERT_TRUE(write_active_stt_model(catalog_, root(), "base-en-q5"));
  EXPECT_EQ(read_text(marker()), "base-en-q5");
  EXPECT_EQ(active(), (std::vector<bool>{true, false, false}));

  // Rewritten even when already active.
  write_text(marker(), " base-en-q5\n");
  // The old marker already names this model once trimmed, yet it is written again, which leaves
  // the bare id without the space and line end.
  ASSERT_TRUE(write_active_stt_model(catalog_, root(), "base-en-q5"));
  EXPECT_EQ(read_text(marker()), "base-en-q5");
}

TEST_F(SttModelsTest, RefusedSelectionLeavesTheMarker) {
  install(0);
  // The right size with other content, so this model passes as installed and is refused only by
  // its digest. The medium model is not written at all.
  write_bytes(model_path(root(), small()), std::string(contents_[1].size(), '!'));
  write_text(marker(), "base-en-q5");
  struct Case {
    const char* id;
    const char* code;
    const char* field;
  };
  const Case cases[] = {
      {"small-multilingual-q5", "whisper_model_integrity_failed", ""},
      {"medium-multilingual-q5", "whisper_model_not_installed", ""},
      {"Base-en-q5", "validation_failed", "stt_model"},
      {" base-en-q5", "validation_failed", "stt_model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto written = write_active_stt_model(catalog_, root(), c.id);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(field_of(written.error()), c.field);
    // Checked after each refusal: the marker is opened, and thereby emptied, only once
    // verification has succeeded.
    EXPECT_EQ(read_text(marker()), "base-en-q5");
  }
}

TEST_F(SttModelsTest, RemoveDeletesFilesAndOnlyItsOwnMarker) {
  struct Case {
    const char* name;
    bool model_file;
    bool partial_file;
    const char* marker;  // "" for none
    const char* removed;
    bool marker_kept;
  };
  // The marker goes when it names the removed model, even if the file is already gone or the id
  // has a line end after it. It stays when it names another model. Removing what is not there
  // succeeds.
  const Case cases[] = {
      {"active model with partial", true, true, "base-en-q5", "base-en-q5", false},
      {"nothing there", false, false, "", "base-en-q5", false},
      {"marker names it, file gone", false, false, "base-en-q5\n", "base-en-q5", false},
      {"another model is active", true, false, "small-multilingual-q5", "base-en-q5", true},
      {"only a partial", false, true, "", "base-en-q5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    // The second model is present in each case as a bystander that the removal must not touch.
    install(1);
    if (c.model_file) install(0);
    if (c.partial_file) {
      write_bytes(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.part", "pa");
      write_bytes(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.whole.part", "wh");
    }
    if (*c.marker != '\0') write_text(marker(), c.marker);
    ASSERT_TRUE(remove_stt_model_files(catalog_, root(), c.removed));
    EXPECT_FALSE(fs::exists(model_path(root(), base())));
    EXPECT_FALSE(fs::exists(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.part"));
    EXPECT_FALSE(fs::exists(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.whole.part"));
    EXPECT_TRUE(fs::exists(model_path(root(), small())));
    EXPECT_EQ(fs::exists(marker()), c.marker_kept);
    // The second model is active exactly where its marker was kept, so the removal has not
    // disturbed another choice.
    EXPECT_EQ(active(), (std::vector<bool>{false, c.marker_kept, false}));
  }
}

TEST_F(SttModelsTest, RemoveStopsAtTheFirstFailedDeletion) {
  // A folder where the model file belongs cannot be deleted as a file.
  fs::create_directories(model_path(root(), base()) / "inside");
  // Next in line after the model file, so finding it still there afterwards shows that the removal
  // stopped at the first failure.
  write_bytes(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.part", "partial");
  auto removed = remove_stt_model_files(catalog_, root(), "base-en-q5");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "filesystem_operation_failed");
  EXPECT_TRUE(removed.error().retryable);
  EXPECT_TRUE(fs::exists(stt_models_dir(root()) / "ggml-base.en-q5_1.bin.part"));

  // An unknown id is refused by the catalogue lookup, before any path is built or deleted.
  auto unknown = remove_stt_model_files(catalog_, root(), "tiny");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(field_of(unknown.error()), "stt_model");
}

}  // namespace
}  // namespace quorlen::whisper
