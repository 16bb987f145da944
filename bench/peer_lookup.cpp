// The cost of naming a connection's owner as the machine's TCP table grows: the page's
// server asks the kernel for the one socket (tcp_peer_uid), so a refusal costs about an
// accept however many connections others hold. The reference, in the same run, is one
// read of /proc/net/tcp, which is what a table walk costs at each size.
//
// The other rows are loopback pairs held open (as many as the descriptor limit allows,
// raised as far as it may be) and closed connections in TIME_WAIT, which need no
// descriptor, from source addresses 127.0.1.2 and up. Per size: the rows the kernel lists
// (tcp and tcp6), then the medians of both costs in microseconds. Last line: "ratio
// <lookup at the largest size / lookup at the smallest>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/shell/peer_uid.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "peer_lookup: %s failed\n", what);
  std::exit(1);
}

// A listening socket on 127.0.0.1.
struct Listener {
  int fd = -1;
  sockaddr_in address{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("listen");
    }
  }
};

// A connection from source (an address of 127/8) to the listener: the client's socket,
// and the accepted one in *accepted; the client's address as the server sees it.
int connect_pair(const Listener& to, std::uint32_t source, int* accepted, sockaddr_in* peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address) != 0) {
    fail("connect");
  }
  sockaddr_in seen{};
  socklen_t length = sizeof seen;
  *accepted = ::accept4(to.fd, reinterpret_cast<sockaddr*>(&seen), &length, SOCK_CLOEXEC);
  if (*accepted < 0) fail("accept");
  if (peer != nullptr) *peer = seen;
  return fd;
}

// Rows of the kernel's TCP tables, IPv4 and IPv6.
size_t table_rows() {
  size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) rows += buffer[i] == '\n';
    }
    ::close(fd);
    --rows;  // the heading
  }
  return rows;
}

// One read of the whole IPv4 table, as a walk of it must.
size_t read_table() {
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  size_t bytes = 0;
  char buffer[16 * 1024];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<size_t>(n);
  ::close(fd);
  return bytes;
}

double microseconds_each(int times, const auto& work) {
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) work();
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / times);
  }
  return quorlen::bench::median(runs);
}

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Two descriptors a pair held open, and room for the rest of the program.
  const size_t held_pairs_max = files.rlim_cur > 256 ? (files.rlim_cur - 256) / 2 : 0;
  std::printf("descriptor limit %llu: at most %zu pairs held open, the rest in TIME_WAIT\n",
              static_cast<unsigned long long>(files.rlim_cur), held_pairs_max);

  Listener listener;
  int accepted = -1;
  sockaddr_in peer{};
  const int own = connect_pair(listener, INADDR_LOOPBACK, &accepted, &peer);
  if (quorlen::shell::tcp_peer_uid(peer, listener.address) != ::geteuid()) fail("the lookup");

  std::vector<int> held;
  // Addresses of 127/8 no test of the program binds, so their ports are left alone.
  std::uint32_t source = (127u << 24) | (1u << 8) | 2;
  size_t from_source = 0;
  auto next_source = [&] {
    // Each source address has its own ports: fewer than the ephemeral range on each.
    if (++from_source == 20000) {
      from_source = 0;
      ++source;
    }
    return source;
  };
  const size_t base_rows = table_rows();
  double first_lookup = 0, last_lookup = 0;
  std::printf("%10s %14s %14s\n", "rows", "lookup us", "table read us");
  for (size_t target : {100u, 1000u, 10000u, 50000u}) {
    while (table_rows() < target) {
      const size_t step = std::min<size_t>(1000, target - std::min(target, table_rows()));
      for (size_t i = 0; i < std::max<size_t>(1, step / 2); ++i) {
        int server = -1;
        const int client = connect_pair(listener, next_source(), &server, nullptr);
        if (held.size() / 2 < held_pairs_max) {
          held.push_back(client);
          held.push_back(server);
        } else {
          // The client closes first: its end waits in TIME_WAIT with no descriptor.
          ::close(client);
          ::close(server);
        }
      }
    }
    const size_t rows = table_rows();
    const double lookup = microseconds_each(2000, [&] {
      if (quorlen::shell::tcp_peer_uid(peer, listener.address) != ::geteuid()) fail("the lookup");
    });
    const double table = microseconds_each(rows > 20000 ? 3 : 20, [] { read_table(); });
    if (first_lookup == 0) first_lookup = lookup;
    last_lookup = lookup;
    std::printf("%10zu %14.2f %14.2f\n", rows, lookup, table);
  }
  std::printf("rows before the run %zu\n", base_rows);
  std::printf("ratio %.2f\n", last_lookup / first_lookup);
  for (int fd : held) ::close(fd);
  ::close(own);
  ::close(accepted);
  return 0;
}
