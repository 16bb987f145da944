#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorlen::shell {

namespace {

// The states of a socket that a user holds open; a closed connection's row (TIME_WAIT and
// the like) names no user, and its pair of ports may be in use again.
bool held_open(unsigned state) { return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT; }

// Writes the IPv4-mapped IPv6 form of address (network order) into four words.
void mapped(std::uint32_t address, std::uint32_t out[4]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = htonl(0xffff);
  out[3] = address;
}

PeerAnswer failed() { return {PeerAnswer::Kind::failed, 0}; }
PeerAnswer not_named() { return {PeerAnswer::Kind::not_named, 0}; }

// One exact-socket request of the given family on fd; the owner of the socket it names.
PeerAnswer ask(int fd, int family, const sockaddr_in& client, const sockaddr_in& server) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its addresses.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = static_cast<__u32>(family);
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<__u8>(family);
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
    return failed();
  }
  // The kernel answers within the send: the answer is queued by now, or the look-up failed
  // (late, or lost for want of room: ENOBUFS).
  alignas(nlmsghdr) char buffer[1024];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return failed();
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(n)) ||
      reply->nlmsg_seq != static_cast<__u32>(family)) {
    return failed();
  }
  if (reply->nlmsg_type == NLMSG_ERROR) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failed();
    // ENOENT: the kernel lists no socket of that pair.
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    return error->error == -ENOENT ? not_named() : failed();
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return failed();
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // The kernel names the socket it found: it must be the one asked for.
  if (found->id.idiag_sport != client.sin_port || found->id.idiag_dport != server.sin_port ||
      !held_open(found->idiag_state)) {
    return not_named();
  }
  return {PeerAnswer::Kind::named, static_cast<uid_t>(found->idiag_uid)};
}

// An address and port as /proc/net/tcp and tcp6 print them: each 32-bit word of the address
// as stored, in hexadecimal, then the port.
std::string proc_address(const std::uint32_t* words, int count, in_port_t port) {
  std::string text;
  char part[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(part, sizeof part, "%08X", words[i]);
    text += part;
  }
  std::snprintf(part, sizeof part, ":%04X", static_cast<unsigned>(ntohs(port)));
  return text + part;
}

// The row of file whose local and remote ends are the ones given, held open.
PeerAnswer read_rows(const char* file, const std::string& local, const std::string& remote) {
  std::ifstream rows(file);
  if (!rows) return failed();
  std::string line;
  if (!std::getline(rows, line)) return failed();  // the heading
  while (std::getline(rows, line)) {
    // "sl local rem st tx:rx tr:when retrnsmt uid ..."
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) {
      return failed();
    }
    if (from != local || to != remote) continue;
    unsigned st = 0;
    if (std::sscanf(state.c_str(), "%x", &st) != 1) return failed();
    if (held_open(st)) return {PeerAnswer::Kind::named, static_cast<uid_t>(uid)};
  }
  if (rows.bad()) return failed();
  return not_named();
}

}  // namespace

PeerAnswer ask_kernel_for_peer(int family, const sockaddr_in& client, const sockaddr_in& server) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return failed();
  PeerAnswer answer = ask(fd, family, client, server);
  ::close(fd);
  return answer;
}

PeerAnswer read_proc_for_peer(const sockaddr_in& client, const sockaddr_in& server) {
  const std::uint32_t client_v4[1] = {client.sin_addr.s_addr};
  const std::uint32_t server_v4[1] = {server.sin_addr.s_addr};
  PeerAnswer v4 = read_rows("/proc/net/tcp", proc_address(client_v4, 1, client.sin_port),
                            proc_address(server_v4, 1, server.sin_port));
  if (v4.kind == PeerAnswer::Kind::named) return v4;
  std::uint32_t client_v6[4], server_v6[4];
  mapped(client.sin_addr.s_addr, client_v6);
  mapped(server.sin_addr.s_addr, server_v6);
  PeerAnswer v6 = read_rows("/proc/net/tcp6", proc_address(client_v6, 4, client.sin_port),
                            proc_address(server_v6, 4, server.sin_port));
  if (v6.kind == PeerAnswer::Kind::named) return v6;
  // A machine without IPv6 has no tcp6 file: the IPv4 rows alone answer.
  if (v4.kind == PeerAnswer::Kind::not_named &&
      (v6.kind == PeerAnswer::Kind::not_named || ::access("/proc/net/tcp6", F_OK) != 0)) {
    return not_named();
  }
  return failed();
}

PeerOwners::PeerOwners(KernelPeerLookup kernel, RowsPeerLookup rows)
    : kernel_(std::move(kernel)), rows_(std::move(rows)) {}

PeerAnswer PeerOwners::ask_kernel(const sockaddr_in& client, const sockaddr_in& server) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const PeerAnswer v4 = kernel_(AF_INET, client, server);
    if (v4.kind == PeerAnswer::Kind::named) return v4;
    // A client on an IPv6 socket may be listed there only.
    const PeerAnswer v6 = kernel_(AF_INET6, client, server);
    if (v6.kind == PeerAnswer::Kind::named) return v6;
    if (v4.kind == PeerAnswer::Kind::not_named && v6.kind == PeerAnswer::Kind::not_named) {
      return v6;
    }
    // A look-up that failed (refused, late, short, out of room) is asked once more.
  }
  return failed();
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& client, const sockaddr_in& server) const {
  PeerAnswer answer = kernel_usable_ ? ask_kernel(client, server) : failed();
  if (answer.kind == PeerAnswer::Kind::failed) answer = rows_(client, server);
  if (answer.kind != PeerAnswer::Kind::named) return std::nullopt;
  return answer.uid;
}

std::optional<std::string> PeerOwners::check() {
  // A connection of this user on 127.0.0.1, which every look-up must name.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted = -1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in peer{};
  socklen_t length = sizeof server;
  socklen_t peer_length = sizeof peer;
  bool made = listener >= 0 && client >= 0 &&
              ::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length) == 0 &&
              ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  if (made) {
    accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    made = accepted >= 0;
  }
  std::optional<std::string> notice;
  if (made) {
    const PeerAnswer kernel = ask_kernel(peer, server);
    if (kernel.kind != PeerAnswer::Kind::named || kernel.uid != ::geteuid()) {
      kernel_usable_ = false;
      const PeerAnswer rows = rows_(peer, server);
      if (rows.kind == PeerAnswer::Kind::named && rows.uid == ::geteuid()) {
        notice =
            "Quorlen: the kernel's socket look-up (netlink socket diagnostics) is unavailable "
            "here, so the owner of each connection to the page is read from /proc/net/tcp "
            "instead, which is slower.";
      } else {
        notice =
            "Quorlen cannot tell which user owns a connection to its page here: neither the "
            "kernel's socket look-up (netlink socket diagnostics) nor /proc/net/tcp names it. "
            "Every connection is refused, your own browser's too. Start Quorlen where netlink "
            "sockets are allowed or /proc is mounted.";
      }
    }
  }
  for (int fd : {accepted, client, listener}) {
    if (fd >= 0) ::close(fd);
  }
  return notice;
}

std::optional<uid_t> tcp_peer_uid(const sockaddr_in& client, const sockaddr_in& server) {
  return PeerOwners().owner(client, server);
}

}  // namespace quorlen::shell
