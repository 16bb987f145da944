// The project, settings and document commands through the running program's
// bridge: the real shell, the real invoke handler and dispatcher.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "application/app_state.h"
#include "common/testing/temp_dir.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the state the way setup will: the data folder and its opened store.
Result<void> state_setup(shell::Application& app) {
  const fs::path data_root = app.app_data_dir() / "QuorlenData";
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return fail(filesystem_error());
  auto database = database::open_database(application::database_path_in(data_root));
  if (!database) return fail(database.error());
  app.manage(std::make_shared<application::AppState>(
      data_root, application::database_path_in(data_root), std::move(*database)));
  return {};
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = shell::make_bridge_key();
    ASSERT_TRUE(key);
    key_ = *key;
    shell::Builder builder(key_);
    builder.setup(&state_setup).invoke_handler(&invoke_handler);
    shell::ApplicationContext context;
    context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
    context.assets = web::embedded_assets();
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built);
    app_ = std::move(*built);
    auto url = app_->serve();
    ASSERT_TRUE(url);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
    auto launched = client_->Get(url->substr(url->find("/?launch=")));
    ASSERT_TRUE(launched);
    ASSERT_EQ(launched->status, 303);
    const std::string cookie = launched->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  void TearDown() override { app_.reset(); }

  // Status and body of one command call.
  std::pair<int, std::string> post(const std::string& command, const std::string& body) {
    httplib::Headers headers{{"Cookie", cookie_}, {"Quorlen-Key", key_}};
    auto res = client_->Post("/__quorlen__/invoke/" + command, headers, body, "application/json");
    EXPECT_TRUE(res) << command;
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  json ok(const std::string& command, const json& args) {
    auto [status, body] = post(command, args.dump());
    EXPECT_EQ(status, 200) << command << ": " << body;
    return json::parse(body, nullptr, false);
  }
  json refused(const std::string& command, const json& args) {
    auto [status, body] = post(command, args.dump());
    EXPECT_EQ(status, 422) << command << ": " << body;
    return json::parse(body, nullptr, false);
  }
  static json request(json r) { return {{"request", std::move(r)}}; }
  fs::path data_root() const { return app_->app_data_dir() / "QuorlenData"; }

  quorlen::testing::ScopedDataHome home_;
  std::string key_;
  std::string cookie_;
  std::unique_ptr<shell::Application> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(BridgeTest, ProjectLifeCycle) {
  json created =
      ok("create_project",
         request({{"projectType", "stt_import"}, {"title", " Interview "}, {"locale", "ms-MY"}}));
  const std::string id = created["id"];
  EXPECT_EQ(created["title"], "Interview");
  EXPECT_EQ(created["status"], "active");
  EXPECT_TRUE(fs::is_directory(data_root() / "projects" / id / "recovery"));

  EXPECT_TRUE(ok("rename_project", request({{"id", id}, {"title", "Panel"}})).is_null());
  json copy = ok("duplicate_project", request({{"id", id}}));
  EXPECT_EQ(copy["title"], "Panel");
  EXPECT_EQ(copy["projectType"], "stt_import");

  for (const char* status : {"archived", "trashed", "active", "trashed"}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(ok("update_project_status", request({{"id", id}, {"status", status}})).is_null());
    EXPECT_EQ(ok("load_project", request({{"id", id}}))["project"]["status"], status);
  }
  EXPECT_TRUE(ok("permanently_delete_project", request({{"id", id}})).is_null());
  EXPECT_EQ(refused("load_project", request({{"id", id}}))["safeDetails"]["field"], "project");
  EXPECT_FALSE(fs::exists(data_root() / "projects" / id));
  EXPECT_EQ(ok("load_project", request({{"id", copy["id"]}}))["project"]["status"], "active");
}

TEST_F(BridgeTest, SettingsAndDocuments) {
  EXPECT_TRUE(ok("save_settings", request({{"theme", "dark"}})).is_null());
  EXPECT_EQ(
      refused("save_settings", request({{"recoveryRetentionDays", 366}})),
      json::parse(R"({"code":"validation_failed","messageKey":"error.validation",)"
                  R"("remediation":null,"retryable":false,"safeDetails":{"field":"settings"}})"));

  const std::string id =
      ok("create_project",
         request({{"projectType", "tts_document"}, {"title", "Doc"}, {"locale", "en"}}))["id"];
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "one"}, {"normalizedText", "one"}}))
                  .is_null());
  EXPECT_TRUE(ok("save_document",
                 request({{"projectId", id}, {"originalText", "two"}, {"normalizedText", "two"}}))
                  .is_null());
  json document = ok("load_project", request({{"id", id}}))["document"];
  EXPECT_EQ(document["revision"], 2);
  EXPECT_EQ(document["originalText"], "one");
  EXPECT_EQ(document["normalizedText"], "two");
}

TEST_F(BridgeTest, ShellTextsAndUnavailableCommands) {
  auto [status, body] = post("bootstrap_app ", "{}");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, "\"Command bootstrap_app  not found\"");
  std::tie(status, body) = post("load_project", "");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body,
            "\"invalid args `request` for command `load_project`: command load_project missing "
            "required key request\"");
  std::tie(status, body) =
      post("begin_transcript_export",
           R"({"request":{"sessionId":"s","format":"txt","suggestedName":"Notes"}})");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body,
            R"({"code":"command_not_available","messageKey":"error.generic","remediation":null,)"
            R"("retryable":false,"safeDetails":null})");
  EXPECT_TRUE(ok("get_job_audio", request({{"id", "no-such-job"}})).is_null());
}

}  // namespace
}  // namespace quorlen::app
