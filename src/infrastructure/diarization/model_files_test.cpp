/*
 * Tests the check that a model file passes before it is used and the lookup of the folder that
 * holds the models. The table test writes at most one file per case into a fresh temporary folder
 * and compares the whole error; the next test puts a folder where the file should be. The last
 * test replaces a link beside the test program, so two copies of the program in the same folder
 * must not run it at once.
 */
#include "infrastructure/diarization/model_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/hashing.h"
#include "common/testing/temp_dir.h"
#include "platform/app_paths.h"

namespace quorlen::diarization {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::TempDir;
using quorlen::testing::write_text;

const std::string kModel = "model bytes";

// Size and digest come from the same bytes, so a case fails only through what it changes
// afterwards.
ExpectedModel expected_for(const std::string& bytes) { return {bytes.size(), sha256_hex(bytes)}; }

TEST(DiarizationModelFiles, VerifiesSizeThenDigest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    ExpectedModel expected;
    const char* code;  // empty: verified
  };
  // kModel has 11 bytes. With one appended the digest differs too, yet the answer is "missing",
  // which shows that the size decides first; "model bytez" still has 11 bytes, so only the digest
  // can tell it apart.
  const Case cases[] = {
      {"matching", kModel, expected_for(kModel), ""},
      {"missing", std::nullopt, expected_for(kModel), "diarization_model_missing"},
      {"one byte appended", kModel + "!", expected_for(kModel), "diarization_model_missing"},
      {"one byte changed", "model bytez", expected_for(kModel), "diarization_model_invalid"},
      {"no size set", kModel, {std::nullopt, sha256_hex(kModel)}, "diarization_model_missing"},
      {"no digest set", kModel, {kModel.size(), ""}, "diarization_model_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) write_text(dir / "powerset_int8.onnx", *c.content);
    auto verified = verify_diarization_model(dir.path(), "powerset_int8.onnx", c.expected);
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(verified) << verified.error().code;
      EXPECT_EQ(*verified, dir / "powerset_int8.onnx");
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), make_error(c.code, "stt.diarizationFailed", true));
  }
}

TEST(DiarizationModelFiles, AFolderInPlaceOfTheFileIsMissing) {
  TempDir dir;
  fs::create_directory(dir / "resnet34_int8.onnx");
  // Size and digest are both set, so the answer cannot come from an unset expectation.
  auto verified = verify_diarization_model(dir.path(), "resnet34_int8.onnx", {0, sha256_hex("")});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().code, "diarization_model_missing");
}

// The only test that touches the test program's own folder.
TEST(DiarizationModelFiles, ModelFolderIsInTheCanonicalResourceFolder) {
  auto program = platform::program_folder();
  ASSERT_TRUE(program);
  const fs::path link = *program / "resources";
  // Removes the link, not its target, and does nothing if there is none. One left by an aborted
  // run would make the first lookup succeed.
  fs::remove(link);

  auto unresolved = diarization_models_dir();
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(),
            make_error("diarization_model_missing", "stt.diarizationModelMissing", false));

  TempDir target;
  fs::create_symlink(target.path(), link);
  auto resolved = diarization_models_dir();
  // Comes before the assertions, since a failed ASSERT returns from the test and would leave the
  // link behind.
  fs::remove(link);
  ASSERT_TRUE(resolved) << resolved.error().code;
  EXPECT_EQ(*resolved, fs::canonical(target.path()) / "diarization");
}

}  // namespace
}  // namespace quorlen::diarization
