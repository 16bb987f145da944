/*
 * Checks when the pool starts threads, how many it starts, and that one thread keeps the order and
 * drains the queue. Gate holds jobs inside enter() until open(), so the tests wait for a known
 * state instead of sleeping. Where a gate is used it is declared before the pool, so that the pool
 * joins its threads while the gate still exists.
 */
#include "platform/shell/task_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorlen::shell {
namespace {

// Jobs that hold until released, counting how many run at once.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++running_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    ++done_;
    changed_.notify_all();
  }
  // Waits (with a generous margin against a hang) until n jobs hold at once.
  bool wait_running(int n) {
    std::unique_lock lock(mutex_);
    // The count must be exactly n when this thread looks, so n has to be a number at which the
    // jobs come to rest, not one they pass through.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0, peak_ = 0, done_ = 0;
  bool open_ = false;
};

TEST(TaskPool, AnUnusedPoolHasNoThread) {
  TaskPool pool(32);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(TaskPool, JobsThatWaitForEachOtherEachGetAThreadUpToTheLimit) {
  Gate gate;
  TaskPool pool(3);
  // Three jobs take the three threads and hold; the other two stay queued until the gate opens.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { gate.enter(); }));
  ASSERT_TRUE(gate.wait_running(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  // The gate stays open, so the two queued jobs pass straight through on threads that have become
  // free, and the peak remains 3.
  ASSERT_TRUE(gate.wait_done(5));
  EXPECT_EQ(gate.peak(), 3);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(TaskPool, OneThreadRunsJobsInArrivalOrderAndTheEndFinishesTheQueue) {
  std::vector<int> order;
  Gate gate;
  {
    TaskPool pool(1);
    ASSERT_TRUE(pool.post([&] { gate.enter(); }));
    // The gated job occupies the only thread, so all fifty numbers queue up behind it. The vector
    // needs no lock: one thread writes it, and the pool has joined that thread before it is read.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.post([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(gate.wait_running(1));
    gate.open();
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace quorlen::shell
