#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace quorlen::shell {

// The owner of the socket at local address `peer` connected to `server`, from a text in the
// form of the kernel's socket table /proc/net/tcp; none when no row names that pair.
std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in& peer,
                                           const sockaddr_in& server);

// The user of the loopback connection from peer to server, from /proc/net/tcp; none when the
// table cannot be read or has no such row (the peer is gone).
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& server);

}  // namespace quorlen::shell
