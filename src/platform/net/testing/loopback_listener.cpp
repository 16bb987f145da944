/*
 * Serves loopback connections on a background thread that can be stopped while it waits. stop()
 * writes one byte to the wake_ pipe and nothing reads it, so the pipe stays readable and ends
 * current and later waits alike. Handlers must do their blocking through wait_readable or
 * wait_for_stop, or the join in stop() waits for them.
 */
#include "platform/net/testing/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorlen::platform::testing {

LoopbackListener::LoopbackListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname writes it
  // back into address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  // The thread must be joined before the descriptors close, as it still polls them.
  stop();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) != 1) std::abort();
  // Not joinable when start() was never called.
  if (thread_.joinable()) thread_.join();
}

void LoopbackListener::start(Handler handler) {
  thread_ = std::thread([this, handler = std::move(handler)] {
    while (wait_readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const bool going_on = handler(client);
      ::close(client);
      if (!going_on) return;
    }
  });
}

bool LoopbackListener::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a stop wins over a descriptor that is ready too. An error or hang-up on fd
    // counts as readable, and the caller's next call on it reports it.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void LoopbackListener::wait_for_stop() const {
  pollfd wake = {wake_[0], POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace quorlen::platform::testing
