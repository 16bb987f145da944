#include "app/generated_context.h"

#include <gtest/gtest.h>

#include "platform/shell/app_protocol.h"

namespace quorlen::app {
namespace {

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
    EXPECT_EQ(context.assets.find(file.key), &file);
    if (file.key.starts_with("/assets/index-") && file.key.ends_with(".css")) ++css;
    if (file.key.starts_with("/assets/index-") && file.key.ends_with(".js")) ++js;
  }
  EXPECT_EQ(css, 1);
  EXPECT_EQ(js, 1);
  EXPECT_TRUE(context.assets.find("/index.html"));
  EXPECT_TRUE(context.assets.find("/brand/logo.png"));
  EXPECT_TRUE(context.assets.find("/brand/icon.png"));
  EXPECT_FALSE(context.assets.find("/missing.html"));
  EXPECT_EQ(context.assets.script_hashes.size(), 1u);
  EXPECT_TRUE(context.assets.inline_hashes("/index.html").empty());
}

TEST(GeneratedContext, PageHeadReferencesBothAssetsCrossOrigin) {
  shell::ApplicationContext context = make_application_context();
  auto page = shell::serve_app_path(context.assets, "/", "script-src 'self'");
  ASSERT_TRUE(page);
  const std::string& html = page->body;
  for (const auto& file : context.assets.files) {
    std::string key(file.key);
    if (!key.starts_with("/assets/")) continue;
    SCOPED_TRACE(key);
    size_t at = html.find("\"" + key + "\"");
    ASSERT_NE(at, std::string::npos);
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
  for (const Case& c : {Case{"/brand/logo.png", 600, 136}, Case{"/brand/icon.png", 500, 500}}) {
    SCOPED_TRACE(c.key);
    auto png = shell::brotli_unpack(context.assets.find(c.key)->brotli);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 26u);
    auto be32 = [&](size_t at) {
      auto b = [&](size_t i) {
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
