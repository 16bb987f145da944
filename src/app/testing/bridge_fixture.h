/*
 * Starts a whole application for each test and calls its commands with plain HTTP POSTs. SetUp
 * goes from key to builder to served URL, and the launch request then yields the cookie and
 * session path that post sends along with the key. The wrappers ok and refused build on post and
 * check the status, while state and data_root let a test look behind the bridge.
 */
#pragma once

// The running program's bridge for tests: the real shell over HTTP on
// 127.0.0.1, the real invoke handler and dispatcher, and a fresh data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "app/embedded_assets.h"
#include "application/app_state.h"
#include "common/testing/temp_dir.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace quorlen::app::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the state the way setup will: the data folder and its opened store.
inline Result<void> state_setup(shell::Application& app) {
  const fs::path data_root = app.app_data_dir() / "QuorlenData";
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return fail(filesystem_error());
  auto database = database::open_database(application::database_path_in(data_root));
  if (!database) return fail(database.error());
  // Reached only with an open store, so a failed step above leaves no state managed.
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
    // Asked for here and not in a constructor, so that a derived fixture's override runs with its
    // own members already built.
    if (auto dialogs = dialog_service()) builder.dialog_service(std::move(dialogs));
    shell::ApplicationContext context;
    context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
    context.assets = web::embedded_assets();
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built);
    app_ = std::move(*built);
    auto url = app_->serve();
    ASSERT_TRUE(url);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", app_->port());
    // The client already has host and port, so only the path and query are sent; the 303 answer
    // carries the cookie and the session path.
    auto launched = client_->Get(url->substr(url->find("/?launch=")));
    ASSERT_TRUE(launched);
    ASSERT_EQ(launched->status, 303);
    const std::string cookie = launched->get_header_value("Set-Cookie");
    // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b".
    cookie_ = cookie.substr(0, cookie.find(';'));
    session_ = launched->get_header_value("Location");
  }
  // The application goes while home_ still exists, since members are destroyed only after
  // TearDown.
  void TearDown() override { app_.reset(); }

  // Status and body of one command call.
  // The dialog service the program gets; none: the shell's own choice.
  virtual std::unique_ptr<dialog::DialogService> dialog_service() { return nullptr; }

  std::pair<int, std::string> post(const std::string& command, const std::string& body) {
    httplib::Headers headers{{"Cookie", cookie_}, {"Quorlen-Key", key_}};
    // The invoke path is appended directly, so session_ has to end in a slash.
    auto res = client_->Post(session_ + "__quorlen__/invoke/" + command, headers, body,
                             "application/json");
    EXPECT_TRUE(res) << command;
    // No response gives status 0, which fails the status check in both ok and refused.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  json ok(const std::string& command, const json& args) {
    auto [status, body] = post(command, args.dump());
    EXPECT_EQ(status, 200) << command << ": " << body;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw.
    return json::parse(body, nullptr, false);
  }
  json refused(const std::string& command, const json& args) {
    auto [status, body] = post(command, args.dump());
    EXPECT_EQ(status, 422) << command << ": " << body;
    return json::parse(body, nullptr, false);
  }
  static json request(json r) { return {{"request", std::move(r)}}; }
  std::shared_ptr<application::AppState> state() const {
    return app_->state<application::AppState>();
  }
  fs::path data_root() const { return app_->app_data_dir() / "QuorlenData"; }

  quorlen::testing::ScopedDataHome home_;
  std::string key_;
  std::string cookie_;
  std::string session_;  // the session's path, from the launch's answer
  std::unique_ptr<shell::Application> app_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace quorlen::app::testing
