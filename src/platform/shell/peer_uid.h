#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace quorlen::shell {

// The user that owns the client's end of the open TCP connection from client to server
// on this machine, as the kernel names it. The kernel is asked, through the socket
// diagnostics netlink interface, for that one socket by its two addresses and ports: as
// an IPv4 socket, then as an IPv6 socket holding the IPv4-mapped pair (a client on an
// IPv6 socket). The cost does not grow with the machine's connections, and the call
// never waits for the kernel. None when the kernel lists no open socket of that pair
// (the client is gone, or its end is closed) or cannot be asked.
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& client, const sockaddr_in& server);

}  // namespace quorlen::shell
