#include "platform/shell/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quorlen::shell {

namespace {

// The states of a socket that a user holds open; a closed connection's row (TIME_WAIT and
// the like) names no user, and its pair of ports may be in use again.
bool held_open(std::uint8_t state) { return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT; }

// Writes the IPv4-mapped IPv6 form of address (network order) into four words.
void mapped(std::uint32_t address, __be32 out[4]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = htonl(0xffff);
  out[3] = address;
}

// One exact-socket request of the given family; the owner of the socket it names.
std::optional<uid_t> ask(int fd, std::uint8_t family, const sockaddr_in& client,
                         const sockaddr_in& server) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its addresses.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = family;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = family;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = client.sin_port;
  r.id.idiag_dport = server.sin_port;
  if (family == AF_INET) {
    r.id.idiag_src[0] = client.sin_addr.s_addr;
    r.id.idiag_dst[0] = server.sin_addr.s_addr;
  } else {
    mapped(client.sin_addr.s_addr, r.id.idiag_src);
    mapped(server.sin_addr.s_addr, r.id.idiag_dst);
  }
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // The kernel answers within the send: the answer is queued by now, or there is none.
  alignas(nlmsghdr) char buffer[1024];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(n)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_seq != static_cast<__u32>(family) || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // NLMSG_ERROR: no such socket
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // The kernel names the socket it found: it must be the one asked for.
  if (found->id.idiag_sport != client.sin_port || found->id.idiag_dport != server.sin_port ||
      !held_open(found->idiag_state)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(const sockaddr_in& client, const sockaddr_in& server) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> uid = ask(fd, AF_INET, client, server);
  if (!uid) uid = ask(fd, AF_INET6, client, server);
  ::close(fd);
  return uid;
}

}  // namespace quorlen::shell
