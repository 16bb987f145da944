/*
 * Checks the shared application state against a database opened in a temporary directory: what a
 * new state holds, how many permits its update gate gives out, and what its locks answer after a
 * holder fails. The fixture opens the database and moves the result into the state, so each test
 * starts with a state of its own. Registries are reached through lock(), whose result carries
 * either a guard or an error.
 */
#include "application/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/temp_dir.h"

namespace quorlen::application {
namespace {

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    auto opened = database::open_database(database_path_in(dir_.path()));
    EXPECT_TRUE(opened.has_value());
    state_ =
        std::make_unique<AppState>(dir_.path(), database_path_in(dir_.path()), std::move(*opened));
  }
  // Declared before state_, so it is built first and destroyed last: the directory outlives the
  // state whose database lies in it.
  quorlen::testing::TempDir dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(AppStateTest, StartsEmptyWithFreePermit) {
  EXPECT_EQ(state_->database_path, dir_.path() / "quorlen.sqlite3");
  EXPECT_TRUE(state_->cancel_flags.lock().value()->empty());
  EXPECT_TRUE(state_->pending_audio_exports.lock().value()->empty());
  EXPECT_TRUE(state_->pending_transcript_exports.lock().value()->empty());
  EXPECT_TRUE(state_->restore_candidates.lock().value()->empty());
  EXPECT_TRUE(state_->live_recorders.lock().value()->empty());
  EXPECT_TRUE(state_->live_recognizers.lock().value()->empty());
  EXPECT_TRUE(state_->update_check_gate.available());
  EXPECT_FALSE(state_->job_worker_started.load());
}

TEST_F(AppStateTest, UpdateGateHasOnePermit) {
  auto first = state_->update_check_gate.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(state_->update_check_gate.try_acquire().has_value());
  // Destroying the permit is what gives it back; the next try_acquire succeeds only because of
  // this reset.
  first.reset();
  EXPECT_TRUE(state_->update_check_gate.try_acquire().has_value());
}

// Throws while holding the registry's lock.
template <typename R>
void throw_while_holding(R& registry) {
  try {
    // The guard lives inside the try block, so it is destroyed during unwinding, while the
    // exception is still in flight.
    auto guard = registry.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(AppStateTest, HolderThatThrowsPoisonsItsLockOnly) {
  throw_while_holding(state_->cancel_flags);
  throw_while_holding(state_->pending_audio_exports);
  throw_while_holding(state_->restore_candidates);
  throw_while_holding(state_->live_recognizers);
  EXPECT_EQ(state_->cancel_flags.lock().error().code, "job_lock_failed");
  EXPECT_EQ(state_->pending_audio_exports.lock().error().code, "export_lock_failed");
  EXPECT_EQ(state_->restore_candidates.lock().error().code, "restore_lock_failed");
  EXPECT_EQ(state_->live_recognizers.lock().error().code, "recognizer_lock_failed");
  EXPECT_TRUE(state_->cancel_flags.lock().error().retryable);
  // Neither this registry nor the database handle had a failing holder, so both must still lock.
  EXPECT_TRUE(state_->pending_transcript_exports.lock().has_value());
  EXPECT_TRUE(database::lock_database(state_->database_handle).has_value());
}

}  // namespace
}  // namespace quorlen::application
