#include "platform/shell/acceptor.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <utility>

namespace quorlen::shell {

namespace {

// While a look-up fails, the waiting connections are asked again this often.
constexpr std::chrono::milliseconds kRetry{50};
// Out of descriptors, the queue stays full: the next try waits this long.
constexpr std::chrono::milliseconds kOutOfDescriptors{100};
// While a reading's connections are settled, the queue is taken after this many.
constexpr size_t kSettledBetween = 256;
// Taken at most at once while a reading is made or settled (the reading goes on in between
// every few hundred rows).
constexpr size_t kTakenBetween = 512;

// Resets fd: a closed connection would leave its client's end listed in the tables for a
// minute (TIME_WAIT), and a flood would grow every later reading.
void reset(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

enum class Accepted { client, skipped, none, no_descriptors };

// One accept: an IPv4 connection into fd and client; skipped when the call was interrupted,
// its client gone, or the connection not IPv4 (closed); else none queued, or no
// descriptor left to take one.
Accepted accept_one(int listen_fd, int& fd, sockaddr_in& client) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED) return Accepted::skipped;
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM
               ? Accepted::no_descriptors
               : Accepted::none;
  }
  if (address.ss_family != AF_INET || length < sizeof(sockaddr_in)) {
    ::close(fd);
    return Accepted::skipped;
  }
  client = *reinterpret_cast<const sockaddr_in*>(&address);
  return Accepted::client;
}

// The state of the server's end of a connection; none when the kernel does not say.
std::optional<unsigned> state_of(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_state;
}

// Whether a reading's "not named" must be a row it missed: the client has neither closed
// nor reset the connection, so its end is open.
bool missed(int fd, const PeerAnswer& owner) {
  return owner.kind == PeerAnswer::Kind::not_named && state_of(fd) == TCP_ESTABLISHED;
}

// Whether fd's client closed or reset the connection with no request sent: it needs no
// answer.
bool empty(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::optional<std::string> RefusalReport::refused(uid_t uid, Clock::time_point now) {
  ++count_;
  uids_.insert(uid);
  if (said_ && now - *said_ < kEvery) return std::nullopt;
  // The first of a quiet spell.
  said_ = now;
  return line(false);
}

std::optional<std::string> RefusalReport::due(Clock::time_point now) {
  if (count_ == 0 || !said_ || now - *said_ < kEvery) return std::nullopt;
  said_ = now;
  return line(true);
}

std::optional<RefusalReport::Clock::time_point> RefusalReport::next() const {
  if (count_ == 0 || !said_) return std::nullopt;
  return *said_ + kEvery;
}

std::string RefusalReport::line(bool in_the_last_minute) {
  std::string text = "Quorlen refused ";
  text += count_ == 1 ? std::string("a connection to its page from another user")
                      : std::to_string(count_) + " connections to its page from other users";
  text += " of this computer";
  if (in_the_last_minute) text += " in the last minute";
  text += uids_.size() == 1 ? " (uid " : " (uids ";
  size_t named = 0;
  for (uid_t uid : uids_) {
    if (named == 3) {
      text += " and others";
      break;
    }
    if (named > 0) text += ", ";
    text += std::to_string(uid);
    ++named;
  }
  text += ").";
  count_ = 0;
  uids_.clear();
  return text;
}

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

size_t Acceptor::waiting_limit(rlim_t soft) {
  constexpr rlim_t kKept = 2048, kMost = 65536;
  if (soft == RLIM_INFINITY || soft > kMost + kKept) return kMost;
  return std::clamp<size_t>(std::max<rlim_t>(soft / 4, soft > kKept ? soft - kKept : 0), 16, kMost);
}

Result<void> Acceptor::start() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) batch_ = waiting_limit(files.rlim_cur);
  keep_look_ups_open();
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
  // What no look-up could name by now goes.
  for (const Waiting& w : waiting_) reset(w.fd);
  waiting_.clear();
}

bool Acceptor::refusing_others() const {
  const Clock::rep last = last_refusal_.load(std::memory_order_relaxed);
  return last != 0 &&
         Clock::now().time_since_epoch().count() - last <
             std::chrono::duration_cast<Clock::duration>(RefusalReport::kEvery).count();
}

void Acceptor::say(const std::optional<std::string>& line) {
  if (line) std::cerr << *line << std::endl;
}

void Acceptor::accept_connections() {
  pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  // Out of descriptors, the queue stays full: the next try waits until then.
  std::optional<Clock::time_point> accept_at;
  // While a look-up fails, the waiting connections are named again then.
  std::optional<Clock::time_point> retry_at;
  for (;;) {
    waits[0].events = accept_at ? 0 : POLLIN;
    std::optional<Clock::time_point> next = report_.next();
    for (const std::optional<Clock::time_point>& at : {accept_at, retry_at}) {
      if (at && (!next || *at < *next)) next = at;
    }
    int wait_ms = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    if (::poll(waits, 2, wait_ms) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    const auto now = Clock::now();
    if (accept_at && now >= *accept_at) accept_at.reset();
    const bool due = retry_at && now >= *retry_at;
    retry_at.reset();
    if ((waits[0].revents & POLLIN) != 0 || due) {
      if (!take_queued_connections()) accept_at = Clock::now() + kOutOfDescriptors;
    }
    // Those taken while the tables were read are named by a new reading at once.
    if (fresh_ && !waiting_.empty()) {
      retry_at = Clock::now();
    } else if (!waiting_.empty()) {
      retry_at = Clock::now() + kRetry;
    }
    say(report_.due(Clock::now()));
  }
}

bool Acceptor::take_queued_connections() {
  bool descriptors = true;
  while (waiting_.size() < batch_) {
    int fd = -1;
    sockaddr_in client{};
    const Accepted accepted = accept_one(listen_fd_, fd, client);
    if (accepted == Accepted::skipped) continue;
    if (accepted != Accepted::client) {
      descriptors = accepted != Accepted::no_descriptors;
      break;  // none left, or none can be taken now
    }
    // Reset by its client before it was taken: it carries nothing, and no reading could
    // name it.
    if (state_of(fd) == TCP_CLOSE) {
      owners_.spend(client);
      ::close(fd);
      continue;
    }
    const PeerAnswer owner = owners_.owner_now(client, server_);
    if (owner.kind == PeerAnswer::Kind::failed || (!owners_.kernel_usable() && missed(fd, owner))) {
      waiting_.push_back({fd, client, Clock::now()});
      continue;
    }
    settle(fd, client, owner);
  }
  // Read after every one of them was accepted, the tables list each that is still open.
  if (!waiting_.empty()) name_waiting();
  return descriptors;
}

void Acceptor::take_while_naming() {
  // At most this many a call: a flood that queues as fast as they are taken must not keep
  // the reading from going on.
  for (size_t taken = 0; taken < kTakenBetween && waiting_.size() < batch_; ++taken) {
    int fd = -1;
    sockaddr_in client{};
    const Accepted accepted = accept_one(listen_fd_, fd, client);
    if (accepted == Accepted::skipped) continue;
    if (accepted != Accepted::client) return;
    // No reading made before names its pair any more.
    owners_.spend(client);
    if (empty(fd)) {
      reset(fd);
      continue;
    }
    waiting_.push_back({fd, client, Clock::now()});
  }
}

void Acceptor::name_waiting() {
  // Those whose client has gone with nothing sent need no name, and their rows would only
  // lengthen the reading.
  std::erase_if(waiting_, [this](const Waiting& w) {
    if (!empty(w.fd)) return false;
    owners_.spend(w.client);
    reset(w.fd);
    return true;
  });
  fresh_ = false;
  if (waiting_.empty()) return;
  // The connections accepted before the reading begins: it lists each that is still open.
  const size_t covered = waiting_.size();
  std::vector<sockaddr_in> clients;
  for (const Waiting& w : waiting_) clients.push_back(w.client);
  owners_.begin_reading();
  std::optional<ProcRows> rows;
  {
    // The system's queue would fill while a large table is read: connections are taken
    // meanwhile, for the next reading.
    const BetweenReads taking([this] { take_while_naming(); });
    rows.emplace(owners_.reading(server_));
  }
  const std::vector<PeerAnswer> owners = owners_.adopt(std::move(*rows), clients, server_);
  const auto now = Clock::now();
  std::vector<Waiting> still;
  for (size_t i = 0; i < covered; ++i) {
    const Waiting w = waiting_[i];
    if (owners[i].kind != PeerAnswer::Kind::failed && !missed(w.fd, owners[i])) {
      settle(w.fd, w.client, owners[i]);
      if (i % kSettledBetween == kSettledBetween - 1) take_while_naming();
    } else if (now - w.since >= kNamingDeadline) {
      reset(w.fd);
    } else {
      still.push_back(w);
    }
  }
  fresh_ = waiting_.size() > covered;
  still.insert(still.end(), waiting_.begin() + static_cast<std::ptrdiff_t>(covered),
               waiting_.end());
  waiting_ = std::move(still);
}

void Acceptor::settle(int fd, const sockaddr_in& client, const PeerAnswer& owner) {
  const bool named = owner.kind == PeerAnswer::Kind::named;
  if (named && owner.uid == ::geteuid()) {
    hand_on_(fd, client);
    return;
  }
  reset(fd);
  if (named) {
    const auto now = Clock::now();
    last_refusal_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    say(report_.refused(owner.uid, now));
  }
}

}  // namespace quorlen::shell
