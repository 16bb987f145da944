#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/app_error.h"
#include "platform/shell/peer_uid.h"

namespace quorlen::shell {

// Connections waiting to be accepted (the kernel caps it at net.core.somaxconn): a flood of
// connects that are refused at accept keeps the page's own waiting here, not dropped and
// tried again seconds later.
constexpr int kListenQueue = 4096;

// Counts the connections of other users that were refused and says how many, at most once
// a minute: the first of a quiet spell at once, the rest when a minute has passed.
class RefusalReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{60};

  // Counts a refused connection of uid at now; the line to say now, if any.
  std::optional<std::string> refused(uid_t uid, Clock::time_point now);
  // The line due at now, if any.
  std::optional<std::string> due(Clock::time_point now);
  // When the next line falls due; none while nothing waits to be said.
  std::optional<Clock::time_point> next() const;

 private:
  std::string line(bool in_the_last_minute);

  unsigned long count_ = 0;
  std::set<uid_t> uids_;
  std::optional<Clock::time_point> said_;
};

// Who may be served: takes the connections queued on the page's listening socket, names
// the owner of each and hands the user's own on; every other is reset unread as soon as it
// is named, so a flood holds no descriptor. While the tables of /proc/net are read, it
// goes on taking the queued connections (for the next reading), so that the system's queue
// does not fill and drop the user's. The acceptor keeps to the process's descriptor limit
// (waiting_limit() wait to be named at once), and the look-ups keep their own descriptors
// open, so naming needs none.
class Acceptor {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes the user's connection fd from client; it owns fd from then on.
  using HandOn = std::function<void(int fd, const sockaddr_in& client)>;

  // A connection that no look-up could name (they failed, which is not "no such
  // connection") is asked again until this long after it was accepted, then reset.
  static constexpr std::chrono::seconds kNamingDeadline{2};

  // listen_fd (non-blocking, on server) must stay open while the acceptor runs; the
  // acceptor never closes it.
  Acceptor(int listen_fd, const sockaddr_in& server, PeerOwners owners, HandOn hand_on);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // What the start says on standard error about the look-ups (PeerOwners::check()).
  std::optional<std::string> check();
  // Takes connections on a thread of its own until stop(), within the descriptor limit the
  // process has now.
  Result<void> start();
  // Ends the thread, then takes the connections queued now. Idempotent.
  void stop();

  // Whether a connection of another user was refused within the last minute. Any thread.
  bool refusing_others() const;

  // How many connections may wait to be named at once under a soft open-files limit of
  // soft: a quarter of a small limit, all but 2,048 of a larger one (for the rest of the
  // program), at most 65,536.
  static size_t waiting_limit(rlim_t soft);

 private:
  struct Waiting {
    int fd;
    sockaddr_in client;
    Clock::time_point since;
  };

  // Takes the connections the system queues until the stop wakes it.
  void accept_connections();
  // Accepts the connections queued now, naming each as it comes; those only a new reading
  // of the tables can name wait, a batch at most, for one. False when it ran out of
  // descriptors.
  bool take_queued_connections();
  // Names the waiting connections from one new reading; those it cannot name wait on, and
  // those taken meanwhile wait for the next.
  void name_waiting();
  // Takes queued connections while others are named, unnamed (those whose client closed
  // with nothing sent are reset), a few hundred at most and up to batch_ waiting.
  void take_while_naming();
  // Hands fd on when owner names the user, else resets it.
  void settle(int fd, const sockaddr_in& client, const PeerAnswer& owner);
  void say(const std::optional<std::string>& line);

  int listen_fd_;
  sockaddr_in server_;
  // Asked by the acceptor's thread only (by the stop once the thread has ended).
  PeerOwners owners_;
  HandOn hand_on_;
  // At most this many connections wait to be named together.
  size_t batch_ = kListenQueue;
  std::vector<Waiting> waiting_;
  // Whether some of waiting_ were taken while the last reading was made or settled.
  bool fresh_ = false;
  RefusalReport report_;
  // When another user's connection was last refused (since the clock's epoch); 0: never.
  std::atomic<Clock::rep> last_refusal_{0};
  // Wakes the thread for the stop (an eventfd).
  int wake_ = -1;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace quorlen::shell
