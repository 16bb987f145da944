#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/app_error.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/events.h"
#include "platform/shell/launch_gate.h"
#include "platform/shell/permissions.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace quorlen::shell {

class Acceptor;
class Application;

// The part of a file a Range header asks for. A missing, foreign-unit or multi-part header
// asks for the whole file; satisfiable is false for a range that lies outside the file or
// cannot be read.
struct ByteRange {
  bool satisfiable = true;
  bool partial = false;
  std::uintmax_t first = 0;
  std::uintmax_t length = 0;
};
ByteRange parse_byte_range(std::string_view header, std::uintmax_t size);

// The bounds the page's server keeps under any load.
struct ServerLimits {
  static constexpr unsigned kConnections = 256;
  static constexpr unsigned kConnectionsPerAddress = 64;
  // A request header past this answers 431 with the server's own page. Chromium sends at
  // most 180 cookies of 4,096 bytes to one host, about 720 KiB, whatever pages of other
  // ports stored there: the page's requests are read with all of them.
  static constexpr size_t kHeaderBytes = 768 * 1024;
  // Request line, headers and buffers of one connection; above kHeaderBytes, so that a
  // header up to it is read and answered. (Past it the server library answers 431 itself;
  // no browser's cookies come near it.) Untouched memory of a connection costs nothing.
  static constexpr size_t kConnectionMemory = 2 * 1024 * 1024;
  // A whole request header must arrive within this time of the connection (or of the
  // previous answer on it); the same time without any traffic closes a connection too.
  static constexpr std::chrono::seconds kHeaderDeadline{10};
  // A command body past this answers 413 unread.
  static constexpr size_t kBodyBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kHeartbeat{15};
  // At the end of the run, requests already received are answered within this time.
  static constexpr std::chrono::seconds kDrainDeadline{5};
};

// The shell's one transport: an HTTP server on 127.0.0.1 (libmicrohttpd, one epoll
// thread). Every request must name the server by Host; every request but the launch one
// must carry the session cookie; commands, events and assets also need the bridge key,
// which only the page's own first load of the bridge script receives. Refusals are
// decided from the header alone: no body is read before them.
class HttpTransport {
 public:
  // Binds preferred_port when it is not 0 and free, else an ephemeral port; connections
  // wait in its queue until start(). *app must outlive the transport.
  static Result<std::unique_ptr<HttpTransport>> bind(Application& app, int preferred_port = 0);
  ~HttpTransport();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  EventHub& events() { return events_; }

  // Starts answering requests and returns the launch address.
  Result<std::string> start();
  // The address of a new launch, with a token of its own (once started).
  Result<std::string> new_launch();
  // Runs redeemed once the token of the launch address url is redeemed.
  void when_redeemed(std::string_view url, std::function<void()> redeemed);
  // Ends the run gracefully: takes no new connection (those the system already queued are
  // taken first), ends the event streams, answers the requests already received (for at
  // most the application's drain deadline), then ends what is left and the server.
  // Idempotent.
  void stop();

  // One request's state between the server's calls; defined in the source.
  struct Exchange;
  // The server's callbacks (they need the private members).
  struct Callbacks;

 private:
  // What the deadline keeper knows of one connection.
  struct Peer {
    int fd = -1;                                  // the server's socket of the connection
    std::uint32_t address = 0;                    // the client's IPv4 address, as in sin_addr
    std::chrono::steady_clock::time_point since;  // of the connection, or of its last answer
    bool awaiting_header = true;
    bool used = false;  // has carried a request
    bool cut = false;
    // The bytes the connection had received when its last request ended: what came since
    // belongs to the coming request.
    std::uint64_t received_before = 0;
    // The coming request decoded a NUL in its path or query.
    bool holds_nul = false;
    // The decoded path of the coming command when it holds a NUL.
    std::string target_with_nul;
  };

  explicit HttpTransport(Application& app);
  // Closes connections past their header deadline; beats the event streams.
  void keep_deadlines();
  // Waits, within the drain deadline, until no connection has a request on its way; runs
  // the application's draining hook when it first finds one.
  void drain();
  // Whether a connection waits for its next request with nothing of it unread.
  bool idle(const Peer& peer) const;
  // Keeps the bounds for the new connection newcomer (listed already): at the bound of its
  // address, then at the total one, closes the idle connection that has waited longest.
  // False when there is none to close: the new connection must go. Holds peers_mutex_.
  bool make_room(MHD_Connection* newcomer);
  // Whether a connection has a request between its first byte and its answer.
  bool busy(const Peer& peer, std::chrono::steady_clock::time_point now) const;
  // Answers each connection whose coming request's header has grown past kHeaderBytes with
  // the server's own 431 page, and closes it: the server library is about to answer one
  // such connection itself.
  void answer_oversized_headers();
  // Asks the application for the language chosen in it, for the server's own pages.
  void refresh_chosen_locale();
  std::optional<std::string> chosen_locale();

  Application& app_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Hands the user's own connections to the server.
  std::unique_ptr<Acceptor> acceptor_;
  std::string host_ip_, host_name_;
  std::string cookie_name_;
  // "/s/<32 hex>/", made new at each start.
  std::string session_path_;
  std::string invoke_path_;  // the session's "__quorlen__/invoke/"
  std::unique_ptr<LaunchGate> gate_;
  Permissions permissions_;
  AssetScope scope_;
  std::string policy_;
  EventHub events_;
  MHD_Daemon* daemon_ = nullptr;

  // Guards stopping_ and suspended_: a connection is suspended only while not stopping,
  // so stop() can resume every one before the server ends.
  std::mutex suspend_mutex_;
  bool draining_ = false;  // no new event stream
  bool stopping_ = false;
  std::set<std::shared_ptr<Exchange>> suspended_;

  // The language chosen in the application as last asked; the server's thread never asks
  // the application itself, which may wait for its store.
  std::mutex locale_mutex_;
  std::optional<std::string> chosen_locale_;

  std::mutex peers_mutex_;
  std::unordered_map<MHD_Connection*, Peer> peers_;

  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;
  std::thread keeper_;
  bool stopped_ = false;
};

}  // namespace quorlen::shell
