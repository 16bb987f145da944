// The acceptor on a real listening socket on loopback: who is handed on, who is reset.
// "Another user" is the source address 127.0.0.9, whose sockets the look-ups below give the
// uid 65534 (the real look-ups answer, then the uid is changed).
#include "platform/shell/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quorlen::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine.
constexpr auto kBound = 10s;
constexpr uid_t kStranger = 65534;
constexpr const char* kStrangerAddress = "127.0.0.9";
constexpr const char* kStrangerRows = "0900007F";  // 127.0.0.9 as the tables print it

sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  inet_pton(AF_INET, address, &out.sin_addr);
  out.sin_port = htons(port);
  return out;
}

// The rows of a /proc/net table with every socket of the stranger's address given to the
// stranger.
std::string as_strangers(const std::string& table) {
  std::istringstream rows(table);
  std::string out, line;
  bool heading = true;
  while (std::getline(rows, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(field);
    const bool stranger = !heading && fields.size() > 7 &&
                          (fields[1].starts_with(kStrangerRows) ||
                           fields[1].find(std::string(kStrangerRows) + ":") == 24);
    if (!stranger) {
      out += line + "\n";
    } else {
      fields[7] = std::to_string(kStranger);
      for (const std::string& field : fields) out += field + " ";
      out += "\n";
    }
    heading = false;
  }
  return out;
}

// The kernel's look-up, with the stranger's sockets given to the stranger.
PeerAnswer kernel_with_stranger(int family, const sockaddr_in& client, const sockaddr_in& server) {
  PeerAnswer answer = ask_kernel_for_peer(family, client, server);
  if (answer.kind == PeerAnswer::Kind::named &&
      client.sin_addr.s_addr == loopback(kStrangerAddress, 0).sin_addr.s_addr) {
    answer.uid = kStranger;
  }
  return answer;
}

std::optional<std::string> proc_with_stranger(const char* file) {
  std::optional<std::string> table = read_proc_net(file);
  if (table) *table = as_strangers(*table);
  return table;
}

PeerAnswer kernel_refused(int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; }

// The two ways of naming an owner: the kernel's look-up, and /proc/net where the kernel
// refuses.
struct Mode {
  const char* name;
  KernelPeerLookup kernel;
  ProcNetReader proc;
};
std::vector<Mode> modes() {
  return {{"kernel", &kernel_with_stranger, &proc_with_stranger},
          {"/proc", &kernel_refused, &proc_with_stranger}};
}

// A client socket bound to source (IPv4) and connected to port: connect() returns once the
// system has queued the connection.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopback(source, 0);
  const sockaddr_in to = loopback("127.0.0.1", static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// How the server ended a client's connection, as the client sees it.
enum class End { open, reset, closed };
End end_of(int fd, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0) return End::closed;
    if (n < 0 && errno == ECONNRESET) return End::reset;
  }
  return End::open;
}

// Holds the first look-up made after arm() until release(), so that connections queue
// meanwhile.
class Gate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Called by the look-up.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return released_; });
  }
  bool holding_by(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
};

// Another user's process: connects from the stranger's address in bursts, holding every
// third connection and closing or resetting the others; its descriptors are its own, not
// the server's.
class Flood {
 public:
  explicit Flood(int port) {
    int orders[2], done[2];
    if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    held_.assign(kMost, -1);  // before the fork: the child allocates nothing
    pid_ = ::fork();
    if (pid_ == 0) run(orders[0], done[1], port);
    ::close(orders[0]);
    ::close(done[1]);
    orders_ = orders[1];
    done_ = done[0];
  }
  ~Flood() {
    if (orders_ >= 0) ::close(orders_);
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Makes count more connections; true once they are queued.
  bool burst(int count) { return order(count); }
  // How many of the held connections the server did not reset (the child waits for each
  // within the bound); none when the child could not tell.
  std::optional<int> not_reset() {
    if (!order(0)) return std::nullopt;
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0 || !WIFEXITED(status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(status);
  }

 private:
  static constexpr int kMost = 4096;

  bool order(int count) {
    if (pid_ <= 0 || ::write(orders_, &count, sizeof count) != sizeof count) return false;
    pollfd p{done_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(kBound / 1ms)) == 1 && ::read(done_, &byte, 1) == 1;
  }

  // The child: system calls only.
  [[noreturn]] void run(int orders, int done, int port) {
    ::dup2(orders, 0);
    ::dup2(done, 1);
    ::close_range(3, ~0u, 0);  // none of the server's sockets stays open here
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int held = 0, made = 0, count = 0;
    while (::read(0, &count, sizeof count) == sizeof count && count > 0) {
      for (int i = 0; i < count; ++i, ++made) {
        const int fd = connect_from(kStrangerAddress, port);
        if (fd < 0) continue;
        if (made % 3 == 0 && held < kMost) {
          held_[held++] = fd;
          continue;
        }
        if (made % 3 == 2) {
          const linger now{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd);
      }
      ::write(1, "d", 1);
    }
    int not_reset = 0;
    for (int i = 0; i < held; ++i) {
      pollfd p{held_[i], POLLIN, 0};
      char byte = 0;
      if (::poll(&p, 1, static_cast<int>(kBound / 1ms)) != 1 ||
          !(::recv(held_[i], &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET)) {
        ++not_reset;
      }
    }
    ::write(1, "d", 1);
    ::_exit(std::min(not_reset, 255));
  }

  pid_t pid_ = -1;
  int orders_ = -1;
  int done_ = -1;
  std::vector<int> held_;
};

// Lets a held look-up go and ends the acceptor before its gate goes, whatever failed.
struct Finish {
  std::unique_ptr<Acceptor>& acceptor;
  Gate& gate;
  ~Finish() {
    gate.release();
    acceptor.reset();
  }
};

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server_ = loopback("127.0.0.1", 0);
    socklen_t length = sizeof server_;
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&server_), sizeof server_), 0);
    ASSERT_EQ(::listen(listen_fd_, kListenQueue), 0);
    ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&server_), &length), 0);
    port_ = ntohs(server_.sin_port);
  }

  void TearDown() override {
    acceptor_.reset();
    for (int fd : handed_) ::close(fd);
    ::close(listen_fd_);
  }

  void start(KernelPeerLookup kernel, ProcNetReader proc) {
    acceptor_ = std::make_unique<Acceptor>(listen_fd_, server_,
                                           PeerOwners(std::move(kernel), std::move(proc)),
                                           [this](int fd, const sockaddr_in& client) {
                                             std::lock_guard lock(mutex_);
                                             handed_.push_back(fd);
                                             handed_ports_.push_back(ntohs(client.sin_port));
                                             changed_.notify_all();
                                           });
    (void)acceptor_->check();
    ASSERT_TRUE(acceptor_->start());
  }

  // Whether the connection of the client socket fd was handed on by the deadline.
  bool handed_on(int fd, Clock::time_point deadline) {
    const uint16_t port = local_port(fd);
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      return std::find(handed_ports_.begin(), handed_ports_.end(), port) != handed_ports_.end();
    });
  }

  int listen_fd_ = -1;
  sockaddr_in server_{};
  int port_ = 0;
  std::unique_ptr<Acceptor> acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> handed_;
  std::vector<uint16_t> handed_ports_;
};

// The user's connection is handed on; another user's is reset, not closed: a closed one
// would leave its client's end in the tables for a minute (TIME_WAIT), and a flood would
// grow every later reading.
TEST_F(AcceptorTest, TheUsersConnectionIsHandedOnAndAnotherUsersIsReset) {
  for (Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    ::testing::internal::CaptureStderr();
    start(mode.kernel, mode.proc);
    const int stranger = connect_from(kStrangerAddress, port_);
    const int own = connect_from("127.0.0.1", port_);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(handed_on(own, Clock::now() + kBound));
    EXPECT_EQ(end_of(stranger, Clock::now() + kBound), End::reset);
    EXPECT_FALSE(handed_on(stranger, Clock::now()));
    EXPECT_TRUE(acceptor_->refusing_others());
    ::close(stranger);
    ::close(own);
    acceptor_.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorlen refused a connection to its page from another user of this computer "
              "(uid 65534).\n");
  }
}

// Refusals are said at most once a minute: the first of a quiet spell at once, then how
// many came in the minute, by whom.
TEST(RefusalReport, SaysHowManyWereRefusedAtMostOnceAMinute) {
  RefusalReport report;
  const auto t0 = Clock::now();
  EXPECT_EQ(report.next(), std::nullopt);
  EXPECT_EQ(report.refused(65534, t0),
            "Quorlen refused a connection to its page from another user of this computer "
            "(uid 65534).");
  EXPECT_EQ(report.next(), std::nullopt);
  EXPECT_EQ(report.refused(1001, t0 + 1s), std::nullopt);
  EXPECT_EQ(report.refused(65534, t0 + 2s), std::nullopt);
  EXPECT_EQ(report.next(), t0 + 60s);
  EXPECT_EQ(report.due(t0 + 59s), std::nullopt);
  EXPECT_EQ(report.due(t0 + 60s),
            "Quorlen refused 2 connections to its page from other users of this computer in the "
            "last minute (uids 1001, 65534).");
  EXPECT_EQ(report.due(t0 + 200s), std::nullopt);
  for (uid_t uid : {1u, 2u, 3u, 4u}) EXPECT_EQ(report.refused(uid, t0 + 100s), std::nullopt);
  EXPECT_EQ(report.due(t0 + 120s),
            "Quorlen refused 4 connections to its page from other users of this computer in the "
            "last minute (uids 1, 2, 3 and others).");
  EXPECT_EQ(report.refused(7, t0 + 181s),
            "Quorlen refused a connection to its page from another user of this computer "
            "(uid 7).");
}

// A client of the user that sends its request and shuts its sending side at once (as
// nc -N does) is in fin wait when it is named: it is the user's all the same, from either
// family of socket.
TEST_F(AcceptorTest, AHalfClosedClientOfTheUserIsHandedOn) {
  for (Mode& mode : modes()) {
    for (int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::string(mode.name) + (family == AF_INET ? " IPv4" : " IPv6"));
      Gate gate;
      start(
          [&](int f, const sockaddr_in& c, const sockaddr_in& s) {
            gate.pass();
            return mode.kernel(f, c, s);
          },
          [&](const char* file) {
            gate.pass();
            return mode.proc(file);
          });
      Finish finish{acceptor_, gate};
      gate.arm();
      const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int connected = -1;
      if (family == AF_INET) {
        connected = ::connect(client, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = server_.sin_port;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
        connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      ASSERT_EQ(connected, 0);
      ASSERT_TRUE(gate.holding_by(Clock::now() + kBound));
      const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
      // Named once the server has taken the client's end of the stream.
      auto state = [client] {
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_state;
      };
      const auto until = Clock::now() + kBound;
      while (state() != TCP_FIN_WAIT2 && Clock::now() < until) {
        pollfd p{client, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
      ASSERT_EQ(state(), TCP_FIN_WAIT2);
      gate.release();
      EXPECT_TRUE(handed_on(client, Clock::now() + kBound));
      EXPECT_EQ(end_of(client, Clock::now()), End::open);
      ::close(client);
    }
  }
}

// A connection that no look-up could name waits and is named again: the tables could not
// be read, or a reading made while they changed missed its client's row (its end is still
// established, so it is not taken for closed). One that no look-up ever names goes, in the
// end.
TEST_F(AcceptorTest, AConnectionThatCouldNotBeNamedIsNamedAgain) {
  struct Case {
    const char* name;
    // The reading of /proc/net/tcp while faults are left, from the real one.
    std::function<std::optional<std::string>(std::optional<std::string>, int port)> fault;
  };
  const Case cases[] = {
      {"unreadable", [](std::optional<std::string>, int) { return std::nullopt; }},
      {"its client's row missed",
       [](std::optional<std::string> table, int port) {
         char server[16];
         std::snprintf(server, sizeof server, "0100007F:%04X", static_cast<unsigned>(port));
         std::istringstream rows(table.value_or(""));
         std::string kept, line;
         while (std::getline(rows, line)) {
           std::istringstream words(line);
           std::string slot, local, remote;
           words >> slot >> local >> remote;
           if (remote != server || !local.starts_with("0100007F")) kept += line + "\n";
         }
         return std::optional(kept);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int faults = 3;
    std::mutex mutex;
    start(&kernel_refused, [&](const char* file) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      std::optional<std::string> table = proc_with_stranger(file);
      if (std::string_view(file) == "/proc/net/tcp" && faults-- > 0) return c.fault(table, port_);
      return table;
    });
    const int own = connect_from("127.0.0.1", port_);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(handed_on(own, Clock::now() + kBound));
    EXPECT_EQ(end_of(own, Clock::now()), End::open);
    ::close(own);
    acceptor_.reset();
  }

  start(&kernel_refused, [](const char*) { return std::optional<std::string>(); });
  const int unnamed = connect_from("127.0.0.1", port_);
  ASSERT_GE(unnamed, 0);
  EXPECT_EQ(end_of(unnamed, Clock::now() + kBound), End::reset);
  EXPECT_FALSE(handed_on(unnamed, Clock::now()));
  ::close(unnamed);
}

// At the 1024 open files a desktop session gives, another user keeps more connections
// queued than the server has descriptors: the user's connection queued among them is
// handed on, and each of the flood's is reset as it is named, none held. Where /proc/net
// names the owners, the reading that followed the flood names every connection it lists
// as queued (about half of them: those whose client's row it printed after the server's);
// a reading a batch (a quarter of the descriptors) names the rest, some 530 of them.
TEST_F(AcceptorTest, AtADesktopsDescriptorLimitAFloodLeavesTheUsersConnectionNamed) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  rlimit desktop = before;
  desktop.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  for (Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    Gate gate;
    std::atomic<int> readings{0};
    start(
        [&](int f, const sockaddr_in& c, const sockaddr_in& s) {
          gate.pass();
          return mode.kernel(f, c, s);
        },
        [&](const char* file) {
          gate.pass();
          if (std::string_view(file) == "/proc/net/tcp") ++readings;
          return mode.proc(file);
        });
    Finish finish{acceptor_, gate};
    Flood flood(port_);
    gate.arm();
    // The flood's first connection holds the acceptor at its look-up while the rest queue.
    ASSERT_TRUE(flood.burst(600));
    ASSERT_TRUE(gate.holding_by(Clock::now() + kBound));
    const int own = connect_from("127.0.0.1", port_);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(flood.burst(1000));
    const int readings_before = readings;
    gate.release();
    EXPECT_TRUE(handed_on(own, Clock::now() + kBound));
    EXPECT_EQ(end_of(own, Clock::now()), End::open);
    EXPECT_EQ(flood.not_reset(), 0);
    if (std::string_view(mode.name) == "/proc") {
      EXPECT_LE(readings - readings_before, 4);
    }
    ::close(own);
  }
}

}  // namespace
}  // namespace quorlen::shell
