/*
 * Checks when PoisonLock becomes poisoned and when it stays healthy, and that it keeps threads
 * apart. Each test builds its own lock with kFailed as the failure, since poisoning cannot be
 * undone.
 */
#include "common/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quorlen {
namespace {

const AppError kFailed = make_error("jobs_lock_failed", "error.generic", true);

TEST(PoisonLock, ThrowingHolderPoisonsWithTheLocksOwnError) {
  PoisonLock<std::vector<int>> lock({}, kFailed);
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(1);
        throw std::runtime_error("unexpected");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kFailed);
  EXPECT_EQ(lock.with([](std::vector<int>&) -> Result<int> { return 1; }), fail(kFailed));
}

TEST(PoisonLock, MovedGuardsAndLocksTakenDuringUnwindingStayHealthy) {
  PoisonLock<int> lock(0, kFailed);
  // Moving the guard out leaves the local one without an owner, so its destructor marks nothing
  // and the mutex stays held by the returned guard.
  auto take = [&] {
    auto guard = lock.lock();
    EXPECT_TRUE(guard);
    return std::move(*guard);
  };
  {
    // This guard must go before Cleanup locks, as the mutex is not recursive.
    auto guard = take();
    *guard = 5;
  }
  // A destructor that runs during unwinding and locks without failing itself
  // ends its hold normally.
  struct Cleanup {
    PoisonLock<int>* lock;
    // The throw is already in flight when this locks, so the count of uncaught exceptions is 1
    // both at lock and at release, and the hold ends normally. It adds 1 to the 5 stored above,
    // giving 6.
    ~Cleanup() {
      auto guard = lock->lock();
      if (guard) **guard += 1;
    }
  };
  try {
    Cleanup cleanup{&lock};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned());
  EXPECT_EQ(lock.with([](int& v) -> Result<int> { return v; }), 6);
}

TEST(PoisonLock, ExceptionThroughWithPoisons) {
  PoisonLock<int> lock(0, kFailed);
  EXPECT_THROW(lock.with([](int&) -> Result<int> { throw std::logic_error("bad"); }),
               std::logic_error);
  EXPECT_TRUE(lock.poisoned());
}

TEST(PoisonLock, SerialisesHolders) {
  PoisonLock<long> lock(0, kFailed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        **guard += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lock.with([](long& v) -> Result<long> { return v; }), 40000);
}

}  // namespace
}  // namespace quorlen
