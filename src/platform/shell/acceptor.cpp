#include "platform/shell/acceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorlen::shell {

Acceptor::Acceptor(int listen_fd, const sockaddr_in& server, PeerOwners owners, HandOn hand_on)
    : listen_fd_(listen_fd),
      server_(server),
      owners_(std::move(owners)),
      hand_on_(std::move(hand_on)) {}

Acceptor::~Acceptor() {
  stop();
  if (wake_ >= 0) ::close(wake_);
}

std::optional<std::string> Acceptor::check() { return owners_.check(); }

Result<void> Acceptor::start() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail(make_error("shell_start_failed", "error.generic", false));
  thread_ = std::thread([this] { accept_connections(); });
  return {};
}

void Acceptor::stop() {
  if (stopped_ || wake_ < 0) return;
  stopped_ = true;
  const std::uint64_t wake = 1;
  [[maybe_unused]] const ssize_t woken = ::write(wake_, &wake, sizeof wake);
  if (thread_.joinable()) thread_.join();
  take_queued_connections();
}

void Acceptor::accept_connections() {
  pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int wait_ms = -1;
  for (;;) {
    if (::poll(waits, 2, wait_ms) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    // Out of descriptors, the queue stays full: the next try waits a while.
    wait_ms = -1;
    if ((waits[0].revents & POLLIN) != 0 && !take_queued_connections() &&
        (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
      wait_ms = 100;
    }
  }
}

bool Acceptor::take_queued_connections() {
  std::vector<int> sockets;
  std::vector<sockaddr_in> clients;
  while (sockets.size() < static_cast<size_t>(kListenQueue)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // none left, or none can be taken now
    }
    if (address.ss_family != AF_INET || length < sizeof(sockaddr_in)) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
    clients.push_back(*reinterpret_cast<const sockaddr_in*>(&address));
  }
  if (sockets.empty()) return false;
  // One reading of /proc/net (where the kernel's look-up is unavailable) names every
  // connection of the batch, however many a flood queued.
  const std::vector<std::optional<uid_t>> owners = owners_.owners(clients, server_);
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (owners[i] != ::geteuid()) {
      // Reset, not closed: a closed connection would leave its client's end listed in the
      // tables for a minute (TIME_WAIT), and a flood would grow every later reading.
      const linger reset{1, 0};
      ::setsockopt(sockets[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(sockets[i]);
      continue;
    }
    hand_on_(sockets[i], clients[i]);
  }
  return true;
}

}  // namespace quorlen::shell
