/*
 * Runs posted jobs on threads that are started on demand and share one queue. One mutex guards the
 * queue, the idle count and the stop flag; jobs run with it released, so a job may itself post.
 * Destruction sets the flag, wakes the workers and joins them once the queue has drained.
 */
#include "platform/shell/task_pool.h"

#include <system_error>

namespace quorlen::shell {

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Each idle thread takes one queued job; the rest need a thread of their own.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // With other threads already started the job stays queued for them; a pool without a
        // thread takes it back and refuses.
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
  }
  wake_.notify_one();
  return true;
}

size_t TaskPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Waking to an empty queue means the pool is stopping; jobs still queued are run first.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured while the lock is free, so a destructor that calls the pool
    // cannot deadlock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace quorlen::shell
