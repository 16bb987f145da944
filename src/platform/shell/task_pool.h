#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlen::shell {

// Up to a fixed number of worker threads taking jobs in arrival order. A thread starts
// when a job finds no idle one, so a pool that is never used costs no thread. With one
// thread it is the serial queue on which call commands run one at a time.
class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  ~TaskPool();  // finishes queued jobs, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Returns false once the pool is stopping, or when no thread can run the job.
  bool post(std::function<void()> job);

  // Threads started so far.
  size_t thread_count();

 private:
  void work();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorlen::shell
