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
    watched_ = *base_;
    watched_.zName = "quorlen-test-watched";
    watched_.pAppData = base_->pAppData;
    watched_.xSleep = &OutsideWriter::sleep;
    instance() = this;
    sqlite3_vfs_register(&watched_, 1);
  }
  ~OutsideWriter() {
    if (db_ != nullptr) sqlite3_close(db_);
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&watched_);
    instance() = nullptr;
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
    bool done = false;
    std::thread worker([&] {
      work();
      std::lock_guard lock(mutex_);
      done = true;
      changed_.notify_all();
    });
    bool waited = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_ > 0 || done; });
      waited = sleeps_ > 0;
    }
    release();
    worker.join();
    return waited;
  }

 private:
  static OutsideWriter*& instance() {
    static OutsideWriter* current = nullptr;
    return current;
  }
  static int sleep(sqlite3_vfs*, int microseconds) {
    OutsideWriter* self = instance();
    {
      std::lock_guard lock(self->mutex_);
      ++self->sleeps_;
      self->changed_.notify_all();
    }
    return self->base_->xSleep(self->base_, microseconds);
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs watched_{};
  sqlite3* db_ = nullptr;  // the outside connection, on the base layer
  std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;  // sleeps of connections on the wrapper
};

}  // namespace quorlen::database::testing
