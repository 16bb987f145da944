/*
 * Gives command tests an AppState over a real database in a temporary folder, plus helpers that
 * run raw SQL. The constructor opens the store; a test arranges rows with exec or add_project,
 * calls a command on state() and reads the outcome with count or text. The SQL helpers lock the
 * database handle for one call and release it on return.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "application/app_state.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"

namespace quorlen {
// Sits in the namespace of AppError so that GoogleTest finds it by argument-dependent lookup and
// prints a failure as code/message_key followed by key=value pairs.
inline void PrintTo(const AppError& error, std::ostream* os) {
  *os << error.code << "/" << error.message_key;
  if (error.safe_details) {
    for (const auto& [key, value] : *error.safe_details) *os << " " << key << "=" << value;
  }
}
}  // namespace quorlen

namespace quorlen::ipc::testing {

// An application state over a fresh data folder and store, with raw SQL
// helpers for arranging rows and reading what the commands left.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    std::filesystem::create_directories(data_root());
    auto opened = database::open_database(application::database_path_in(data_root()));
    // Throws, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!opened) throw std::runtime_error("open failed: " + opened.error().code);
    state_ = std::make_shared<application::AppState>(
        data_root(), application::database_path_in(data_root()), std::move(*opened));
  }

  std::filesystem::path data_root() const { return dir_ / "QuorlenData"; }

  // Closes the store and opens it again in a new state, as a later start would.
  void reopen() {
    // The old state goes first, so that it lets go of the store before the store is opened again.
    // References taken from state() end here, and a copy of shared_state() keeps pointing at the
    // old state.
    state_.reset();
    auto opened = database::open_database(application::database_path_in(data_root()));
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    state_ = std::make_shared<application::AppState>(
        data_root(), application::database_path_in(data_root()), std::move(*opened));
  }
  application::AppState& state() { return *state_; }
  const std::shared_ptr<application::AppState>& shared_state() { return state_; }

  void exec(const std::string& sql) {
    auto guard = database::lock_database(state_->database_handle);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }

  // Reads a single integer from whatever query it gets, not just COUNT. The -1 on failure cannot
  // be mistaken for an expected 0.
  std::int64_t count(const std::string& sql) {
    auto guard = database::lock_database(state_->database_handle);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return -1;
    auto value = (*guard)->query_one<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(-1);
  }

  // Column 0 of the first row as text; none for no row or NULL.
  std::optional<std::string> text(const std::string& sql) {
    auto guard = database::lock_database(state_->database_handle);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return std::nullopt;
    // A query without rows is no test failure, a query that fails is one; both answer none.
    auto value = (*guard)->query_optional<std::optional<std::string>>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    if (!value || !*value) return std::nullopt;
    return **value;
  }

  // Inserts a project row directly.
  void add_project(const std::string& id, const std::string& status = "active",
                   const std::string& type = "tts_document") {
    // The values are pasted between quotes, so they must not contain a single quote.
    exec(
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('" +
        id + "', '" + type + "', 'Seed', '" + status + "', 'en-US', 1, 1)");
  }

 private:
  // Declared before state_ and therefore destroyed after it, so the fixture drops its state before
  // the folder is removed.
  quorlen::testing::TempDir dir_;
  std::shared_ptr<application::AppState> state_;
};

// Empty both without details and without a field entry, so tests expect an empty string for errors
// that name no field.
inline std::string field_of(const AppError& error) {
  if (!error.safe_details) return "";
  auto it = error.safe_details->find("field");
  return it == error.safe_details->end() ? "" : it->second;
}

}  // namespace quorlen::ipc::testing
