#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorlen::database::testing {

// Another program writing to the store: a connection of its own that holds
// the write lock (BEGIN IMMEDIATE and a write) until release(). A store
// connection opened while it exists sleeps through a wrapper of SQLite's
// default file layer, so a test can see that connection wait for the lock
// and release it only then.
class OutsideWriter {
 public:
  // Install before the store under test is opened.
  OutsideWriter() {
    base_ = sqlite3_vfs_find(nullptr);
    {
      std::lock_guard lock(current_mutex());
      current() = this;
    }
    sqlite3_vfs_register(watched(base_), 1);
  }
  // The store's connection may outlive the writer: the wrapper stays, as a plain
  // pass-through, and only stops being the default.
  ~OutsideWriter() {
    if (db_ != nullptr) sqlite3_close(db_);
    sqlite3_vfs_register(base_, 1);
    std::lock_guard lock(current_mutex());
    current() = nullptr;
  }
  OutsideWriter(const OutsideWriter&) = delete;
  OutsideWriter& operator=(const OutsideWriter&) = delete;

  // Takes the write lock on the store at path and writes sql inside it.
  void hold(const std::filesystem::path& path, const std::string& sql) {
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, base_->zName), SQLITE_OK);
    const std::string begin = "BEGIN IMMEDIATE; " + sql;
    ASSERT_EQ(sqlite3_exec(db_, begin.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  void release() { ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }

  // Runs work on a thread of its own while the lock is held; releases the lock
  // once work's connection waits for it (or work has ended without waiting),
  // and answers whether it waited.
  bool run_while_held(const std::function<void()>& work) {
    return run_until(work, [this] { return sleeps_ > 0; });
  }

  // As run_while_held, but every wait of work's connection for the lock takes
  // no time and counts what it would have taken, so its busy time-out runs out
  // at once. The lock is released once those waits add up to more than past
  // (or work has ended first); answers whether they did.
  bool run_while_held_past(std::chrono::milliseconds past, const std::function<void()>& work) {
    {
      std::lock_guard lock(mutex_);
      instant_ = true;
    }
    return run_until(work, [this, past] { return waited_ > past; });
  }

 private:
  // Runs work on a thread of its own while the lock is held, until reached()
  // (read under mutex_) or work ends; then waits take real time again, the
  // lock is released and work joined. Answers whether reached() held.
  bool run_until(const std::function<void()>& work, const std::function<bool()>& reached) {
    bool done = false;
    std::thread worker([&] {
      work();
      std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    });
    bool held = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached() || done; });
      held = reached();
      instant_ = false;
    }
    release();
    worker.join();
    return held;
  }

  static OutsideWriter*& current() {
    static OutsideWriter* writer = nullptr;
    return writer;
  }
  static std::mutex& current_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // SQLite's default file layer as it was before any writer.
  static sqlite3_vfs*& base_layer() {
    static sqlite3_vfs* base = nullptr;
    return base;
  }
  // That layer with a sleep that is seen; made once, for the process.
  static sqlite3_vfs* watched(sqlite3_vfs* base) {
    static sqlite3_vfs layer = [base] {
      base_layer() = base;
      sqlite3_vfs copy = *base;
      copy.zName = "quorlen-test-watched";
      copy.xSleep = &OutsideWriter::sleep;
      return copy;
    }();
    return &layer;
  }
  static int sleep(sqlite3_vfs*, int microseconds) {
    {
      std::lock_guard lock(current_mutex());
      if (OutsideWriter* self = current()) {
        std::lock_guard held(self->mutex_);
        ++self->sleeps_;
        self->changed_.notify_all();
        if (self->instant_) {
          self->waited_ += std::chrono::microseconds(microseconds);
          return microseconds;
        }
      }
    }
    sqlite3_vfs* base = base_layer();
    return base->xSleep(base, microseconds);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3* db_ = nullptr;  // the outside connection, on the base layer
  std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;                      // sleeps of connections on the wrapper
  bool instant_ = false;                // sleeps take no time, only counted
  std::chrono::microseconds waited_{};  // what the counted sleeps would have taken
};

}  // namespace quorlen::database::testing
