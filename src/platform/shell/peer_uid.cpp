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
#include <cstring>
#include <memory>
#include <mutex>

namespace quorlen::shell {

namespace {

// Whether a client's end names its owner (see the header): a closed connection's row names
// no user, and its pair of ports may be in use again.
bool held_open(unsigned state, unsigned long inode) {
  return inode != 0 && (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 ||
                        state == TCP_FIN_WAIT2 || state == TCP_CLOSE_WAIT);
}

// Whether a server's end waits in the queue to be accepted: no process holds it yet, and it
// is not one the server has closed (those are in fin wait, last ack or time wait). One in
// its handshake does not count: the kernel may still drop it, and then its pair is free.
bool waiting_to_be_accepted(unsigned state, unsigned long inode) {
  return inode == 0 && (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT);
}

// Writes the IPv4-mapped IPv6 form of address (network order) into four words.
void mapped(std::uint32_t address, std::uint32_t out[4]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = htonl(0xffff);
  out[3] = address;
}

PeerAnswer failed() { return {PeerAnswer::Kind::failed, 0}; }

// A client's address and port as one number.
std::uint64_t pair_of(const sockaddr_in& client) {
  return (std::uint64_t{client.sin_addr.s_addr} << 16) | client.sin_port;
}
PeerAnswer not_named() { return {PeerAnswer::Kind::not_named, 0}; }

// One exact-socket request of the given family on fd, numbered seq; the owner of the
// socket it names.
PeerAnswer ask(int fd, __u32 seq, int family, const sockaddr_in& client,
               const sockaddr_in& server) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks the one socket up by its addresses.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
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
  // An answer to an earlier request that came too late is passed over.
  alignas(nlmsghdr) char buffer[1024];
  const nlmsghdr* reply = nullptr;
  while (reply == nullptr) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return failed();
    const auto* next = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(next, static_cast<unsigned>(n))) return failed();
    if (next->nlmsg_seq == seq) reply = next;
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
      !held_open(found->idiag_state, found->idiag_inode)) {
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

// Rows are at least this long as the kernel prints them (it pads a row of tcp to 149
// characters; a row of tcp6 holds two addresses of 32 digits).
constexpr size_t kFullRow = 100;

// The rows of one table's text towards server by their local end, held open or closed,
// and where queued is given, the remote ends of server's own that wait to be accepted;
// false when a row cannot be read.
template <typename Row>
bool read_table(std::string_view text, const std::string& server, size_t& at,
                std::unordered_map<std::string, Row>& open, std::unordered_set<std::string>& closed,
                std::unordered_map<std::string, size_t>* queued) {
  if (text.empty()) return true;  // no such table
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;  // no heading
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = std::min(text.find('\n'), text.size());
    std::string_view row = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // A row as the kernel prints it that holds the server's address nowhere is of no
    // connection to it: it is counted, not read (a flood makes many).
    if (row.size() >= kFullRow &&
        ::memmem(row.data(), row.size(), server.data(), server.size()) == nullptr) {
      ++at;
      continue;
    }
    // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::string_view fields[10];
    for (std::string_view& field : fields) field = next_field(row);
    if (fields[0].empty()) continue;  // a blank line
    if (fields[9].empty()) return false;
    ++at;
    const bool client_end = fields[2] == server;
    if (!client_end && (queued == nullptr || fields[1] != server)) continue;
    auto number = [](std::string_view field, unsigned long& out, int base) {
      const auto [end, error] =
          std::from_chars(field.data(), field.data() + field.size(), out, base);
      return error == std::errc() && end == field.data() + field.size();
    };
    unsigned long state = 0, uid = 0, inode = 0;
    if (!number(fields[3], state, 16) || !number(fields[7], uid, 10) ||
        !number(fields[9], inode, 10)) {
      return false;
    }
    if (!client_end) {
      if (waiting_to_be_accepted(state, inode)) queued->emplace(fields[2], at);
    } else if (held_open(state, inode)) {
      open.emplace(std::string(fields[1]), Row{static_cast<uid_t>(uid), at});
    } else {
      closed.emplace(fields[1]);
    }
  }
  return true;
}

// The descriptors the look-ups keep open (see the header), each with its own lock.
struct KernelSocket {
  std::mutex mutex;
  int fd = -1;
  __u32 seq = 0;
};
KernelSocket& kernel_socket() {
  static KernelSocket socket;
  return socket;
}
// Opens s's socket unless it is open; false when it cannot be. Holds s.mutex.
bool open_kernel_socket(KernelSocket& s) {
  if (s.fd < 0) s.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return s.fd >= 0;
}

struct KeptTable {
  explicit KeptTable(const char* p) : path(p) {}
  const char* path;
  std::mutex mutex;
  int fd = -1;
};
// The kept table of that path, or null for any other file.
KeptTable* kept_table(const char* path) {
  static KeptTable tables[2] = {KeptTable("/proc/net/tcp"), KeptTable("/proc/net/tcp6")};
  for (KeptTable& table : tables) {
    if (std::strcmp(table.path, path) == 0) return &table;
  }
  return nullptr;
}

thread_local BetweenReads* between_reads = nullptr;

// Reads fd whole from where it stands; none when a read fails.
std::optional<std::string> read_whole(int fd) {
  // The kernel gives a page of the table a read: each is appended as it comes, so a reading
  // costs what it holds (growing the text by a large step at each read and cutting it back
  // would clear the step each time).
  constexpr size_t kStep = 64 * 1024;
  // A page holds some 27 rows.
  constexpr size_t kReadsBetween = 16;
  const auto step = std::make_unique_for_overwrite<char[]>(kStep);
  std::string text;
  for (size_t reads = 1;; ++reads) {
    if (between_reads != nullptr && reads % kReadsBetween == 0) between_reads->run();
    const ssize_t n = ::read(fd, step.get(), kStep);
    if (n == 0) return text;
    if (n > 0) {
      text.append(step.get(), static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

PeerAnswer ask_kernel_for_peer(int family, const sockaddr_in& client, const sockaddr_in& server) {
  KernelSocket& s = kernel_socket();
  std::lock_guard lock(s.mutex);
  if (!open_kernel_socket(s)) return failed();
  const PeerAnswer answer = ask(s.fd, ++s.seq, family, client, server);
  return answer;
}

std::optional<std::string> read_proc_net(const char* file) {
  KeptTable* kept = kept_table(file);
  if (kept == nullptr) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::optional(std::string()) : std::nullopt;
    std::optional<std::string> text = read_whole(fd);
    ::close(fd);
    return text;
  }
  std::lock_guard lock(kept->mutex);
  if (kept->fd < 0) {
    kept->fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (kept->fd < 0) return errno == ENOENT ? std::optional(std::string()) : std::nullopt;
  }
  // Each reading from the start is a new one of the whole table.
  if (::lseek(kept->fd, 0, SEEK_SET) != 0) return std::nullopt;
  return read_whole(kept->fd);
}

BetweenReads::BetweenReads(std::function<void()> call)
    : call_(std::move(call)), outer_(between_reads) {
  between_reads = this;
}

BetweenReads::~BetweenReads() { between_reads = outer_; }

void BetweenReads::run() {
  // Not again from within the call.
  between_reads = nullptr;
  call_();
  between_reads = this;
}

void keep_look_ups_open() {
  {
    KernelSocket& s = kernel_socket();
    std::lock_guard lock(s.mutex);
    open_kernel_socket(s);
  }
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    KeptTable* kept = kept_table(file);
    std::lock_guard lock(kept->mutex);
    if (kept->fd < 0) kept->fd = ::open(file, O_RDONLY | O_CLOEXEC);
  }
}

ProcRows::ProcRows(const ProcNetReader& read, const sockaddr_in& server) {
  const std::uint32_t server_v4[1] = {server.sin_addr.s_addr};
  std::uint32_t server_v6[4];
  mapped(server.sin_addr.s_addr, server_v6);
  size_t at = 0;
  if (const std::optional<std::string> text = read("/proc/net/tcp")) {
    // The server's own ends are IPv4 sockets: only this table lists them.
    v4_read_ =
        read_table(*text, proc_address(server_v4, 1, server.sin_port), at, v4_, closed_, &queued_);
  }
  if (const std::optional<std::string> text = read("/proc/net/tcp6")) {
    v6_read_ =
        read_table(*text, proc_address(server_v6, 4, server.sin_port), at, v6_, closed_, nullptr);
  }
}

PeerAnswer ProcRows::find(const sockaddr_in& client) const {
  const std::uint32_t client_v4[1] = {client.sin_addr.s_addr};
  if (auto row = v4_.find(proc_address(client_v4, 1, client.sin_port)); row != v4_.end()) {
    return {PeerAnswer::Kind::named, row->second.uid};
  }
  std::uint32_t client_v6[4];
  mapped(client.sin_addr.s_addr, client_v6);
  if (auto row = v6_.find(proc_address(client_v6, 4, client.sin_port)); row != v6_.end()) {
    return {PeerAnswer::Kind::named, row->second.uid};
  }
  return v4_read_ && v6_read_ ? not_named() : failed();
}

PeerAnswer ProcRows::find_queued(const sockaddr_in& client) const {
  const std::uint32_t client_v4[1] = {client.sin_addr.s_addr};
  const std::string v4 = proc_address(client_v4, 1, client.sin_port);
  const auto server_row = queued_.find(v4);
  if (server_row == queued_.end()) return failed();
  std::uint32_t client_v6[4];
  mapped(client.sin_addr.s_addr, client_v6);
  const std::string v6 = proc_address(client_v6, 4, client.sin_port);
  for (const auto* rows : {&v4_, &v6_}) {
    if (auto row = rows->find(rows == &v4_ ? v4 : v6); row != rows->end()) {
      if (row->second.at < server_row->second) return failed();
      return {PeerAnswer::Kind::named, row->second.uid};
    }
  }
  // Queued with its client's end listed closed: that connection is gone. A reading taken
  // while the tables change may miss a row: one not listed at all says nothing.
  return closed_.contains(v4) || closed_.contains(v6) ? not_named() : failed();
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
                                                     const sockaddr_in& server) {
  std::vector<PeerAnswer> answers;
  std::vector<sockaddr_in> unknown;
  for (const sockaddr_in& client : clients) {
    answers.push_back(kernel_usable_ ? ask_kernel(client, server) : failed());
    if (answers.back().kind == PeerAnswer::Kind::failed) unknown.push_back(client);
  }
  // One reading for every connection the kernel cannot name.
  if (!unknown.empty()) {
    const std::vector<PeerAnswer> read = read_owners(unknown, server);
    auto next = read.begin();
    for (PeerAnswer& answer : answers) {
      if (answer.kind == PeerAnswer::Kind::failed) answer = *next++;
    }
  }
  std::vector<std::optional<uid_t>> found;
  for (const PeerAnswer& answer : answers) {
    found.push_back(answer.kind == PeerAnswer::Kind::named ? std::optional(answer.uid)
                                                           : std::nullopt);
  }
  return found;
}

std::optional<uid_t> PeerOwners::owner(const sockaddr_in& client, const sockaddr_in& server) {
  return owners(std::span(&client, 1), server).front();
}

PeerAnswer PeerOwners::owner_now(const sockaddr_in& client, const sockaddr_in& server) {
  const PeerAnswer kernel = kernel_usable_ ? ask_kernel(client, server) : failed();
  spent_since_.insert(pair_of(client));
  if (!last_ || last_server_.sin_port != server.sin_port ||
      last_server_.sin_addr.s_addr != server.sin_addr.s_addr) {
    return kernel;
  }
  if (kernel.kind != PeerAnswer::Kind::failed) {
    spent_.insert(pair_of(client));
    return kernel;
  }
  // Whatever the answer, a later connection of this pair is not the one the reading saw.
  if (!spent_.insert(pair_of(client)).second) return failed();
  return last_->find_queued(client);
}

void PeerOwners::spend(const sockaddr_in& client) {
  spent_since_.insert(pair_of(client));
  if (last_) spent_.insert(pair_of(client));
}

std::vector<PeerAnswer> PeerOwners::read_owners(std::span<const sockaddr_in> clients,
                                                const sockaddr_in& server) {
  begin_reading();
  return adopt(reading(server), clients, server);
}

void PeerOwners::begin_reading() { spent_since_.clear(); }

std::vector<PeerAnswer> PeerOwners::adopt(ProcRows rows, std::span<const sockaddr_in> clients,
                                          const sockaddr_in& server) {
  last_.emplace(std::move(rows));
  last_server_ = server;
  // A pair accepted while the reading was made may have been queued in it: that connection
  // was taken, and a later one of the pair is not the one it saw.
  spent_ = std::move(spent_since_);
  spent_since_.clear();
  std::vector<PeerAnswer> found;
  for (const sockaddr_in& client : clients) found.push_back(last_->find(client));
  return found;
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
