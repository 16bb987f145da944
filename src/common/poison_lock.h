#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/app_error.h"

namespace quorlen {

// A value behind a mutex that remembers abnormal ends. A holder that leaves
// through an exception while it holds the guard marks the lock poisoned; from
// then on every lock() answers the lock's failure error, for the rest of the
// process. Each lock of the program names its own error (for the store
// "database_lock_failed").
template <typename T>
class PoisonLock {
 public:
  // Releases the lock when it goes. Movable so it can travel in a Result; the
  // guarded value must not be used once the guard is gone.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          hold_(std::move(other.hold_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // Unwinding that began after the lock was taken ends the hold abnormally.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& value() const { return owner_->value_; }

    // Marks the lock poisoned on purpose; for holders that detect a broken
    // invariant without throwing.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class PoisonLock;
    Guard(PoisonLock* owner, std::unique_lock<std::mutex> hold)
        : owner_(owner), hold_(std::move(hold)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_at_lock_;
  };

  // failure: the error every lock() answers once the lock is poisoned.
  PoisonLock(T value, AppError failure) : value_(std::move(value)), failure_(std::move(failure)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits as long as needed for the lock.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (poisoned_) return fail(failure_);
    return Guard(this, std::move(hold));
  }

  // Runs fn(value) under the lock and returns what it returns. fn must return
  // a Result; an exception from fn poisons the lock and propagates.
  template <typename F>
  auto with(F&& fn) -> decltype(fn(std::declval<T&>())) {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    return fn(**guard);
  }

  bool poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
  AppError failure_;
};

}  // namespace quorlen
