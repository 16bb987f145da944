// The program's real setup step and bootstrap_app through the shell's bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "app/setup.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;

// Runs the shell inside the test process on a temporary data home and calls it over HTTP. start()
// builds it with a fresh bridge key, serves it and requests the launch address, whose answer gives
// the cookie and the session path; post() sends these with the key, so it works only after a start
// that succeeded. The tests compare answers as exact text, look into the store through the
// application's state, and spoil the data folder before or after the setup step.
class StartupBridgeTest : public ::testing::Test {
 protected:
  // Builds and starts the shell with the real setup step; false when setup failed.
  Result<void> start() {
    auto key = shell::make_bridge_key();
    EXPECT_TRUE(key);
    key_ = *key;
    shell::Builder builder(key_);
    builder.setup(&setup_application).invoke_handler(&invoke_handler);
    shell::ApplicationContext context;
    context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
    context.assets = web::embedded_assets();
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built);
    // Kept before serve() is tried, so a test can still look at the application's state when the
    // start fails.
    app_ = std::move(*built);
    auto url = app_->serve();
    if (!url) return fail(url.error());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
    // The client already holds host and port, so only the part from "/?launch=" on is requested.
    auto launched = client_->Get(url->substr(url->find("/?launch=")));
    EXPECT_TRUE(launched);
    const std::string cookie = launched->get_header_value("Set-Cookie");
    // Drops the attributes: "a=b; Path=/" would be kept as "a=b".
    cookie_ = cookie.substr(0, cookie.find(';'));
    // Readable here because httplib does not follow redirects unless told to.
    session_ = launched->get_header_value("Location");
    return {};
  }
  void TearDown() override { app_.reset(); }

  std::pair<int, std::string> post(const std::string& command, const std::string& body) {
    httplib::Headers headers{{"Cookie", cookie_}, {"Quorlen-Key", key_}};
    // The session path has to end in a slash, as the command's path is appended directly.
    auto res = client_->Post(session_ + "__quorlen__/invoke/" + command, headers, body,
                             "application/json");
    EXPECT_TRUE(res) << command;
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  fs::path data_root() const { return home_.path() / "com.halvicor.quorlen" / "QuorlenData"; }

  // Declared first, so it is in place before the other members and destroyed after them.
  quorlen::testing::ScopedDataHome home_;
  std::string key_;
  std::string cookie_;
  std::string session_;  // the session's path, from the launch's answer
  std::unique_ptr<shell::Application> app_;
  std::unique_ptr<httplib::Client> client_;
};

// The text goes in without escaping, and the field order counts because the whole body is compared
// as a string.
std::string default_profile(const char* id, const char* label) {
  return std::string("{\"id\":\"") + id + "\",\"provider\":\"" + id + "\",\"label\":\"" + label +
         "\",\"region\":null,\"connected\":false,\"lastTestedAt\":null,\"credentialHint\":null,"
         "\"endpoint\":null,\"routingProject\":null,\"routingOrganization\":null,"
         "\"acknowledged\":false}";
}

TEST_F(StartupBridgeTest, FreshStartAnswersTheBootstrapRecord) {
  ASSERT_TRUE(start().has_value());
  auto [status, body] = post("bootstrap_app", "{}");
  ASSERT_EQ(status, 200) << body;
  const std::string expected =
      "{\"dataRoot\":\"" + data_root().string() +
      "\",\"settings\":{\"locale\":\"en\",\"theme\":\"system\",\"rawRecordingEnabled\":false,"
      "\"historyRetentionDays\":90,\"logsRetentionDays\":30,\"rawRecordingsRetentionDays\":90,"
      "\"recoveryRetentionDays\":14,\"generatedAudioRetentionDays\":90,\"cacheRetentionDays\":30},"
      "\"projects\":[],\"jobs\":[],\"providers\":[" +
      default_profile("azure", "Azure AI Speech") + "," +
      default_profile("amazon", "Amazon Polly") + "," +
      default_profile("google", "Google Cloud Text-to-Speech") + "," +
      default_profile("ibm", "IBM Watson Text to Speech") + "," +
      default_profile("openai", "OpenAI Text to Speech") +
      "],\"pronunciations\":[],\"recoveryCount\":0,\"recentHistory\":[]}";
  EXPECT_EQ(body, expected);

  // The store has every migration.
  auto state = app_->state<application::AppState>();
  ASSERT_NE(state, nullptr);
  auto guard = database::lock_database(state->database_handle);
  ASSERT_TRUE(guard.has_value());
  // Six rows are expected for versions 1 to 6; a later version would not change the count.
  auto versions = (*guard)->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM schema_migrations WHERE version BETWEEN 1 AND 6");
  ASSERT_TRUE(versions.has_value());
  EXPECT_EQ(*versions, 6);
}

TEST_F(StartupBridgeTest, RecoveryFolderRemovedWhileRunning) {
  ASSERT_TRUE(start().has_value());
  // Removed after the setup step has passed, so the refusal comes from the command and not from
  // the start.
  fs::remove_all(data_root() / "recovery");
  auto [status, body] = post("bootstrap_app", "{}");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body,
            "{\"code\":\"filesystem_operation_failed\",\"messageKey\":\"error.generic\","
            "\"remediation\":null,\"retryable\":true,\"safeDetails\":null}");
}

TEST_F(StartupBridgeTest, SetupFailureStopsTheStart) {
  fs::create_directories(data_root() / "temp");
  fs::create_directories(home_.path() / "elsewhere");
  // The link is in place before the start and leads to a folder that exists, so it is not
  // dangling.
  fs::create_directory_symlink(home_.path() / "elsewhere", data_root() / "temp/previews");
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "validation_failed");
  EXPECT_EQ(app_->state<application::AppState>(), nullptr);
}

}  // namespace
}  // namespace quorlen::app
