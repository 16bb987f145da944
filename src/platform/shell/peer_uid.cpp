#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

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

// The next field of a row, after blanks; empty at the end of the row.
std::string_view next_field(std::string_view& row) {
  const size_t start = row.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    row = {};
    return {};
  }
  row.remove_prefix(start);
  const size_t end = std::min(row.find(' '), row.size());
  const std::string_view field = row.substr(0, end);
  row.remove_prefix(end);
  return field;
}

// The rows of one table's text held open towards remote, by their local end; false when a
// row cannot be read.
bool read_table(std::string_view text, const std::string& remote,
                std::unordered_map<std::string, uid_t>& open) {
  if (text.empty()) return true;  // no such table
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;  // no heading
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = std::min(text.find('\n'), text.size());
    std::string_view row = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // "sl local rem st tx:rx tr:when retrnsmt uid ..."
    std::string_view fields[8];
    for (std::string_view& field : fields) field = next_field(row);
    if (fields[0].empty()) continue;  // a blank line
    if (fields[7].empty()) return false;
    if (fields[2] != remote) continue;
    unsigned state = 0;
    unsigned long uid = 0;
    const auto [state_end, state_error] =
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16);
    const auto [uid_end, uid_error] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (state_error != std::errc() || uid_error != std::errc() ||
        state_end != fields[3].data() + fields[3].size() ||
        uid_end != fields[7].data() + fields[7].size()) {
      return false;
    }
    if (held_open(state)) open.emplace(std::string(fields[1]), static_cast<uid_t>(uid));
  }
  return true;
}

}  // namespace

PeerAnswer ask_kernel_for_peer(int family, const sockaddr_in& client, const sockaddr_in& server) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return failed();
  PeerAnswer answer = ask(fd, family, client, server);
  ::close(fd);
  return answer;
}

std::optional<std::string> read_proc_net(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  // Large reads: the kernel walks its table again from the start at each read of a table
  // that changed meanwhile, as it does under a flood of connections.
  constexpr size_t kStep = 4 * 1024 * 1024;
  std::string text;
  for (;;) {
    const size_t used = text.size();
    text.resize(used + kStep);
    const ssize_t n = ::read(fd, text.data() + used, kStep);
    text.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) break;
    if (n < 0 && errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

ProcRows::ProcRows(const ProcNetReader& read, const sockaddr_in& server) {
  const std::uint32_t server_v4[1] = {server.sin_addr.s_addr};
  std::uint32_t server_v6[4];
  mapped(server.sin_addr.s_addr, server_v6);
  if (const std::optional<std::string> text = read("/proc/net/tcp")) {
    v4_read_ = read_table(*text, proc_address(server_v4, 1, server.sin_port), v4_);
  }
  if (const std::optional<std::string> text = read("/proc/net/tcp6")) {
    v6_read_ = read_table(*text, proc_address(server_v6, 4, server.sin_port), v6_);
  }
}

PeerAnswer ProcRows::find(const sockaddr_in& client) const {
  const std::uint32_t client_v4[1] = {client.sin_addr.s_addr};
  if (auto row = v4_.find(proc_address(client_v4, 1, client.sin_port)); row != v4_.end()) {
    return {PeerAnswer::Kind::named, row->second};
  }
  std::uint32_t client_v6[4];
  mapped(client.sin_addr.s_addr, client_v6);
  if (auto row = v6_.find(proc_address(client_v6, 4, client.sin_port)); row != v6_.end()) {
    return {PeerAnswer::Kind::named, row->second};
  }
  return v4_read_ && v6_read_ ? not_named() : failed();
}

PeerAnswer read_proc_for_peer(const sockaddr_in& client, const sockaddr_in& server) {
  return ProcRows(read_proc_net, server).find(client);
}

PeerOwners::PeerOwners(KernelPeerLookup kernel, ProcNetReader proc)
    : kernel_(std::move(kernel)), proc_(std::move(proc)) {}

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

std::vector<std::optional<uid_t>> PeerOwners::owners(std::span<const sockaddr_in> clients,
                                                     const sockaddr_in& server) const {
  std::vector<std::optional<uid_t>> found;
  found.reserve(clients.size());
  // Read at the first connection the kernel cannot name, after every one was accepted.
  std::optional<ProcRows> rows;
  for (const sockaddr_in& client : clients) {
    PeerAnswer answer = kernel_usable_ ? ask_kernel(client, server) : failed();
    if (answer.kind == PeerAnswer::Kind::failed) {
      if (!rows) rows.emplace(proc_, server);
      answer = rows->find(client);
    }
    found.push_back(answer.kind == PeerAnswer::Kind::named ? std::optional(answer.uid)
                                                           : std::nullopt);
  }
  return found;
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& client, const sockaddr_in& server) const {
  return owners(std::span(&client, 1), server).front();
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
      const PeerAnswer rows = ProcRows(proc_, server).find(peer);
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
