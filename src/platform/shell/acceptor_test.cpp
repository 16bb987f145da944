// The acceptor on a real listening socket on loopback: who is handed on, who is reset.
// "Another user" is the source address 127.0.0.9, whose sockets the look-ups below give the
// uid 65534 (the real look-ups answer, then the uid is changed).
#include "platform/shell/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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
    start(mode.kernel, mode.proc);
    const int stranger = connect_from(kStrangerAddress, port_);
    const int own = connect_from("127.0.0.1", port_);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(handed_on(own, Clock::now() + kBound));
    EXPECT_EQ(end_of(stranger, Clock::now() + kBound), End::reset);
    EXPECT_FALSE(handed_on(stranger, Clock::now()));
    ::close(stranger);
    ::close(own);
    acceptor_.reset();
  }
}

}  // namespace
}  // namespace quorlen::shell
