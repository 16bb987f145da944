#include "common/cancel_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quorlen {

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cancellation::~Cancellation() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancellation::cancel() {
  flag_.store(true);
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only grows readable; a full counter is readable already.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace quorlen
