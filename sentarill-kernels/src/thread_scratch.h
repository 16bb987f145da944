#pragma once

#include <vector>

#include "check.h"

namespace sentarill::kernels {

// Per-thread buffers of one kernel family. `borrow` hands them out for one call; borrowing
// again on the same thread before the guard goes stops the process.
template <class Buffers>
class ThreadScratch {
  struct Slot {
    Buffers buffers;
    bool borrowed = false;
  };

 public:
  class Guard {
   public:
    explicit Guard(Slot* slot) : slot_(slot) {}
    ~Guard() { slot_->borrowed = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Buffers& operator*() { return slot_->buffers; }
    Buffers* operator->() { return &slot_->buffers; }

   private:
    Slot* slot_;
  };

  static Guard borrow(const char* what) {
    Slot& slot = slot_for_thread();
    check(!slot.borrowed, what);
    slot.borrowed = true;
    return Guard(&slot);
  }

 private:
  static Slot& slot_for_thread() {
    thread_local Slot slot;
    return slot;
  }
};

}  // namespace sentarill::kernels
