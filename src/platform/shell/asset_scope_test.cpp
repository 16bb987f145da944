/*
 * Exercises the scope's decisions on real files and symbolic links in temporary folders, and the
 * pattern matcher on plain strings. The scope tests share one set of patterns through make_scope,
 * and each writes its own tree before calling check, because the verdict depends on what is on
 * disk.
 */
#include "platform/shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.h"

namespace quorlen::shell {
namespace {

namespace fs = std::filesystem;
using Verdict = AssetScope::Verdict;

// The program's own patterns are tested on its compiled-in table (app/generated_context_test).
AssetScope make_scope(const fs::path& app_data) {
  return AssetScope(app_data,
                    {"$APPDATA/QuorlenData/projects/*/generated/*.wav",
                     "$APPDATA/QuorlenData/temp/previews/*.wav"},
                    {"$APPDATA/QuorlenData/**/*credential*", "$APPDATA/QuorlenData/**/*.sqlite3"});
}

TEST(AssetScope, RefusesPathsOutsideTheDataFolder) {
  testing::TempDir dir;
  // Both trees hold the same relative path, so the first refusal comes from the folder prefix and
  // not from an absent file or an unmatched pattern.
  testing::write_text(dir / "elsewhere/QuorlenData/temp/previews/x.wav", "RIFF");
  testing::write_text(dir / "app/QuorlenData/temp/previews/x.wav", "RIFF");
  AssetScope scope = make_scope(dir / "app");
  EXPECT_EQ(scope.check((dir / "elsewhere/QuorlenData/temp/previews/x.wav").string()).verdict,
            Verdict::forbidden);
  EXPECT_EQ(scope.check("temp/previews/x.wav").verdict, Verdict::forbidden);
  EXPECT_EQ(scope.check("").verdict, Verdict::forbidden);
  // Four ".." climb from previews to the temporary root and the path then comes back down into
  // app; the resolved location counts, so it is served.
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
  // This link stays inside the data folder, but its target lies under source/, which no allowed
  // pattern covers; the link's own name would have matched.
  fs::create_symlink(dir / "app/QuorlenData/projects/p/source/a.wav", previews / "source.wav");
  fs::create_symlink(dir / "nowhere.wav", previews / "dangling.wav");
  AssetScope scope = make_scope(dir / "app");
  EXPECT_EQ(scope.check((previews / "out.wav").string()).verdict, Verdict::forbidden);
  EXPECT_EQ(scope.check((previews / "source.wav").string()).verdict, Verdict::forbidden);
  // Pins only that a link to nothing is not served, leaving open which refusal it gets.
  EXPECT_NE(scope.check((previews / "dangling.wav").string()).verdict, Verdict::serve);
  // ".." after a missing part steps back onto the link
  EXPECT_EQ(scope.check((previews / "gone/../out.wav").string()).verdict, Verdict::forbidden);
  EXPECT_EQ(scope.check((previews / "gone/../source.wav").string()).verdict, Verdict::forbidden);
}

TEST(AssetScope, MatchesTheDataFolderThroughALinkedHome) {
  // The data folder's own path may run through a symbolic link; both sides are resolved.
  testing::TempDir dir;
  testing::write_text(dir / "real/QuorlenData/temp/previews/x.wav", "RIFF");
  fs::create_directory_symlink(dir / "real", dir / "link");
  AssetScope scope = make_scope(dir / "link");
  auto decision = scope.check((dir / "link/QuorlenData/temp/previews/x.wav").string());
  EXPECT_EQ(decision.verdict, Verdict::serve);
  // The returned file is the resolved one, under real/ and not link/.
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
