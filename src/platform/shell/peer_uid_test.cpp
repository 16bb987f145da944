#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quorlen::shell {
namespace {

sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  inet_pton(AF_INET, address, &out.sin_addr);
  out.sin_port = htons(port);
  return out;
}

// Both ends of a loopback connection are rows of the table: the peer's is the one whose
// local address is the peer. A closed connection of the same ports (TIME_WAIT, user 0)
// may come before it.
TEST(PeerUid, TheOwnerOfThePeersEndOfTheConnection) {
  // 127.0.0.2:40000 -> 127.0.0.1:8080 owned by 1001; the server's end owned by 1000.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
      "       0 100 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0200007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 "
      "       0 101 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0200007F:9C41 0100007F:1F90 06 00000000:00000000 03:00000F9E 00000000     0 "
      "       0 0 3 0000000000000000\n"
      "   3: 0200007F:9C40 0100007F:1F90 06 00000000:00000000 03:00000F9E 00000000     0 "
      "       0 0 3 0000000000000000\n"
      "   4: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001 "
      "       0 102 1 0000000000000000 20 4 30 10 -1\n";
  const sockaddr_in server = endpoint("127.0.0.1", 8080);
  struct Case {
    const char* name;
    sockaddr_in peer;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {
      {"the peer", endpoint("127.0.0.2", 40000), 1001u},
      // its pair of ports last served a connection now closed, whose row names no one
      {"closed", endpoint("127.0.0.2", 40001), std::nullopt},
      {"another port", endpoint("127.0.0.2", 40002), std::nullopt},
      {"another address", endpoint("127.0.0.3", 40000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_owner_in_table(table, c.peer, server), c.uid);
  }
  EXPECT_EQ(socket_owner_in_table(table, endpoint("127.0.0.2", 40000), endpoint("127.0.0.1", 80)),
            std::nullopt);
  EXPECT_EQ(socket_owner_in_table("", endpoint("127.0.0.2", 40000), server), std::nullopt);
}

}  // namespace
}  // namespace quorlen::shell
