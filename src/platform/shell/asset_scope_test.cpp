#include "platform/shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.h"

namespace quorlen::shell {
namespace {

namespace fs = std::filesystem;
using Verdict = AssetScope::Verdict;

AssetScope make_scope(const fs::path& app_data) {
  return AssetScope(app_data,
                    {"$APPDATA/QuorlenData/projects/*/generated/*.wav",
                     "$APPDATA/QuorlenData/temp/previews/*.wav"},
                    {"$APPDATA/QuorlenData/**/*credential*", "$APPDATA/QuorlenData/**/*.sqlite3"});
}

TEST(AssetScope, DecidesByTheScopePatterns) {
  testing::TempDir dir;
  fs::path data = dir / "app/QuorlenData";
  const char* files[] = {
      "projects/p1/generated/take.wav",
      "projects/p1/source/take.wav",
      "projects/p1/generated/take.mp3",
      "projects/p1/generated/sub/take.wav",
      "projects/p1/generated/.part.wav",
      "temp/previews/x.wav",
      "temp/previews/sub/x.wav",
      "temp/previews/.x.wav",
      "projects/p1/generated/my-credentials.wav",
      "temp/previews/credential.wav",
      "projects/p1/generated/store.sqlite3",
      "projects/p1/generated/x.wav.sqlite3",
      "quorlen.sqlite3",
  };
  for (const char* f : files) testing::write_text(data / f, "RIFF");
  fs::create_directories(data / "projects/p1/generated/folder.wav");
  AssetScope scope = make_scope(dir / "app");

  struct Case {
    std::string path;
    Verdict verdict;
  };
  const Case cases[] = {
      {"projects/p1/generated/take.wav", Verdict::serve},
      {"projects/p1/source/take.wav", Verdict::forbidden},
      {"projects/p1/generated/take.mp3", Verdict::forbidden},
      {"projects/p1/generated/sub/take.wav", Verdict::forbidden},
      {"projects/p1/generated/.part.wav", Verdict::forbidden},
      {"temp/previews/x.wav", Verdict::serve},
      {"temp/previews/sub/x.wav", Verdict::forbidden},
      {"temp/previews/.x.wav", Verdict::forbidden},
      {"projects/p1/generated/my-credentials.wav", Verdict::forbidden},
      {"temp/previews/credential.wav", Verdict::forbidden},
      {"projects/p1/generated/store.sqlite3", Verdict::forbidden},
      {"projects/p1/generated/x.wav.sqlite3", Verdict::forbidden},
      {"quorlen.sqlite3", Verdict::forbidden},
      {"projects/p1/generated/missing.wav", Verdict::missing},
      {"temp/previews/missing.wav", Verdict::missing},
      {"projects/p1/generated/folder.wav", Verdict::forbidden},
      // dot parts are resolved before matching
      {"projects/p1/source/../generated/take.wav", Verdict::serve},
      {"projects/p1/generated/../../../../QuorlenData/temp/previews/x.wav", Verdict::serve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.check((data / c.path).string()).verdict, c.verdict);
  }
}

TEST(AssetScope, RefusesPathsOutsideTheDataFolder) {
  testing::TempDir dir;
  testing::write_text(dir / "elsewhere/QuorlenData/temp/previews/x.wav", "RIFF");
  testing::write_text(dir / "app/QuorlenData/temp/previews/x.wav", "RIFF");
  AssetScope scope = make_scope(dir / "app");
  EXPECT_EQ(scope.check((dir / "elsewhere/QuorlenData/temp/previews/x.wav").string()).verdict,
            Verdict::forbidden);
  EXPECT_EQ(scope.check("temp/previews/x.wav").verdict, Verdict::forbidden);
  EXPECT_EQ(scope.check("").verdict, Verdict::forbidden);
  EXPECT_EQ(scope
                .check((dir / "app/QuorlenData/temp/previews/../../../../app/QuorlenData/"
                              "temp/previews/x.wav")
                           .string())
                .verdict,
            Verdict::serve);
}

TEST(AssetScope, RefusesASymbolicLinkOutOfScope) {
  testing::TempDir dir;
  fs::path previews = dir / "app/QuorlenData/temp/previews";
  testing::write_text(dir / "secret.wav", "RIFF");
  testing::write_text(dir / "app/QuorlenData/projects/p/source/a.wav", "RIFF");
  fs::create_directories(previews);
  fs::create_symlink(dir / "secret.wav", previews / "out.wav");
  fs::create_symlink(dir / "app/QuorlenData/projects/p/source/a.wav", previews / "source.wav");
  fs::create_symlink(dir / "nowhere.wav", previews / "dangling.wav");
  AssetScope scope = make_scope(dir / "app");
  EXPECT_EQ(scope.check((previews / "out.wav").string()).verdict, Verdict::forbidden);
  EXPECT_EQ(scope.check((previews / "source.wav").string()).verdict, Verdict::forbidden);
  EXPECT_NE(scope.check((previews / "dangling.wav").string()).verdict, Verdict::serve);
}

TEST(AssetScope, MatchesTheDataFolderThroughALinkedHome) {
  // The data folder's own path may run through a symbolic link; both sides are resolved.
  testing::TempDir dir;
  testing::write_text(dir / "real/QuorlenData/temp/previews/x.wav", "RIFF");
  fs::create_directory_symlink(dir / "real", dir / "link");
  AssetScope scope = make_scope(dir / "link");
  auto decision = scope.check((dir / "link/QuorlenData/temp/previews/x.wav").string());
  EXPECT_EQ(decision.verdict, Verdict::serve);
  EXPECT_EQ(decision.file, fs::canonical(dir / "real/QuorlenData/temp/previews/x.wav"));
}

TEST(ScopePattern, StarStaysWithinOnePartAndSkipsLeadingDots) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"a/*.wav", "a/x.wav", true},
      {"a/*.wav", "a/b/x.wav", false},
      {"a/*.wav", "a/.x.wav", false},
      {"a/.*.wav", "a/.x.wav", true},
      {"a/**/*x*", "a/x", true},
      {"a/**/*x*", "a/b/c/yxy", true},
      {"a/**/*x*", "a/.b/x", false},
      {"a/*", "a", false},
      {"*", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(scope_pattern_matches(c.pattern, c.path), c.match);
  }
}

}  // namespace
}  // namespace quorlen::shell
