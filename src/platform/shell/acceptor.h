#pragma once

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/app_error.h"
#include "platform/shell/peer_uid.h"

namespace quorlen::shell {

// Connections waiting to be accepted (the kernel caps it at net.core.somaxconn): a flood of
// connects that are refused at accept keeps the page's own waiting here, not dropped and
// tried again seconds later.
constexpr int kListenQueue = 4096;

// Who may be served: takes the connections queued on the page's listening socket, names
// the owner of each and hands the user's own on; every other is reset unread.
class Acceptor {
 public:
  // Takes the user's connection fd from client; it owns fd from then on.
  using HandOn = std::function<void(int fd, const sockaddr_in& client)>;

  // listen_fd (non-blocking, on server) must stay open while the acceptor runs; the
  // acceptor never closes it.
  Acceptor(int listen_fd, const sockaddr_in& server, PeerOwners owners, HandOn hand_on);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // What the start says on standard error about the look-ups (PeerOwners::check()).
  std::optional<std::string> check();
  // Takes connections on a thread of its own until stop().
  Result<void> start();
  // Ends the thread, then takes the connections queued now. Idempotent.
  void stop();

 private:
  // Takes the connections the system queues, a batch at a time, until the stop wakes it.
  void accept_connections();
  // Accepts the connections queued now (at most a full listen queue), names their owners
  // together and hands the user's own on; the others are reset unread. False when none was
  // taken.
  bool take_queued_connections();

  int listen_fd_;
  sockaddr_in server_;
  // Asked by the acceptor's thread only (by the stop once the thread has ended).
  PeerOwners owners_;
  HandOn hand_on_;
  // Wakes the thread for the stop (an eventfd).
  int wake_ = -1;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace quorlen::shell
