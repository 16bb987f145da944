#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"

namespace quorlen::database::testing {

// A freshly migrated store in a temporary folder, with helpers to seed rows.
class MediaStoreTest : public ::testing::Test {
 protected:
  MediaStoreTest() : db_(open()) {}

  Database& db() { return db_; }

  // Runs fixed SQL (no parameters); fails the test on error.
  void exec(std::string_view sql) {
    auto guard = lock_database(db_);
    ASSERT_TRUE(guard.has_value());
    auto done = (*guard)->execute_batch(std::string(sql));
    ASSERT_TRUE(done.has_value()) << sql;
  }

  // Column 0 of the first row of sql as an integer (-1 when there is none).
  std::int64_t query_i64(std::string_view sql) {
    auto guard = lock_database(db_);
    if (!guard) return -1;
    auto stmt = (*guard)->prepare(sql);
    if (!stmt) return -1;
    auto v = stmt->query_optional<std::int64_t>();
    return v && *v ? **v : -1;
  }

  std::string query_text(std::string_view sql) {
    auto guard = lock_database(db_);
    if (!guard) return "<lock>";
    auto stmt = (*guard)->prepare(sql);
    if (!stmt) return "<prepare>";
    auto v = stmt->query_optional<std::optional<std::string>>();
    if (!v) return "<error>";
    if (!*v) return "<no row>";
    return **v ? ***v : "<null>";
  }

  void add_project(std::string_view id, std::string_view status = "active") {
    exec(
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('" +
        std::string(id) + "', 'tts_document', 'T', '" + std::string(status) + "', 'en', 1, 1)");
  }

 private:
  Database open() {
    auto opened = open_database(dir_.path() / "quorlen.sqlite3");
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().code;
      std::abort();
    }
    return std::move(*opened);
  }

  quorlen::testing::TempDir dir_;
  Database db_;
};

}  // namespace quorlen::database::testing
