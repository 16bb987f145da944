#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// A client's end names its owner while a process holds it (it has an inode) in a state
// its client can be in before the server has answered: established, or half-closed by the
// client (fin wait) or the server (close wait). A closed or orphaned end, and a TIME_WAIT
// row, names no one: the kernel lists those with the uid 0.

// One exact-socket request to the kernel through the socket diagnostics netlink interface,
// for the client's end of the TCP connection from client to server, as a socket of family
// (AF_INET, or AF_INET6 with the IPv4-mapped pair). The call never waits for the kernel:
// an answer not queued within the send counts as failed. The netlink socket is opened once
// and kept, so that a look-up at the process's descriptor limit needs none of its own.
PeerAnswer ask_kernel_for_peer(int family, const sockaddr_in& client, const sockaddr_in& server);

// Reads one file of /proc/net whole: its text; empty when the file does not exist (a
// machine without IPv6 has no tcp6); none when it cannot be read. /proc/net/tcp and tcp6
// are opened once and kept, and read again from their start each time.
using ProcNetReader = std::function<std::optional<std::string>(const char* file)>;
std::optional<std::string> read_proc_net(const char* file);

// While one is in scope, read_proc_net() on its thread calls it between reads of a table,
// every few hundred rows (so that a thread reading a large table still does other work).
class BetweenReads {
 public:
  explicit BetweenReads(std::function<void()> call);
  ~BetweenReads();
  BetweenReads(const BetweenReads&) = delete;
  BetweenReads& operator=(const BetweenReads&) = delete;
  void run();

 private:
  std::function<void()> call_;
  BetweenReads* outer_;
};

// Opens the descriptors the two look-ups keep, while descriptors are to be had.
void keep_look_ups_open();

// The open client ends of the connections to one server, as the rows of /proc/net/tcp and
// /proc/net/tcp6 (the IPv4-mapped pair) listed them at one reading. A connection accepted
// before the reading and still open is listed; one that is not was closed or reset.
class ProcRows {
 public:
  // Reads both files once through read.
  ProcRows(const ProcNetReader& read, const sockaddr_in& server);

  // The owner of the client's end of its connection to the server, accepted before the
  // reading; failed when the tables could not be read.
  PeerAnswer find(const sockaddr_in& client) const;
  // The same for a connection accepted after the reading. The reading names it only where
  // it listed the server's end of that pair as waiting in the queue: then it was this
  // connection (or one queued ahead of it with the same pair, which a new connection can
  // only take over once the earlier one is closed); not_named where it listed that
  // connection's client end closed. The client's row must come after the server's: one
  // printed before it may be of an earlier connection of the pair that was reset in
  // between. Otherwise failed: a new reading must tell.
  PeerAnswer find_queued(const sockaddr_in& client) const;

 private:
  // A row's owner, and where it came in the reading: rows come in the order the kernel
  // printed them, one after another (tcp6 after tcp).
  struct Row {
    uid_t uid;
    size_t at;
  };
  // The client's address and port as the table prints them, to its row, for each row of
  // the table held open towards the server.
  std::unordered_map<std::string, Row> v4_, v6_;
  // The same of the rows towards the server that are closed (both tables).
  std::unordered_set<std::string> closed_;
  // The same of each connection whose server's end waited to be accepted (as IPv4), to
  // where that row came.
  std::unordered_map<std::string, size_t> queued_;
  bool v4_read_ = false;
  bool v6_read_ = false;
};

// The answer of one reading of /proc/net for that one connection.
PeerAnswer read_proc_for_peer(const sockaddr_in& client, const sockaddr_in& server);

// The kernel's look-up as PeerOwners asks it; tests put another in its place.
using KernelPeerLookup =
    std::function<PeerAnswer(int family, const sockaddr_in& client, const sockaddr_in& server)>;

// Names the user that owns the client's end of an open TCP connection to this machine's
// server. The kernel's exact look-up comes first (as IPv4, then as IPv6); one that fails is
// asked again once, then the rows of /proc/net answer for that connection. Where check()
// found the kernel's look-up unavailable, /proc/net answers alone. The files of /proc/net
// are read through proc (tests read fixtures instead).
class PeerOwners {
 public:
  explicit PeerOwners(KernelPeerLookup kernel = ask_kernel_for_peer,
                      ProcNetReader proc = read_proc_net);

  // Looks up the owner of a connection of its own on 127.0.0.1. None when the kernel's
  // look-up names it; otherwise what the start says on standard error: that /proc/net is
  // read instead, or that no look-up names a connection's owner, so every one is refused.
  std::optional<std::string> check();

  // The owners of the client ends of connections to server that were accepted together, in
  // their order; none where one cannot be named. Where /proc/net answers, it is read once
  // for all of them, after all were accepted, so each costs a look-up in the rows read,
  // whether they name it or not.
  std::vector<std::optional<uid_t>> owners(std::span<const sockaddr_in> clients,
                                           const sockaddr_in& server);
  // The owner of the client's end of the connection; none when it cannot be named.
  std::optional<uid_t> owner(const sockaddr_in& client, const sockaddr_in& server);

  // The owner of a connection accepted just now, as far as it is known without reading the
  // tables: the kernel's answer, else the last reading's where it lists the connection as
  // queued (each pair once). Failed when only a new reading can tell.
  PeerAnswer owner_now(const sockaddr_in& client, const sockaddr_in& server);
  // A connection of client's pair was accepted and closed unnamed: the last reading names
  // that pair no more.
  void spend(const sockaddr_in& client);
  // Whether the kernel's look-up answers (its "not named" is exact; a reading's may have
  // missed a row).
  bool kernel_usable() const { return kernel_usable_; }
  // Reads the tables once for connections accepted before the call, in their order, and
  // keeps the reading for owner_now.
  std::vector<PeerAnswer> read_owners(std::span<const sockaddr_in> clients,
                                      const sockaddr_in& server);

  // The same in three steps, so that connections are taken while the tables are read:
  // begin_reading(), then reading(), then adopt() with the connections accepted before
  // begin_reading(). The pairs owner_now() or spend() saw since begin_reading() are not
  // named by the reading's queue.
  void begin_reading();
  ProcRows reading(const sockaddr_in& server) const { return ProcRows(proc_, server); }
  std::vector<PeerAnswer> adopt(ProcRows rows, std::span<const sockaddr_in> clients,
                                const sockaddr_in& server);

 private:
  // The kernel's answer, IPv4 then IPv6, asked again once when it failed.
  PeerAnswer ask_kernel(const sockaddr_in& client, const sockaddr_in& server) const;

  KernelPeerLookup kernel_;
  ProcNetReader proc_;
  bool kernel_usable_ = true;
  // The last reading, towards last_server_, and the pairs of the connections accepted
  // since it was made.
  std::optional<ProcRows> last_;
  sockaddr_in last_server_{};
  std::unordered_set<std::uint64_t> spent_;
  // The pairs of the connections accepted since begin_reading().
  std::unordered_set<std::uint64_t> spent_since_;
};

// The owner of the client's end of that connection, as a PeerOwners of the kernel's
// look-up names it; none when it cannot be named.
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& client, const sockaddr_in& server);

}  // namespace quorlen::shell
