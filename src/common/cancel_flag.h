#pragma once

#include <atomic>
#include <memory>

namespace quorlen {

// A cancel flag that a blocked waiter can poll() beside its own descriptors:
// cancel() sets the flag and leaves wake_fd() readable from then on.
class Cancellation {
 public:
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel();
  bool cancelled() const { return flag_.load(); }
  // For code that only polls the flag.
  const std::atomic<bool>& flag() const { return flag_; }
  // An eventfd, or -1 when none could be made (waiters then poll the flag).
  int wake_fd() const { return fd_; }

 private:
  std::atomic<bool> flag_{false};
  int fd_;
};

// Shared by the canceller and the work; never null.
using CancelFlag = std::shared_ptr<Cancellation>;
inline CancelFlag make_cancel_flag() { return std::make_shared<Cancellation>(); }

}  // namespace quorlen
