// Back up, inspect and stage a restore through the command table, then start
// again: the start applies it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/setup.h"
#include "app/testing/manual_app_handle.h"
#include "common/testing/temp_dir.h"
#include "platform/keychain/memory_vault.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using quorlen::testing::read_text;
using quorlen::testing::write_text;
using testing::invoke;
using testing::ManualAppHandle;

struct Answer {
  bool ok = false;
  std::string json;
};

Answer call(const std::shared_ptr<ManualAppHandle>& app, const std::string& name,
            const std::string& args = "{}") {
  auto invocation = invoke(app, name, args);
  app->run_queued();
  if (invocation.log->size() != 1) return {};
  return {invocation.log->answers[0].first, invocation.log->answers[0].second};
}

std::vector<std::string> project_titles(const std::shared_ptr<ManualAppHandle>& app) {
  Answer boot = call(app, "bootstrap_app");
  EXPECT_TRUE(boot.ok) << boot.json;
  std::vector<std::string> titles;
  const nlohmann::json parsed = nlohmann::json::parse(boot.json);
  for (const auto& project : parsed["projects"]) {
    titles.push_back(project["title"]);
  }
  std::sort(titles.begin(), titles.end());
  return titles;
}

TEST(BackupRestartTest, AStagedRestoreIsAppliedByTheNextStart) {
  quorlen::testing::TempDir dir;
  auto vault = std::make_shared<platform::MemoryVault>();
  auto state = prepare_application_state(dir.path(), vault);
  ASSERT_TRUE(state.has_value()) << state.error().code;
  const fs::path data_root = (*state)->data_root;
  auto app = std::make_shared<ManualAppHandle>(*state);

  const std::string create =
      R"({"request":{"projectType":"tts_document","title":"%","locale":"en-US"}})";
  auto make_project = [&](const std::string& title) {
    std::string args = create;
    args.replace(args.find('%'), 1, title);
    ASSERT_TRUE(call(app, "create_project", args).ok);
  };
  make_project("Kept");
  write_text(data_root / "recovery/r1/manifest.json", "{\"before\":true}");
  // Files of the user's under names like the program's come back with the rest
  // (but for what the start counts as an earlier release's leftover).
  const std::vector<std::string> hidden = {"projects/mine/generated/.quorlen-output-notes.wav",
                                           "projects/mine/source/.quorlen-import-notes.tmp"};
  for (const std::string& file : hidden) write_text(data_root / file, "the user's");
  Answer backup = call(app, "create_backup");
  ASSERT_TRUE(backup.ok) << backup.json;
  const std::string folder = nlohmann::json::parse(backup.json).get<std::string>();

  make_project("Made after the backup");
  fs::remove_all(data_root / "projects/mine");
  write_text(data_root / "recovery/r1/manifest.json", "{\"after\":true}");

  write_text(dir / "script", "folder " + folder + "\n");
  app->set_dialog(dialog::make_scripted_dialog_service(dir / "script"));
  Answer inspected = call(app, "inspect_restore_backup");
  ASSERT_TRUE(inspected.ok) << inspected.json;
  const std::string token = nlohmann::json::parse(inspected.json)["token"];
  Answer staged = call(app, "stage_restore_backup", R"({"request":{"token":")" + token + R"("}})");
  ASSERT_TRUE(staged.ok) << staged.json;
  // Nothing live changes before the restart.
  EXPECT_EQ(project_titles(app), (std::vector<std::string>{"Kept", "Made after the backup"}));

  app.reset();
  state->reset();
  auto restarted = prepare_application_state(dir.path(), vault);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().code;
  auto after = std::make_shared<ManualAppHandle>(*restarted);
  EXPECT_EQ(project_titles(after), std::vector<std::string>{"Kept"});
  EXPECT_EQ(read_text(data_root / "recovery/r1/manifest.json"), "{\"before\":true}");
  for (const std::string& file : hidden) EXPECT_EQ(read_text(data_root / file), "the user's");
  EXPECT_FALSE(fs::exists(data_root / "temp/pending-restore.json"));
  for (const auto& entry : fs::directory_iterator(data_root / "temp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("restore-")) << entry.path();
  }
  EXPECT_TRUE(fs::exists(folder));  // the backup itself stays
}

}  // namespace
}  // namespace quorlen::app
