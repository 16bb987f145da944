#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::shell {
namespace {

// A listening socket on 127.0.0.1 and the connections it accepted.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }
  ~Server() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  const sockaddr_in& address() const { return address_; }
  // Accepts the next connection; the client's address as the server sees it.
  sockaddr_in accept() {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    accepted_.push_back(
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC));
    return client;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::vector<int> accepted_;
};

// A client socket of the family connected to server (IPv6: to its IPv4-mapped address).
int connect_client(int family, const sockaddr_in& server) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected = -1;
  if (family == AF_INET) {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = server.sin_port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  EXPECT_EQ(connected, 0) << family;
  return fd;
}

// The kernel's look-up and the rows of /proc/net name the same owner, of that one open
// connection only.
TEST(PeerUid, EachLookUpNamesTheOwnerOfThatOneOpenConnection) {
  struct LookUp {
    const char* name;
    std::function<PeerAnswer(const sockaddr_in&, const sockaddr_in&)> ask;
  };
  const LookUp look_ups[] = {{"the kernel as IPv4",
                              [](const sockaddr_in& c, const sockaddr_in& s) {
                                return ask_kernel_for_peer(AF_INET, c, s);
                              }},
                             {"/proc/net", &read_proc_for_peer},
                             {"both", [](const sockaddr_in& c, const sockaddr_in& s) {
                                const std::optional<uid_t> uid = tcp_peer_uid(c, s);
                                return uid ? PeerAnswer{PeerAnswer::Kind::named, *uid}
                                           : PeerAnswer{PeerAnswer::Kind::not_named, 0};
                              }}};
  Server server;
  for (const LookUp& look_up : look_ups) {
    for (int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::string(look_up.name) + " " + std::to_string(family));
      const int client = connect_client(family, server.address());
      const sockaddr_in peer = server.accept();
      const PeerAnswer own = look_up.ask(peer, server.address());
      EXPECT_EQ(own.kind, PeerAnswer::Kind::named);
      EXPECT_EQ(own.uid, ::geteuid());
      sockaddr_in other_port = peer;
      other_port.sin_port = htons(static_cast<uint16_t>(ntohs(peer.sin_port) ^ 1));
      EXPECT_EQ(look_up.ask(other_port, server.address()).kind, PeerAnswer::Kind::not_named);
      sockaddr_in other_server = server.address();
      other_server.sin_port = htons(static_cast<uint16_t>(ntohs(other_server.sin_port) ^ 1));
      EXPECT_EQ(look_up.ask(peer, other_server).kind, PeerAnswer::Kind::not_named);
      // A client that is gone names no one.
      ::close(client);
      EXPECT_EQ(look_up.ask(peer, server.address()).kind, PeerAnswer::Kind::not_named);
    }
  }
}

// Answers of a kernel that refuses, stays silent or lists nothing, as PeerOwners takes them.
TEST(PeerUid, AFailedKernelLookUpIsAskedAgainThenReadFromProc) {
  Server server;
  const int client = connect_client(AF_INET, server.address());
  const sockaddr_in peer = server.accept();
  using Kind = PeerAnswer::Kind;
  struct Case {
    const char* name;
    std::vector<Kind> kernel;  // the kernel's answers in turn (IPv4, IPv6, IPv4, ...)
    std::optional<uid_t> owner;
    int asked;
  };
  const uid_t own = ::geteuid();
  const Case cases[] = {
      {"named as IPv4", {Kind::named}, own, 1},
      // A kernel that lists the client's IPv6 socket there only.
      {"named as IPv6 only", {Kind::not_named, Kind::named}, own, 2},
      {"listed nowhere", {Kind::not_named, Kind::not_named}, std::nullopt, 2},
      {"failed once", {Kind::failed, Kind::failed, Kind::named}, own, 3},
      // Failed twice: the rows of /proc/net name the owner.
      {"failed twice", {Kind::failed, Kind::failed, Kind::failed, Kind::failed}, own, 4},
      {"listed nowhere, then failed",
       {Kind::not_named, Kind::failed, Kind::not_named, Kind::failed},
       own,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    PeerOwners owners([&](int, const sockaddr_in&, const sockaddr_in&) {
      const Kind kind =
          static_cast<size_t>(asked) < c.kernel.size() ? c.kernel[asked] : Kind::failed;
      ++asked;
      return PeerAnswer{kind, kind == Kind::named ? own : 0};
    });
    EXPECT_EQ(owners.owner(peer, server.address()), c.owner);
    EXPECT_EQ(asked, c.asked);
  }
  ::close(client);
}

// The start looks its own connection up: a kernel that cannot name it is not asked again,
// and the start says which look-up answers.
TEST(PeerUid, TheCheckSaysWhenTheKernelCannotNameAConnection) {
  PeerOwners working;
  EXPECT_EQ(working.check(), std::nullopt);

  for (PeerAnswer::Kind kind : {PeerAnswer::Kind::failed, PeerAnswer::Kind::not_named}) {
    int asked = 0;
    PeerOwners refused([&](int, const sockaddr_in&, const sockaddr_in&) {
      ++asked;
      return PeerAnswer{kind, 0};
    });
    const std::optional<std::string> notice = refused.check();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("read from /proc/net/tcp instead"), std::string::npos) << *notice;
    const int asked_by_check = asked;
    Server server;
    const int client = connect_client(AF_INET, server.address());
    const sockaddr_in peer = server.accept();
    EXPECT_EQ(refused.owner(peer, server.address()), ::geteuid());
    EXPECT_EQ(asked, asked_by_check);
    ::close(client);
  }

  // Neither look-up names the start's own connection: the start says every connection is
  // refused, and each is.
  auto fails = [](const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; };
  PeerOwners blind([](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; }, fails);
  const std::optional<std::string> notice = blind.check();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("Every connection is refused"), std::string::npos) << *notice;
  Server server;
  const int client = connect_client(AF_INET, server.address());
  const sockaddr_in peer = server.accept();
  EXPECT_EQ(blind.owner(peer, server.address()), std::nullopt);
  ::close(client);
}

// A socket belongs to the file-system user of the thread that made it; giving it another
// one needs root. An IPv6 socket reaches 127.0.0.1 through the IPv4-mapped address.
TEST(PeerUid, NamesAnotherUserOnEitherFamily) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  Server server;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    ::setfsuid(65534);
    const int client = connect_client(family, server.address());
    ::setfsuid(0);
    ASSERT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
    const sockaddr_in peer = server.accept();
    EXPECT_EQ(tcp_peer_uid(peer, server.address()), 65534u);
    EXPECT_EQ(read_proc_for_peer(peer, server.address()).uid, 65534u);
    ::close(client);
  }
}

}  // namespace
}  // namespace quorlen::shell
