/*
 * Checks the compiled-in context by running it through the shell parts that consume it: the asset
 * table, the asset scope, the permissions and the page server. Each test builds its own context,
 * so none depends on another or on their order. The scope tests write real files under a temporary
 * folder, because the verdict depends on what is on disk as well as on the patterns.
 */
#include "app/generated_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.h"
#include "platform/shell/app_protocol.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/permissions.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using Verdict = shell::AssetScope::Verdict;

TEST(GeneratedContext, HoldsTheWindowAndTheFiveFrontEndFiles) {
  shell::ApplicationContext context = make_application_context();
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Quorlen");
  EXPECT_EQ(context.window.width, 1440);
  EXPECT_EQ(context.window.height, 900);
  EXPECT_EQ(context.package.identifier, "com.halvicor.quorlen");
  EXPECT_EQ(context.window_icon.size(), 4096u);

  ASSERT_EQ(context.assets.files.size(), 5u);
  int css = 0, js = 0;
  for (const auto& file : context.assets.files) {
    // Compares addresses, so a key that occurs twice, or that the lookup cannot reach, fails even
    // when the contents are equal.
    EXPECT_EQ(context.assets.find(file.key), &file);
    if (file.key.starts_with("/assets/index-") && file.key.ends_with(".css")) ++css;
    if (file.key.starts_with("/assets/index-") && file.key.ends_with(".js")) ++js;
  }
  // The names carry a part that varies between builds, so the files are counted by prefix and
  // ending instead of being looked up by full key.
  EXPECT_EQ(css, 1);
  EXPECT_EQ(js, 1);
  EXPECT_TRUE(context.assets.find("/index.html"));
  EXPECT_TRUE(context.assets.find("/brand/logo.png"));
  EXPECT_TRUE(context.assets.find("/brand/icon.png"));
  EXPECT_FALSE(context.assets.find("/missing.html"));
  EXPECT_EQ(context.assets.script_hashes.size(), 1u);
  EXPECT_TRUE(context.assets.inline_hashes("/index.html").empty());
}

// The page may load generated and preview audio, and never a store or a credential file.
TEST(GeneratedContext, AssetScopeServesOnlyGeneratedAudio) {
  const shell::AssetScopeConfig config = make_application_context().asset_scope;
  quorlen::testing::TempDir dir;
  const fs::path data = dir / "app/QuorlenData";
  // Each of these is created, so a forbidden verdict below comes from the patterns and not from an
  // absent file.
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
      "temp/previews/backup.sqlite3",
      "quorlen.sqlite3",
      "credentials.json",
  };
  for (const char* f : files) quorlen::testing::write_text(data / f, "RIFF");
  // A folder whose name fits the allowed pattern; the scope is expected to refuse it because it is
  // not a file.
  fs::create_directories(data / "projects/p1/generated/folder.wav");
  // The first argument takes the place of $APPDATA, so the patterns resolve to the data folder
  // made above.
  const shell::AssetScope scope(dir / "app", config.allowed, config.denied);

  struct Case {
    std::string path;
    Verdict verdict;
  };
  // An absent file is reported as missing only where the patterns would have allowed it. Names
  // with a leading dot, such as .part.wav, are not matched by *. In the last case the four ".."
  // climb from generated past p1, projects and QuorlenData to the app folder, and the rest leads
  // back down to temp/previews/x.wav, which is served.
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
      {"temp/previews/backup.sqlite3", Verdict::forbidden},
      {"quorlen.sqlite3", Verdict::forbidden},
      {"credentials.json", Verdict::forbidden},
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

// The deny rules hold on their own, whatever the allowed patterns come to admit.
TEST(GeneratedContext, AssetScopeDeniesStoresAndCredentialsEverywhere) {
  const shell::AssetScopeConfig config = make_application_context().asset_scope;
  quorlen::testing::TempDir dir;
  const fs::path data = dir / "app/QuorlenData";
  // With every path under the data folder allowed, only the deny list can refuse one. The ordinary
  // take.wav below has to be served, which proves that the wide pattern really admits files.
  const shell::AssetScope everything(dir / "app", {"$APPDATA/QuorlenData/**/*"}, config.denied);
  struct Case {
    const char* path;
    Verdict verdict;
  };
  // quorlen.sqlite3 and credential lie directly in the data folder, so they also check that **
  // matches no folder at all.
  const Case cases[] = {
      {"quorlen.sqlite3", Verdict::forbidden},
      {"backups/b1/quorlen.sqlite3", Verdict::forbidden},
      {"projects/p1/generated/take.sqlite3", Verdict::forbidden},
      {"credential", Verdict::forbidden},
      {"temp/previews/credentials.wav", Verdict::forbidden},
      {"projects/p1/generated/my-credential-take.wav", Verdict::forbidden},
      {"projects/p1/generated/take.wav", Verdict::serve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Written before the check, since an absent file could come back as missing instead of serve.
    quorlen::testing::write_text(data / c.path, "RIFF");
    EXPECT_EQ(everything.check((data / c.path).string()).verdict, c.verdict);
  }
}

TEST(GeneratedContext, GrantsThePageOnlyEventsAndWindowQueries) {
  const shell::Permissions permissions(make_application_context().granted_shell_commands);
  struct Case {
    const char* command;
    bool allowed;
  };
  // The last two cases show that a grant is neither a pattern nor a prefix: "shell:event.*" and
  // "shell:window" are refused although commands beginning that way are granted.
  const Case cases[] = {
      {"shell:event.listen", true},
      {"shell:event.unlisten", true},
      {"shell:event.emit", true},
      {"shell:event.emit_to", true},
      {"shell:window.inner_size", true},
      {"shell:window.is_maximized", true},
      {"shell:window.is_focused", true},
      {"shell:window.title", true},
      {"shell:window.toggle_maximize", true},
      {"shell:window.set_size", false},
      {"shell:window.set_title", false},
      {"shell:window.close", false},
      {"shell:window.set_fullscreen", false},
      {"shell:dialog.open", false},
      {"shell:dialog.save", false},
      {"shell:opener.open_url", false},
      {"shell:opener.open_path", false},
      {"shell:fs.read_file", false},
      {"shell:event.*", false},
      {"shell:window", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(permissions.allows(c.command), c.allowed);
  }
}

TEST(GeneratedContext, PageHeadReferencesBothAssetsCrossOrigin) {
  shell::ApplicationContext context = make_application_context();
  auto page = shell::serve_app_path(context.assets, "/", "script-src 'self'");
  ASSERT_TRUE(page);
  const std::string& html = page->body;
  for (const auto& file : context.assets.files) {
    std::string key(file.key);
    // The brand images are not looked for in the page; only the script and the stylesheet are.
    if (!key.starts_with("/assets/")) continue;
    SCOPED_TRACE(key);
    // Named from the page, which lives under its session's path.
    size_t at = html.find("\"." + key + "\"");
    // Has to stop the test here, because the searches below start from this position.
    ASSERT_NE(at, std::string::npos);
    // Goes back from the file name to the "<" that opens its tag, then forward to the next ">", so
    // the attribute is looked for in that one element and not elsewhere in the page.
    size_t tag = html.rfind('<', at);
    std::string element = html.substr(tag, html.find('>', at) - tag);
    EXPECT_NE(element.find("crossorigin"), std::string::npos);
  }
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Quorlen</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(GeneratedContext, BrandImagesHaveTheirSizes) {
  shell::ApplicationContext context = make_application_context();
  struct Case {
    const char* key;
    std::uint32_t width, height;
  };
  // The images are stored brotli-packed, so they are unpacked before the PNG header is read. The
  // 8-byte signature and the first chunk's length and type, 4 bytes each, put the width at byte 16
  // and the height at byte 20.
  for (const Case& c : {Case{"/brand/logo.png", 600, 136}, Case{"/brand/icon.png", 500, 500}}) {
    SCOPED_TRACE(c.key);
    auto png = shell::brotli_unpack(context.assets.find(c.key)->brotli);
    ASSERT_TRUE(png);
    // Byte 25 is the highest one read below, so this bound keeps each access inside the data.
    ASSERT_GT(png->size(), 26u);
    // Reads a big-endian number: the bytes 00 00 02 58 give 2 * 256 + 88 = 600, the logo's width.
    auto be32 = [&](size_t at) {
      auto b = [&](size_t i) {
        // The step through unsigned char matters where char is signed: the logo's height of 136 is
        // the byte 0x88, which would otherwise widen to 0xFFFFFF88 and spoil the combined value.
        return static_cast<std::uint32_t>(static_cast<unsigned char>((*png)[i]));
      };
      return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    };
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(be32(16), c.width);
    EXPECT_EQ(be32(20), c.height);
    EXPECT_EQ((*png)[25], 6);  // RGBA
  }
}

}  // namespace
}  // namespace quorlen::app
