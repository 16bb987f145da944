#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(PeerUid, TheKernelNamesTheOwnerOfThatOneOpenConnection) {
  Server server;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int client = connect_client(family, server.address());
    const sockaddr_in peer = server.accept();
    EXPECT_EQ(tcp_peer_uid(peer, server.address()), ::geteuid());
    sockaddr_in other_port = peer;
    other_port.sin_port = htons(static_cast<uint16_t>(ntohs(peer.sin_port) ^ 1));
    EXPECT_EQ(tcp_peer_uid(other_port, server.address()), std::nullopt);
    // A client that is gone names no one.
    ::close(client);
    EXPECT_EQ(tcp_peer_uid(peer, server.address()), std::nullopt);
  }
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
    ::close(client);
  }
}

}  // namespace
}  // namespace quorlen::shell
