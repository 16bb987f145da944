/*
 * Compares the preview and the exported report with their exact text and checks where exports land
 * on disk. A fixed time makes both file name and content predictable, and each export goes to a
 * temporary directory of its test.
 */
#include "infrastructure/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.h"

namespace quorlen::diagnostics {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;

constexpr std::int64_t kNow = 1'700'000'000'123;  // 2023-11-14 22:13:20.123 UTC

TEST(DiagnosticsTest, PreviewListsTheFixedFields) {
  EXPECT_EQ(diagnostics_preview_json(),
            R"({"includedFields":["app","version","platform","generatedAt","privacy"],)"
            R"("excludedCategories":["content","filenames","personalPaths","credentials"]})");
}

TEST(DiagnosticsTest, ExportWritesTheReportIntoANewLogsFolder) {
  quorlen::testing::TempDir dir;
  const fs::path data_root = dir / "QuorlenData";
  fs::create_directories(data_root);

  auto path = export_diagnostics(data_root, kNow);
  ASSERT_TRUE(path.has_value()) << path.error().code;
  EXPECT_EQ(*path, data_root / "logs" / "quorlen-diagnostics-20231114-221320.json");
  const std::string text = read_text(*path);
  EXPECT_EQ(text,
            "{\n"
            "  \"app\": \"Quorlen\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"platform\": \"linux\",\n"
            "  \"generatedAt\": 1700000000123,\n"
            "  \"privacy\": \"No content, filenames, personal paths, or credentials are "
            "included.\"\n"
            "}");
  // The data root's path must not leak into the report.
  EXPECT_EQ(text.find(dir.path().native()), std::string::npos);
}

TEST(DiagnosticsTest, ExportsInOneSecondShareAFileAndOthersDoNot) {
  quorlen::testing::TempDir dir;
  const fs::path data_root = dir.path();
  auto first = export_diagnostics(data_root, kNow);
  // kNow ends in 123 ms: adding 876 gives 999, still the same second, and adding 877 reaches the
  // next one.
  auto same_second = export_diagnostics(data_root, kNow + 876);
  auto next_second = export_diagnostics(data_root, kNow + 877);
  ASSERT_TRUE(first && same_second && next_second);
  EXPECT_EQ(*first, *same_second);
  EXPECT_NE(*first, *next_second);
  // The shared file holds the time of the second export, so the later report replaced the earlier
  // one.
  EXPECT_NE(read_text(*first).find("1700000000999"), std::string::npos);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data_root / "logs")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // no temporary file is left either
}

TEST(DiagnosticsTest, AnUnwritableLogsFolderFailsAsAFileSystemError) {
  quorlen::testing::TempDir dir;
  // A regular file takes the name of the folder, so the folder cannot be created and the export
  // must answer an error.
  quorlen::testing::write_text(dir / "logs", "a file where the folder belongs");
  auto path = export_diagnostics(dir.path(), kNow);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().code, "filesystem_operation_failed");
}

}  // namespace
}  // namespace quorlen::diagnostics
