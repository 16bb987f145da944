#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quorlen::shell {

// What one look-up of a connection's owner found.
struct PeerAnswer {
  enum class Kind {
    named,      // the open socket of that pair belongs to uid
    not_named,  // no open socket of that pair is listed
    failed,     // the look-up could not be made, or its answer could not be read
  };
  Kind kind = Kind::failed;
  uid_t uid = 0;
};

// One exact-socket request to the kernel through the socket diagnostics netlink interface,
// for the client's end of the TCP connection from client to server, as a socket of family
// (AF_INET, or AF_INET6 with the IPv4-mapped pair). The call never waits for the kernel:
// an answer not queued within the send counts as failed.
PeerAnswer ask_kernel_for_peer(int family, const sockaddr_in& client, const sockaddr_in& server);

// The same answer read from the rows of /proc/net/tcp, then /proc/net/tcp6 (the IPv4-mapped
// pair), for that one connection.
PeerAnswer read_proc_for_peer(const sockaddr_in& client, const sockaddr_in& server);

// The kernel's look-up as PeerOwners asks it, and its rows of /proc/net; tests put others in
// their place.
using KernelPeerLookup =
    std::function<PeerAnswer(int family, const sockaddr_in& client, const sockaddr_in& server)>;
using RowsPeerLookup =
    std::function<PeerAnswer(const sockaddr_in& client, const sockaddr_in& server)>;

// Names the user that owns the client's end of an open TCP connection to this machine's
// server. The kernel's exact look-up comes first (as IPv4, then as IPv6); one that fails is
// asked again once, then the rows of /proc/net answer for that connection. Where check()
// found the kernel's look-up unavailable, /proc/net answers alone.
class PeerOwners {
 public:
  explicit PeerOwners(KernelPeerLookup kernel = ask_kernel_for_peer,
                      RowsPeerLookup rows = read_proc_for_peer);

  // Looks up the owner of a connection of its own on 127.0.0.1. None when the kernel's
  // look-up names it; otherwise what the start says on standard error: that /proc/net is
  // read instead, or that no look-up names a connection's owner, so every one is refused.
  std::optional<std::string> check();

  // The owner of the client's end of the connection; none when it cannot be named.
  std::optional<uid_t> owner(const sockaddr_in& client, const sockaddr_in& server) const;

 private:
  // The kernel's answer, IPv4 then IPv6, asked again once when it failed.
  PeerAnswer ask_kernel(const sockaddr_in& client, const sockaddr_in& server) const;

  KernelPeerLookup kernel_;
  RowsPeerLookup rows_;
  bool kernel_usable_ = true;
};

// The owner of the client's end of that connection, as a PeerOwners of the kernel's
// look-up names it; none when it cannot be named.
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& client, const sockaddr_in& server);

}  // namespace quorlen::shell
