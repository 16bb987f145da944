#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The kernel's look-up and the rows of /proc/net name the same owner, of that one open
// connection only.
TEST(PeerUid, EachLookUpNamesTheOwnerOfThatOneOpenConnection) {
  struct LookUp {
    const char* name;
    std::function<PeerAnswer(const sockaddr_in&, const sockaddr_in&)> ask;
  };
  const LookUp look_ups[] = {{"the kernel as IPv4",
                              [](const sockaddr_in& c, const sockaddr_in& s) {
                                return ask_kernel_for_peer(AF_INET, c, s);
                              }},
                             {"/proc/net", &read_proc_for_peer},
                             {"both", [](const sockaddr_in& c, const sockaddr_in& s) {
                                const std::optional<uid_t> uid = tcp_peer_uid(c, s);
                                return uid ? PeerAnswer{PeerAnswer::Kind::named, *uid}
                                           : PeerAnswer{PeerAnswer::Kind::not_named, 0};
                              }}};
  Server server;
  for (const LookUp& look_up : look_ups) {
    for (int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::string(look_up.name) + " " + std::to_string(family));
      const int client = connect_client(family, server.address());
      const sockaddr_in peer = server.accept();
      const PeerAnswer own = look_up.ask(peer, server.address());
      EXPECT_EQ(own.kind, PeerAnswer::Kind::named);
      EXPECT_EQ(own.uid, ::geteuid());
      sockaddr_in other_port = peer;
      other_port.sin_port = htons(static_cast<uint16_t>(ntohs(peer.sin_port) ^ 1));
      EXPECT_EQ(look_up.ask(other_port, server.address()).kind, PeerAnswer::Kind::not_named);
      sockaddr_in other_server = server.address();
      other_server.sin_port = htons(static_cast<uint16_t>(ntohs(other_server.sin_port) ^ 1));
      EXPECT_EQ(look_up.ask(peer, other_server).kind, PeerAnswer::Kind::not_named);
      // A client that is gone names no one.
      ::close(client);
      EXPECT_EQ(look_up.ask(peer, server.address()).kind, PeerAnswer::Kind::not_named);
    }
  }
}

// At the process's descriptor limit (a flood's connections hold every one) both look-ups
// still name a connection: their descriptors were opened ahead.
TEST(PeerUid, TheLookUpsNeedNoDescriptorOfTheirOwn) {
  Server server;
  const int client = connect_client(AF_INET, server.address());
  const sockaddr_in peer = server.accept();
  keep_look_ups_open();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  const int full = errno;
  const PeerAnswer kernel = ask_kernel_for_peer(AF_INET, peer, server.address());
  const PeerAnswer rows = read_proc_for_peer(peer, server.address());
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(full, EMFILE);
  EXPECT_EQ(kernel.kind, PeerAnswer::Kind::named);
  EXPECT_EQ(kernel.uid, ::geteuid());
  EXPECT_EQ(rows.kind, PeerAnswer::Kind::named);
  EXPECT_EQ(rows.uid, ::geteuid());
  ::close(client);
}

// Answers of a kernel that refuses, stays silent or lists nothing, as PeerOwners takes them.
TEST(PeerUid, AFailedKernelLookUpIsAskedAgainThenReadFromProc) {
  Server server;
  const int client = connect_client(AF_INET, server.address());
  const sockaddr_in peer = server.accept();
  using Kind = PeerAnswer::Kind;
  struct Case {
    const char* name;
    std::vector<Kind> kernel;  // the kernel's answers in turn (IPv4, IPv6, IPv4, ...)
    std::optional<uid_t> owner;
    int asked;
  };
  const uid_t own = ::geteuid();
  const Case cases[] = {
      {"named as IPv4", {Kind::named}, own, 1},
      // A kernel that lists the client's IPv6 socket there only.
      {"named as IPv6 only", {Kind::not_named, Kind::named}, own, 2},
      {"listed nowhere", {Kind::not_named, Kind::not_named}, std::nullopt, 2},
      {"failed once", {Kind::failed, Kind::failed, Kind::named}, own, 3},
      // Failed twice: the rows of /proc/net name the owner.
      {"failed twice", {Kind::failed, Kind::failed, Kind::failed, Kind::failed}, own, 4},
      {"listed nowhere, then failed",
       {Kind::not_named, Kind::failed, Kind::not_named, Kind::failed},
       own,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    PeerOwners owners([&](int, const sockaddr_in&, const sockaddr_in&) {
      const Kind kind =
          static_cast<size_t>(asked) < c.kernel.size() ? c.kernel[asked] : Kind::failed;
      ++asked;
      return PeerAnswer{kind, kind == Kind::named ? own : 0};
    });
    EXPECT_EQ(owners.owner(peer, server.address()), c.owner);
    EXPECT_EQ(asked, c.asked);
  }
  ::close(client);
}

// The start looks its own connection up: a kernel that cannot name it is not asked again,
// and the start says which look-up answers.
TEST(PeerUid, TheCheckSaysWhenTheKernelCannotNameAConnection) {
  PeerOwners working;
  EXPECT_EQ(working.check(), std::nullopt);

  for (PeerAnswer::Kind kind : {PeerAnswer::Kind::failed, PeerAnswer::Kind::not_named}) {
    int asked = 0;
    PeerOwners refused([&](int, const sockaddr_in&, const sockaddr_in&) {
      ++asked;
      return PeerAnswer{kind, 0};
    });
    const std::optional<std::string> notice = refused.check();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("read from /proc/net/tcp instead"), std::string::npos) << *notice;
    const int asked_by_check = asked;
    Server server;
    const int client = connect_client(AF_INET, server.address());
    const sockaddr_in peer = server.accept();
    EXPECT_EQ(refused.owner(peer, server.address()), ::geteuid());
    EXPECT_EQ(asked, asked_by_check);
    ::close(client);
  }

  // Neither look-up names the start's own connection: the start says every connection is
  // refused, and each is.
  auto unreadable = [](const char*) { return std::optional<std::string>(); };
  PeerOwners blind([](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; },
                   unreadable);
  const std::optional<std::string> notice = blind.check();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("Every connection is refused"), std::string::npos) << *notice;
  Server server;
  const int client = connect_client(AF_INET, server.address());
  const sockaddr_in peer = server.accept();
  EXPECT_EQ(blind.owner(peer, server.address()), std::nullopt);
  ::close(client);
}

sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  inet_pton(AF_INET, address, &out.sin_addr);
  out.sin_port = htons(port);
  return out;
}

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A row of /proc/net/tcp or tcp6 from local to remote in state st, of uid; inode 0 is a
// socket no process holds.
std::string row(const std::string& local, const std::string& remote, const char* st, int uid,
                int inode = 4242) {
  return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

// Rows of the tables as the kernel prints them, for a server on 127.0.0.1:8080 ("1F90").
TEST(PeerUid, TheRowsNameTheOwnerOfAnOpenClientEndTowardsTheServer) {
  const std::string server = "0100007F:1F90";
  const std::string server6 = "0000000000000000FFFF00000100007F:1F90";
  const std::string tcp = std::string(kHeading) +
                          row(server, "00000000:0000", "0A", 1000) +     // the listener
                          row("0900007F:A001", server, "01", 2001) +     // established
                          row("0900007F:A002", server, "08", 2002) +     // close wait
                          row("0900007F:A003", server, "05", 2003) +     // fin wait 2
                          row("0900007F:A009", server, "04", 2009) +     // fin wait 1
                          row("0900007F:A00A", server, "05", 2010, 0) +  // orphaned
                          row("0900007F:A00B", server, "05", 0, 0) +     // fin wait 2, time wait
                          row("0900007F:A004", server, "06", 0, 0) +     // time wait
                          row("0900007F:A005", "0100007F:1F91", "01", 2005) +  // another server
                          row(server, "0900007F:A006", "01", 1000);  // the server's end only
  const std::string tcp6 =
      std::string(kHeading) + row("0000000000000000FFFF00000900007F:A007", server6, "01", 2007);
  const sockaddr_in to = loopback("127.0.0.1", 8080);
  struct Case {
    const char* name;
    uint16_t port;
    PeerAnswer::Kind kind;
    uid_t uid;
  };
  const Case cases[] = {
      {"established", 0xA001, PeerAnswer::Kind::named, 2001},
      {"close wait", 0xA002, PeerAnswer::Kind::named, 2002},
      // A client that sent its request and shut its sending side, as nc -N does.
      {"half-closed by the client", 0xA003, PeerAnswer::Kind::named, 2003},
      {"half-closed, unacknowledged", 0xA009, PeerAnswer::Kind::named, 2009},
      {"closed by the client", 0xA00A, PeerAnswer::Kind::not_named, 0},
      {"closed, timed wait of its fin wait", 0xA00B, PeerAnswer::Kind::not_named, 0},
      {"time wait", 0xA004, PeerAnswer::Kind::not_named, 0},
      {"to another server", 0xA005, PeerAnswer::Kind::not_named, 0},
      {"reset: the server's end alone", 0xA006, PeerAnswer::Kind::not_named, 0},
      {"an IPv6 socket", 0xA007, PeerAnswer::Kind::named, 2007},
      {"listed nowhere", 0xA008, PeerAnswer::Kind::not_named, 0},
  };
  struct Tables {
    const char* name;
    std::optional<std::string> tcp6;
    bool v6_answers;
  };
  const Tables tables[] = {{"with tcp6", tcp6, true},
                           {"no tcp6 on this machine", std::string(), false},
                           {"tcp6 unreadable", std::nullopt, false}};
  for (const Tables& t : tables) {
    const ProcRows rows(
        [&](const char* file) {
          return std::string_view(file) == "/proc/net/tcp" ? std::optional(tcp) : t.tcp6;
        },
        to);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      PeerAnswer want{c.kind, c.uid};
      if (c.port == 0xA007 && !t.v6_answers) want = {PeerAnswer::Kind::not_named, 0};
      // Without the IPv6 rows only what the IPv4 rows name is known.
      if (!t.tcp6 && want.kind == PeerAnswer::Kind::not_named) want.kind = PeerAnswer::Kind::failed;
      const PeerAnswer found = rows.find(loopback("127.0.0.9", c.port));
      EXPECT_EQ(found.kind, want.kind);
      EXPECT_EQ(found.uid, want.uid);
    }
  }
  // Rows that cannot be read make no answer.
  for (const std::string& broken :
       {std::string("no heading"), std::string(kHeading) + "   0: x\n",
        std::string(kHeading) + row("0900007F:A001", server, "zz", 1)}) {
    SCOPED_TRACE(broken);
    const ProcRows rows([&](const char*) { return std::optional(broken); }, to);
    EXPECT_EQ(rows.find(loopback("127.0.0.9", 0xA001)).kind, PeerAnswer::Kind::failed);
  }
}

// A connection accepted after a reading is named by it only where the reading listed the
// server's end of that pair as waiting to be accepted: a row of an earlier connection with
// the same pair (closed since, its ports taken again) names no one.
TEST(PeerUid, AReadingNamesALaterConnectionOnlyWhereItWasQueued) {
  const std::string server = "0100007F:1F90";
  const std::string tcp =
      std::string(kHeading) + row(server, "0900007F:A001", "01", 1000, 0) +  // queued
      row("0900007F:A001", server, "01", 2001) + row(server, "0900007F:A002", "08", 1000, 0) +
      row("0900007F:A002", server, "05", 2002) +
      row("0900007F:A00D", server, "01", 2013) +  // printed before its server's end
      row(server, "0900007F:A00D", "01", 1000, 0) +
      row(server, "0900007F:A003", "03", 0, 0) +  // its handshake under way
      row("0900007F:A003", server, "01", 2003) + row("0900007F:A004", server, "01", 2004) +
      row(server, "0900007F:A004", "01", 1000, 77) +  // accepted before the reading
      row("0900007F:A005", server, "01", 2005) +
      row(server, "0900007F:A005", "04", 1000, 0) +  // closed by the server
      row("0900007F:A006", server, "05", 2006, 0) +
      row(server, "0900007F:A006", "08", 1000, 0) +  // queued, its client gone
      row("0900007F:A007", server, "01", 2007) +     // the server's end not listed
      row(server, "0900007F:A00C", "01", 1000, 0);
  const std::string tcp6 =
      std::string(kHeading) +
      row("0000000000000000FFFF00000900007F:A008", "0000000000000000FFFF00000100007F:1F90", "01",
          2008) +
      row("0000000000000000FFFF00000100007F:1F90", "0000000000000000FFFF00000900007F:A009", "01",
          1000, 0);  // not the server's own table
  const std::string tcp_v4_of_v6 = row(server, "0900007F:A008", "01", 1000, 0);
  using Kind = PeerAnswer::Kind;
  struct Case {
    const char* name;
    uint16_t port;
    Kind kind;
    uid_t uid;
  };
  const Case cases[] = {
      {"queued", 0xA001, Kind::named, 2001},
      {"queued, half-closed by the client", 0xA002, Kind::named, 2002},
      // The kernel may still drop it, and its pair go to another connection.
      {"in its handshake", 0xA003, Kind::failed, 0},
      {"accepted before the reading", 0xA004, Kind::failed, 0},
      {"closed by the server", 0xA005, Kind::failed, 0},
      {"queued, its client gone", 0xA006, Kind::not_named, 0},
      {"the server's end not listed", 0xA007, Kind::failed, 0},
      // A reading taken while the tables change may miss a row.
      {"queued, its client's end not listed", 0xA00C, Kind::failed, 0},
      // That client's end may be of an earlier connection of the pair, reset meanwhile.
      {"queued, its client's end listed before", 0xA00D, Kind::failed, 0},
      {"an IPv6 client, queued", 0xA008, Kind::named, 2008},
      {"a server's end in the IPv6 table", 0xA009, Kind::failed, 0},
  };
  const ProcRows rows(
      [&](const char* file) {
        return std::optional(std::string_view(file) == "/proc/net/tcp" ? tcp + tcp_v4_of_v6 : tcp6);
      },
      loopback("127.0.0.1", 8080));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerAnswer found = rows.find_queued(loopback("127.0.0.9", c.port));
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.uid, c.uid);
  }
}

// Each pair is named once from a reading: a second connection of the same pair came after
// the first was accepted, so the reading cannot be of it.
TEST(PeerUid, AReadingNamesEachQueuedPairOnce) {
  const std::string server = "0100007F:1F90";
  const std::string tcp = std::string(kHeading) + row(server, "0900007F:A001", "01", 1000, 0) +
                          row("0900007F:A001", server, "01", 2001);
  int readings = 0;
  PeerOwners owners([](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; },
                    [&](const char* file) {
                      if (std::string_view(file) == "/proc/net/tcp") ++readings;
                      return std::optional(
                          std::string_view(file) == "/proc/net/tcp" ? tcp : std::string(kHeading));
                    });
  const sockaddr_in to = loopback("127.0.0.1", 8080);
  const sockaddr_in client = loopback("127.0.0.9", 0xA001);
  // No reading yet: only a reading can tell.
  EXPECT_EQ(owners.owner_now(client, to).kind, PeerAnswer::Kind::failed);
  const sockaddr_in gone = loopback("127.0.0.9", 0xA002);
  EXPECT_EQ(owners.read_owners(std::span(&gone, 1), to).front().kind, PeerAnswer::Kind::not_named);
  const PeerAnswer first = owners.owner_now(client, to);
  EXPECT_EQ(first.kind, PeerAnswer::Kind::named);
  EXPECT_EQ(first.uid, 2001u);
  EXPECT_EQ(owners.owner_now(client, to).kind, PeerAnswer::Kind::failed);
  // Towards another server the reading says nothing.
  EXPECT_EQ(owners.owner_now(loopback("127.0.0.9", 0xA001), loopback("127.0.0.1", 8081)).kind,
            PeerAnswer::Kind::failed);
  EXPECT_EQ(readings, 1);
}

// A reading of a large table lets its thread do other work between its reads (the acceptor
// takes the queued connections then), and the text comes whole all the same.
TEST(PeerUid, ALargeReadingCallsBackBetweenItsReads) {
  std::string path = ::testing::TempDir() + "peer_uid_tableXXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::string text;
  for (int i = 0; text.size() < 4 * 1024 * 1024; ++i) text += std::to_string(i) + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  int calls = 0;
  std::optional<std::string> read;
  {
    const BetweenReads between([&] {
      ++calls;
      // Not called again from within itself.
      EXPECT_EQ(read_proc_net(path.c_str()), std::optional(text));
    });
    read = read_proc_net(path.c_str());
  }
  EXPECT_EQ(read, std::optional(text));
  EXPECT_GT(calls, 0);
  const int before = calls;
  EXPECT_EQ(read_proc_net(path.c_str()), std::optional(text));
  EXPECT_EQ(calls, before);  // out of its scope
  ::unlink(path.c_str());
}

// A pair taken while a reading was made may be the one it listed as queued: a later
// connection of that pair is not named from the reading, whether the pair was seen by
// owner_now() or taken unnamed (spend()).
TEST(PeerUid, AReadingNamesNoPairTakenWhileItWasMade) {
  const std::string server = "0100007F:1F90";
  const std::string tcp =
      std::string(kHeading) + row(server, "0900007F:A001", "01", 1000, 0) +
      row("0900007F:A001", server, "01", 2001) + row(server, "0900007F:A002", "01", 1000, 0) +
      row("0900007F:A002", server, "01", 2002) + row(server, "0900007F:A003", "01", 1000, 0) +
      row("0900007F:A003", server, "01", 2003);
  PeerOwners owners([](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; },
                    [&](const char* file) {
                      return std::optional(
                          std::string_view(file) == "/proc/net/tcp" ? tcp : std::string(kHeading));
                    });
  const sockaddr_in to = loopback("127.0.0.1", 8080);
  owners.begin_reading();
  ProcRows rows = owners.reading(to);
  // Taken while the tables were read.
  EXPECT_EQ(owners.owner_now(loopback("127.0.0.9", 0xA001), to).kind, PeerAnswer::Kind::failed);
  owners.spend(loopback("127.0.0.9", 0xA002));
  owners.adopt(std::move(rows), {}, to);
  EXPECT_EQ(owners.owner_now(loopback("127.0.0.9", 0xA001), to).kind, PeerAnswer::Kind::failed);
  EXPECT_EQ(owners.owner_now(loopback("127.0.0.9", 0xA002), to).kind, PeerAnswer::Kind::failed);
  // Taken after it: named from it.
  const PeerAnswer later = owners.owner_now(loopback("127.0.0.9", 0xA003), to);
  EXPECT_EQ(later.kind, PeerAnswer::Kind::named);
  EXPECT_EQ(later.uid, 2003u);
}

// Connections accepted together cost one reading of the tables, whatever the rows say of
// each: named, closed, or not listed at all.
TEST(PeerUid, ConnectionsAcceptedTogetherAreNamedFromOneReading) {
  const std::string server = "0100007F:1F90";
  const std::string tcp = std::string(kHeading) + row("0900007F:A001", server, "01", 2001) +
                          row("0900007F:A002", server, "05", 2002, 0);
  int readings = 0;
  PeerOwners owners([](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; },
                    [&](const char* file) {
                      if (std::string_view(file) == "/proc/net/tcp") ++readings;
                      return std::optional(
                          std::string_view(file) == "/proc/net/tcp" ? tcp : std::string(kHeading));
                    });
  std::vector<sockaddr_in> clients;
  for (uint16_t port : {0xA001, 0xA002, 0xA003, 0xA001}) {
    clients.push_back(loopback("127.0.0.9", port));
  }
  const auto found = owners.owners(clients, loopback("127.0.0.1", 8080));
  EXPECT_EQ(found, (std::vector<std::optional<uid_t>>{2001u, std::nullopt, std::nullopt, 2001u}));
  EXPECT_EQ(readings, 1);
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
    EXPECT_EQ(read_proc_for_peer(peer, server.address()).uid, 65534u);
    ::close(client);
  }
}

}  // namespace
}  // namespace quorlen::shell
