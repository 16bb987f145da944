#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/testing/temp_dir.h"
#include "infrastructure/database/database.h"

namespace quorlen {
// Readable failures for AppError comparisons.
inline void PrintTo(const AppError& error, std::ostream* os) {
  *os << error.code << "/" << error.message_key << (error.retryable ? "/retryable" : "");
  if (error.safe_details) {
    for (const auto& [key, value] : *error.safe_details) *os << " " << key << "=" << value;
  }
}
}  // namespace quorlen

namespace quorlen::database::testing {

// The SHA-256 digests of migration scripts 1 to 6 as released: every existing store records
// them, so a script whose digest differs would make those stores refuse to open.
inline constexpr std::array<std::string_view, 6> kReleasedMigrationDigests = {
    "baedb9eec616a628b29d504445cc6c0a3f0b175608cf8c93bf0c779f5cca0d27",
    "eced47e5a239d328e1660f87ef7788c6841d9bc0aacef0bbd674dd35b16373bc",
    "d57da9639d7c1c4746b2b360f05570904c533f2aacae02bf2d5e60c486d77295",
    "363cc3b45df46ce8df0bbd101272523190c5cfce666fabd211831e0e221ed5c5",
    "ba6c32ef1e6e285b57bb775f12cc4718beddb7729a7b57aeb7f7fee5e58fb604",
    "df89553e3feba5669478ff9875525ea95d9930553ab338c1c618e087e878a887",
};

// A fresh, migrated store in a temporary folder, with raw SQL helpers for
// arranging rows and checking what the operations left.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { reopen(); }

  Database& db() { return *db_; }
  std::filesystem::path path() const { return dir_ / "quorlen.sqlite3"; }

  // Closes the connection and opens the file again.
  void reopen() {
    db_.reset();
    auto opened = open_database(path());
    if (!opened) throw std::runtime_error("open failed: " + opened.error().code);
    db_ = std::make_unique<Database>(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto guard = lock_database(*db_);
    ASSERT_TRUE(guard.has_value());
    auto done = (*guard)->execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql;
  }

  std::int64_t count(const std::string& sql) {
    auto guard = lock_database(*db_);
    EXPECT_TRUE(guard.has_value());
    auto stmt = (*guard)->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return -1;
    auto value = stmt->query_one<std::int64_t>();
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(-1);
  }

  std::optional<std::string> text(const std::string& sql) {
    auto guard = lock_database(*db_);
    EXPECT_TRUE(guard.has_value());
    auto stmt = (*guard)->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return std::nullopt;
    auto value = stmt->query_optional<std::optional<std::string>>();
    EXPECT_TRUE(value.has_value()) << sql;
    if (!value || !*value) return std::nullopt;
    return **value;
  }

  // Makes every later history insert on this connection fail.
  void break_history() {
    exec(
        "CREATE TEMP TRIGGER refuse_history BEFORE INSERT ON history_events "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

  void insert_project(std::string_view id, std::string_view type = "tts_document",
                      std::string_view status = "active", std::int64_t updated_at = 1000,
                      std::string_view title = "Title") {
    exec(
        "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
        "VALUES ('" +
        std::string(id) + "', '" + std::string(type) + "', '" + std::string(title) + "', '" +
        std::string(status) + "', 'en', 1, " + std::to_string(updated_at) + ")");
  }

 private:
  quorlen::testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace quorlen::database::testing
