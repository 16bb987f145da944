// The page's server under hostile local clients: idle, slow and flooding connections,
// huge bodies, many event streams and deep JSON, against the real server on loopback.
// Hostile connections come from other loopback addresses than the page's 127.0.0.1, as
// the per-address limit would otherwise refuse the page along with them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "app/embedded_assets.h"
#include "common/percent_encode.h"
#include "common/testing/temp_dir.h"
#include "platform/shell/http_transport.h"
#include "platform/shell/server_pages.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace {

// Blocks of a mebibyte or more that operator new hands out while counting, by any thread:
// what a big event costs, whatever else the process did before.
constexpr std::size_t kLargeBlock = 1 << 20;
std::atomic<bool> counting_large_blocks{false};
std::atomic<std::size_t> large_block_bytes{0};

}  // namespace

// None of them is inlined: the compiler would take malloc() or free() for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (size >= kLargeBlock && counting_large_blocks.load(std::memory_order_relaxed)) {
    large_block_bytes += size;
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace quorlen::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded machine; the faults they catch took 12 s and more.
constexpr auto kAnswerBound = 5s;
constexpr auto kLoopBound = 60s;

bool echo_handler(Application&, const CommandRequest& request, Responder responder) {
  if (request.name != "echo") return false;
  responder.resolve(request.args_json);
  return true;
}

ApplicationContext limits_context() {
  ApplicationContext context;
  context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
  context.assets = web::embedded_assets();
  context.asset_scope = {{"$APPDATA/QuorlenData/temp/previews/*.wav"}, {}};
  context.granted_shell_commands = {"shell:event.emit"};
  return context;
}

// The peak resident size of this process (server and clients), in bytes.
size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Counts the bytes of the large blocks allocated during its lifetime.
class LargeBlocks {
 public:
  LargeBlocks() {
    large_block_bytes = 0;
    counting_large_blocks = true;
  }
  ~LargeBlocks() { counting_large_blocks = false; }
  LargeBlocks(const LargeBlocks&) = delete;
  LargeBlocks& operator=(const LargeBlocks&) = delete;
  std::size_t bytes() const { return large_block_bytes; }
};

// A client socket bound to source and connected to the server: connect() returns once the
// system has queued the connection for the server to accept.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One TCP connection to the server from a chosen loopback address, driven by hand.
class Wire {
 public:
  Wire(int port, const char* source) {
    fd_ = connect_from(source, port);
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& received() const { return received_; }
  // Keeps only the last bytes of what arrives (for answers too big to hold).
  void keep_tail(size_t bytes) { keep_ = bytes; }

  // Sends what the socket takes now; false once the server has closed or reset it.
  bool send_some(std::string_view bytes, size_t& sent) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    return n >= 0 || errno == EAGAIN;
  }

  // Reads what arrived; false once the server has closed the connection.
  bool pump() {
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        if (received_.size() > keep_) received_.erase(0, received_.size() - keep_);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return true;
      closed_ = true;
      return false;
    }
  }

  // True when text arrived by the deadline.
  bool wait_for(std::string_view text, Clock::time_point deadline) {
    while (received_.find(text) == std::string::npos) {
      if (closed_ || Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      pump();
    }
    return true;
  }

  // True when the server closed the connection by the deadline.
  bool closed_by(Clock::time_point deadline) {
    while (!closed_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      pump();
    }
    return closed_;
  }

  // Sends head, then next() until it answers empty, reading all along; stops sending once
  // an answer's header is in or the server ends the connection. Answers the bytes sent.
  size_t push(std::string_view head, const std::function<std::string_view()>& next) {
    size_t sent = 0;
    std::string pending(head);
    const auto deadline = Clock::now() + kLoopBound;
    bool open = true;
    while (open && Clock::now() < deadline && received_.find("\r\n\r\n") == std::string::npos) {
      if (pending.empty()) pending = next();
      pollfd p{fd_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 50);
      if (!pump()) break;
      if (!pending.empty() && (p.revents & POLLOUT)) {
        size_t before = sent;
        open = send_some(pending, sent);
        pending.erase(0, sent - before);
      }
    }
    // The answer may still be on its way when sending failed.
    wait_for("\r\n\r\n", Clock::now() + kAnswerBound);
    return sent;
  }

 private:
  int fd_ = -1;
  std::string received_;
  size_t keep_ = SIZE_MAX;
  bool closed_ = false;
};

class ShellLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerLimits::kHeaderDeadline); }

  // Builds and serves the application (again), with the given header deadline, and the
  // kernel's look-up of a connection's owner when one is given.
  // The files of /proc/net are read through proc when one is given.
  void start(std::chrono::milliseconds header_deadline, KernelPeerLookup kernel = {},
             ProcNetReader proc = {}) {
    app_.reset();
    auto key = make_bridge_key();
    ASSERT_TRUE(key);
    key_ = *key;
    Builder builder(key_);
    builder.invoke_handler(&echo_handler).header_deadline(header_deadline);
    if (kernel) builder.kernel_peer_lookup(std::move(kernel));
    if (proc) builder.proc_net_reader(std::move(proc));
    auto built = builder.build(limits_context());
    ASSERT_TRUE(built);
    app_ = std::move(*built);
    auto url = app_->serve();
    ASSERT_TRUE(url);
    port_ = app_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(kAnswerBound);
    client_->set_read_timeout(kAnswerBound);
    auto launched = client_->Get(url->substr(url->find("/?launch=")));
    ASSERT_TRUE(launched);
    ASSERT_EQ(launched->status, 303);
    std::string set_cookie = launched->get_header_value("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    base_ = launched->get_header_value("Location");
  }

  // A path of the session: "/x" is "SESSION" + "x".
  std::string at(std::string_view path) const { return base_ + std::string(path.substr(1)); }

  void TearDown() override { app_.reset(); }

  // A fresh page connection, so that no kept-alive one hides a refused connect; bound is
  // each of its time-outs.
  httplib::Result invoke(const std::string& command, const std::string& body,
                         std::chrono::seconds bound = kAnswerBound) {
    httplib::Client page("127.0.0.1", port_);
    page.set_connection_timeout(bound);
    page.set_read_timeout(bound);
    page.set_write_timeout(bound);
    return page.Post(at("/__quorlen__/invoke/") + quorlen::percent_encode(command),
                     {{"Cookie", cookie_}, {"Quorlen-Key", key_}}, body, "application/json");
  }

  std::string request_head(std::string_view method, std::string_view target,
                           std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ +
           "\r\n" + std::string(extra);
  }

  std::string events_head() const {
    return request_head("GET", at("/__quorlen__/events?key=") + quorlen::percent_encode(key_),
                        "Cookie: " + cookie_ + "\r\n\r\n");
  }

  testing::ScopedDataHome home_;
  std::string key_, cookie_, host_, base_;
  int port_ = 0;
  std::unique_ptr<Application> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ShellLimitsTest, IdleAndSlowConnectionsDoNotHoldThePageBack) {
  // 300 idle connections from one address: the server keeps 64 of them and closes the rest.
  std::vector<std::unique_ptr<Wire>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Wire>(port_, "127.0.0.2"));
  // 80 connections from another address sending their header a byte at a time.
  std::vector<std::unique_ptr<Wire>> slow;
  for (int i = 0; i < 80; ++i) slow.push_back(std::make_unique<Wire>(port_, "127.0.0.3"));
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = request_head("GET", at("/"));
    for (size_t at = 0; at < head.size() && !done; ++at) {
      for (auto& wire : slow) {
        size_t sent = 0;
        if (wire->connected()) wire->send_some(head.substr(at, 1), sent);
      }
      std::this_thread::sleep_for(300ms);  // the pace of the slow client, not a wait
    }
  });

  auto res = invoke("echo", R"({"a":1})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"a":1})");

  // The ones past the limit were closed at once; the kept ones wait for their deadline.
  size_t closed = 0;
  for (auto until = Clock::now() + kAnswerBound;
       closed < 300u - ServerLimits::kConnectionsPerAddress && Clock::now() < until;) {
    closed = 0;
    for (auto& wire : idle) {
      if (!wire->connected() || !wire->pump()) ++closed;
    }
    std::this_thread::sleep_for(20ms);  // polling the sockets, not waiting for a thread
  }
  EXPECT_GE(closed, 300u - ServerLimits::kConnectionsPerAddress);
  EXPECT_LT(closed, 300u);
  done = true;
  dribble.join();
}

TEST_F(ShellLimitsTest, TheProgramsHeaderDeadlineIsTenSeconds) {
  EXPECT_EQ(ServerLimits::kHeaderDeadline, 10s);
  EXPECT_EQ(app_->header_deadline(), 10s);
}

// The fixture's builder, like the program's, leaves the drain deadline as it is.
TEST_F(ShellLimitsTest, TheProgramsDrainDeadlineIsFiveSeconds) {
  EXPECT_EQ(app_->drain_deadline(), 5s);
}

TEST_F(ShellLimitsTest, AHeaderThatNeverEndsIsCutAtItsDeadline) {
  start(400ms);
  ASSERT_TRUE(app_);
  Wire wire(port_, "127.0.0.2");
  ASSERT_TRUE(wire.connected());
  // A byte every 100 ms, so the connection is never idle for the server's one-second idle
  // timeout; the header never ends, whatever the pace.
  const std::string head = request_head("GET", at("/"), std::string(2000, 'x'));
  bool cut = false;
  for (size_t at = 0; at < head.size() && !cut; ++at) {
    size_t sent = 0;
    wire.send_some(head.substr(at, 1), sent);
    cut = wire.closed_by(Clock::now() + 100ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(wire.received(), "");
}

TEST_F(ShellLimitsTest, AHeaderFloodAnswers431InBoundedMemory) {
  std::vector<std::thread> floods;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&, i] {
      Wire wire(port_, "127.0.0.1");
      if (!wire.connected()) return;
      const std::string line = "X-Flood: 0123456789\r\n";
      std::string block;
      for (int k = 0; k < 1000; ++k) block += line;
      int blocks = 1000;  // 1,000,000 header lines
      std::string_view current;
      wire.push(request_head("GET", at("/")), [&]() -> std::string_view {
        if (blocks-- <= 0) return {};
        return block;
      });
      answers[i] = wire.received();
    });
  }
  for (auto& t : floods) t.join();
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 80);
  }
  EXPECT_LT(peak_resident_bytes(), 100u * 1024 * 1024);
  auto res = invoke("echo", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ShellLimitsTest, AHugeBodyIsRefusedUnread) {
  constexpr size_t kHuge = 500u * 1024 * 1024;
  const std::string block(64 * 1024, ' ');
  struct Case {
    const char* name;
    size_t bytes;
    bool cookie, key;
    const char* status;
  };
  const Case cases[] = {{"with cookie and key", kHuge, true, true, "HTTP/1.1 413"},
                        {"one byte past 16 MiB", 16u * 1024 * 1024 + 1, true, true, "HTTP/1.1 413"},
                        {"without the key", kHuge, true, false, "HTTP/1.1 403"},
                        {"without the cookie", kHuge, false, true, "HTTP/1.1 403"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(port_, "127.0.0.1");
    ASSERT_TRUE(wire.connected());
    std::string extra =
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.bytes) + "\r\n";
    if (c.cookie) extra += "Cookie: " + cookie_ + "\r\n";
    if (c.key) extra += "Quorlen-Key: " + key_ + "\r\n";
    size_t left = c.bytes;
    size_t sent = wire.push(request_head("POST", at("/__quorlen__/invoke/echo"), extra + "\r\n"),
                            [&]() -> std::string_view {
                              if (left == 0) return {};
                              size_t step = std::min(left, block.size());
                              left -= step;
                              return std::string_view(block).substr(0, step);
                            });
    EXPECT_TRUE(wire.received().starts_with(c.status)) << wire.received().substr(0, 80);
    // Only what the socket buffers took went out: the server read none of it.
    EXPECT_LT(sent, 64u * 1024 * 1024);
  }
  EXPECT_LT(peak_resident_bytes(), 100u * 1024 * 1024);
}

TEST_F(ShellLimitsTest, ABodyUpToTheLimitIsRead) {
  const std::string body = "{\"text\":\"" + std::string(16u * 1024 * 1024 - 11, 'x') + "\"}";
  ASSERT_EQ(body.size(), 16u * 1024 * 1024);
  // Moving 16 MiB each way is slow on a loaded machine; only the answer counts here.
  auto res = invoke("echo", body, std::chrono::seconds(120));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, body);
}

TEST_F(ShellLimitsTest, AtTheBoundOfAnAddressTheLongestIdleConnectionGoes) {
  std::vector<std::unique_ptr<Wire>> kept;
  for (unsigned i = 0; i < ServerLimits::kConnectionsPerAddress; ++i) {
    kept.push_back(std::make_unique<Wire>(port_, "127.0.0.4"));
    ASSERT_TRUE(kept.back()->connected());
  }
  const std::string head =
      request_head("GET", at("/brand/icon.png"), "Cookie: " + cookie_ + "\r\n\r\n");
  // The server takes connections in the order they came: once a later one is answered, it
  // holds all of them.
  Wire later(port_, "127.0.0.5");
  later.push(head, [] { return std::string_view(); });
  ASSERT_TRUE(later.received().starts_with("HTTP/1.1 200"));
  Wire past(port_, "127.0.0.4");
  ASSERT_TRUE(past.connected());
  past.push(head, [] { return std::string_view(); });
  EXPECT_TRUE(past.received().starts_with("HTTP/1.1 200")) << past.received();
  // The first one had waited longest without a request: it went, unanswered.
  EXPECT_TRUE(kept.front()->closed_by(Clock::now() + kAnswerBound));
  EXPECT_EQ(kept.front()->received(), "");
  for (std::size_t i = 1; i < kept.size(); ++i) {
    kept[i]->push(head, [] { return std::string_view(); });
    EXPECT_TRUE(kept[i]->received().starts_with("HTTP/1.1 200")) << i;
  }
}

// Another local program holding idle connections from several addresses, up to the total
// bound, keeps no call of the page from its answer.
TEST_F(ShellLimitsTest, IdleConnectionsAtTheTotalBoundLeaveRoomForThePage) {
  std::vector<std::unique_ptr<Wire>> idle;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (unsigned i = 0; i < ServerLimits::kConnectionsPerAddress; ++i) {
      idle.push_back(std::make_unique<Wire>(port_, address));
      ASSERT_TRUE(idle.back()->connected());
    }
  }
  ASSERT_EQ(idle.size(), ServerLimits::kConnections);
  for (int call = 0; call < 9; ++call) {
    SCOPED_TRACE(call);
    auto res = invoke("echo", R"({"a":1})");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Each call took the place of the idle connection that had waited longest; the later
  // ones are kept.
  EXPECT_TRUE(idle.front()->closed_by(Clock::now() + kAnswerBound));
  EXPECT_EQ(idle.front()->received(), "");
  EXPECT_FALSE(idle.back()->closed_by(Clock::now()));
}

// A connection of another user is refused before it is read, so no one else can take the
// page's room. A socket belongs to the file-system user of the thread that made it; giving
// it another one needs root.
TEST_F(ShellLimitsTest, AConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  const std::string head =
      request_head("GET", at("/brand/icon.png"), "Cookie: " + cookie_ + "\r\n\r\n");
  ::setfsuid(65534);
  auto stranger = std::make_unique<Wire>(port_, "127.0.0.6");
  ::setfsuid(0);
  ASSERT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  ASSERT_TRUE(stranger->connected());
  stranger->push(head, [] { return std::string_view(); });
  EXPECT_EQ(stranger->received(), "");
  EXPECT_TRUE(stranger->closed_by(Clock::now() + kAnswerBound));
  // The same request of this user, from the same address, is answered.
  Wire own(port_, "127.0.0.6");
  own.push(head, [] { return std::string_view(); });
  EXPECT_TRUE(own.received().starts_with("HTTP/1.1 200"));
}

// The client's end of a connection from an IPv6 socket to 127.0.0.1 (as ::ffff:127.0.0.1)
// is listed among the IPv6 sockets: it is asked of the kernel all the same.
TEST_F(ShellLimitsTest, AConnectionOfAnotherUserFromAnIpv6SocketIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  const std::string head =
      request_head("GET", at("/brand/icon.png"), "Cookie: " + cookie_ + "\r\n\r\n");
  auto connect_v6 = [&](uid_t owner) {
    ::setfsuid(owner);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The server may reset another user's connection before the head is sent.
    const ssize_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    if (owner == 0) {
      EXPECT_EQ(sent, static_cast<ssize_t>(head.size()));
    }
    return fd;
  };
  // Everything the server sends on fd until it closes it (or the bound passes).
  auto answer_of = [](int fd) {
    std::string received;
    const auto until = Clock::now() + kAnswerBound;
    char buffer[4096];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (received.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    return received;
  };
  ASSERT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  EXPECT_EQ(answer_of(connect_v6(65534)), "");
  EXPECT_TRUE(answer_of(connect_v6(0)).starts_with("HTTP/1.1 200"));
}

// A connection that the kernel lists nowhere is refused before it is read, like one of
// another user.
TEST_F(ShellLimitsTest, AConnectionTheKernelDoesNotNameIsRefused) {
  const std::uint32_t unlisted = inet_addr("127.0.0.7");
  start(ServerLimits::kHeaderDeadline,
        [unlisted](int family, const sockaddr_in& client, const sockaddr_in& server) {
          if (client.sin_addr.s_addr == unlisted) return PeerAnswer{PeerAnswer::Kind::not_named, 0};
          return ask_kernel_for_peer(family, client, server);
        });
  ASSERT_TRUE(app_);
  const std::string head =
      request_head("GET", at("/brand/icon.png"), "Cookie: " + cookie_ + "\r\n\r\n");
  Wire stranger(port_, "127.0.0.7");
  ASSERT_TRUE(stranger.connected());
  stranger.push(head, [] { return std::string_view(); });
  EXPECT_EQ(stranger.received(), "");
  EXPECT_TRUE(stranger.closed_by(Clock::now() + kAnswerBound));
  Wire own(port_, "127.0.0.8");
  own.push(head, [] { return std::string_view(); });
  EXPECT_TRUE(own.received().starts_with("HTTP/1.1 200"));
}

// While another user's connections are refused, a reload that lands on the no-session page
// is told so rather than sent to clear its cookies, and so is a page whose load guard
// gives up; the refusal is said on standard error.
TEST_F(ShellLimitsTest, WhileAnotherUsersConnectionsAreRefusedThePagesSaySo) {
  ::testing::internal::CaptureStderr();
  const std::uint32_t stranger = inet_addr("127.0.0.9");
  start(ServerLimits::kHeaderDeadline,
        [stranger](int family, const sockaddr_in& client, const sockaddr_in& server) {
          PeerAnswer answer = ask_kernel_for_peer(family, client, server);
          if (answer.kind == PeerAnswer::Kind::named && client.sin_addr.s_addr == stranger) {
            answer.uid = 65534;
          }
          return answer;
        });
  ASSERT_TRUE(app_);
  auto page = [&](std::string_view extra) {
    Wire wire(port_, "127.0.0.1");
    wire.push(request_head("GET", at("/"), extra), [] { return std::string_view(); });
    wire.wait_for("</html>", Clock::now() + kAnswerBound);
    return wire.received();
  };
  const std::string reload =
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
      "document\r\n\r\n";
  const std::string own = "Cookie: " + cookie_ + "\r\n\r\n";
  const std::string flood_words = "Another user of this computer is opening many connections";
  const std::string before = page(reload);
  EXPECT_TRUE(before.starts_with("HTTP/1.1 403")) << before.substr(0, 80);
  EXPECT_NE(before.find("Clearing this browser"), std::string::npos);
  EXPECT_EQ(before.find(flood_words), std::string::npos);
  EXPECT_EQ(page(own).find(page_load_guard("en", true)), std::string::npos);

  Wire refused(port_, "127.0.0.9");
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_by(Clock::now() + kAnswerBound));
  const std::string during = page(reload);
  EXPECT_TRUE(during.starts_with("HTTP/1.1 403")) << during.substr(0, 80);
  EXPECT_NE(during.find(flood_words), std::string::npos);
  EXPECT_EQ(during.find("Clearing this browser"), std::string::npos);
  const std::string loaded = page(own);
  EXPECT_TRUE(loaded.starts_with("HTTP/1.1 200")) << loaded.substr(0, 80);
  EXPECT_NE(loaded.find(page_load_guard("en", true)), std::string::npos);
  EXPECT_NE(loaded.find(page_load_guard_hash("en", true)), std::string::npos);
  app_.reset();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Quorlen refused a connection to its page from another user of this computer "
                "(uid 65534).\n"),
            std::string::npos);
}

// Where netlink sockets are refused, the rows of /proc/net name the user: the page is
// answered, and the start said so once, before its address.
TEST_F(ShellLimitsTest, AKernelThatRefusesTheLookUpLeavesThePageAnsweredAndSaysSo) {
  std::atomic<int> asked{0};
  ::testing::internal::CaptureStderr();
  start(ServerLimits::kHeaderDeadline, [&asked](int, const sockaddr_in&, const sockaddr_in&) {
    ++asked;
    return PeerAnswer{PeerAnswer::Kind::failed, 0};
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app_);
  EXPECT_NE(said.find("read from /proc/net/tcp instead"), std::string::npos) << said;
  const int asked_at_start = asked;
  for (int i = 0; i < 3; ++i) {
    auto res = invoke("echo", R"({"a":1})");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // The kernel that could not name the start's own connection is not asked again.
  EXPECT_EQ(asked, asked_at_start);
}

// The rows of a /proc/net table with every socket of source (as the table prints an
// address, "0900007F" for 127.0.0.9) given to the user 65534: what another user's would be.
std::string as_another_users(const std::string& table, std::string_view source) {
  std::istringstream rows(table);
  std::string out, line;
  bool heading = true;
  while (std::getline(rows, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(field);
    const bool stranger = fields.size() > 7 && (fields[1].starts_with(source) ||
                                                fields[1].find(std::string(source) + ":") == 24);
    if (heading || !stranger) {
      out += line + "\n";
    } else {
      fields[7] = "65534";
      for (const std::string& field : fields) out += field + " ";
      out += "\n";
    }
    heading = false;
  }
  return out;
}

// Where the kernel's look-up is refused, a flood of another user's connections (held open,
// closed at once, or reset) queued while the server was busy is refused from one reading
// of /proc/net for all of them, and the user's own connection queued behind it is answered.
// The reader holds the server at the flood's first connection until the rest are queued.
TEST_F(ShellLimitsTest, AFloodOfAnotherUsersConnectionsIsNamedFromOneReadingOfProc) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool waiting = false;
    int readings = 0;  // of /proc/net/tcp, once the flood began
    void release() {
      std::lock_guard lock(mutex);
      holding = false;
      changed.notify_all();
    }
  } gate;
  start(
      ServerLimits::kHeaderDeadline,
      [](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; },
      [&gate](const char* file) -> std::optional<std::string> {
        {
          std::unique_lock lock(gate.mutex);
          if (gate.holding && !gate.waiting) {
            gate.waiting = true;
            gate.changed.notify_all();
            gate.changed.wait(lock, [&] { return !gate.holding; });
          }
          if (gate.waiting && std::string_view(file) == "/proc/net/tcp") ++gate.readings;
        }
        std::optional<std::string> table = read_proc_net(file);
        if (table) *table = as_another_users(*table, "0900007F");
        return table;
      });
  ASSERT_TRUE(app_);
  // The server must never stay held, whatever fails below.
  struct Release {
    Gate& gate;
    ~Release() { gate.release(); }
  } release{gate};
  {
    std::lock_guard lock(gate.mutex);
    gate.holding = true;
  }
  std::vector<int> flood;
  flood.push_back(connect_from("127.0.0.9", port_));
  ASSERT_GE(flood.back(), 0);
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, kAnswerBound, [&] { return gate.waiting; }));
  }
  constexpr int kFlood = 600;
  std::vector<int> held;
  for (int i = 1; i < kFlood; ++i) {
    const int fd = connect_from("127.0.0.9", port_);
    ASSERT_GE(fd, 0) << i;
    if (i % 3 == 0) {
      held.push_back(fd);
    } else {
      // Closed right after the connect; every other one reset.
      if (i % 3 == 2) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fd);
    }
  }
  held.push_back(flood.front());
  Wire own(port_, "127.0.0.1");
  ASSERT_TRUE(own.connected());
  gate.release();

  own.push(request_head("GET", at("/brand/icon.png"), "Cookie: " + cookie_ + "\r\n\r\n"),
           [] { return std::string_view(); });
  EXPECT_TRUE(own.received().starts_with("HTTP/1.1 200")) << own.received().substr(0, 80);
  // Every connection of the flood held open is closed unanswered.
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kAnswerBound / 1ms)), 1);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  // The reading made for the flood's first connection, after the rest were queued, names
  // them too, the user's among them (those reset before they were taken need none): a
  // connection whose handshake ended late may cost one more.
  std::lock_guard lock(gate.mutex);
  EXPECT_GE(gate.readings, 1);
  EXPECT_LE(gate.readings, 2);
}

// Pages of other ports can store cookies for 127.0.0.1 that the browser sends with every
// request of the page: Chromium's 180 of 4,096 bytes are read; past the server's bound, its
// own page says why and what to do.
TEST_F(ShellLimitsTest, ACookieHeaderAsLargeAsTheBrowsersIsRead) {
  auto cookies_of = [&](int count) {
    std::string header = "Cookie: ";
    for (int i = 0; i < count; ++i) {
      header += "c" + std::to_string(i) + "=" + std::string(4000, 'v') + "; ";
    }
    return header + cookie_ + "\r\n";
  };
  struct Case {
    const char* name;
    int cookies;
    const char* status;
  };
  const Case cases[] = {{"30 cookies of 4,000 bytes", 30, "HTTP/1.1 200"},
                        {"180 cookies of 4,000 bytes", 180, "HTTP/1.1 200"},
                        {"past the bound", 200, "HTTP/1.1 431"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(port_, "127.0.0.1");
    ASSERT_TRUE(wire.connected());
    const std::string head =
        request_head("POST", at("/__quorlen__/invoke/echo"),
                     cookies_of(c.cookies) + "Quorlen-Key: " + key_ +
                         "\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
    wire.push(head, [] { return std::string_view(); });
    wire.closed_by(Clock::now() + kAnswerBound);
    EXPECT_TRUE(wire.received().starts_with(c.status)) << wire.received().substr(0, 200);
    if (std::string_view(c.status) == "HTTP/1.1 200") {
      EXPECT_TRUE(wire.received().ends_with("{\"a\":1}"));
    } else {
      EXPECT_NE(wire.received().find("Too many cookies for 127.0.0.1"), std::string::npos);
      EXPECT_NE(wire.received().find("Clear this browser's cookies for the site 127.0.0.1"),
                std::string::npos);
      EXPECT_EQ(wire.received().find("Your HTTP header was too big"), std::string::npos);
    }
  }
}

// Past the memory the server library has for a connection, it would answer by itself, in
// its own words and with its status line twice; the server's own page goes out instead.
TEST_F(ShellLimitsTest, AHeaderPastTheLibrarysMemoryGetsOneAnswerInTheServersWords) {
  std::string lines;
  for (int i = 0; i < 750; ++i)
    lines += "X-Line-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string header;
  };
  const Case cases[] = {
      {"one cookie line of 1.5 MB", at("/"),
       "Cookie: " + std::string(1500 * 1000, 'c') + "; " + cookie_ + "\r\n"},
      {"3 MB of lines", at("/"), lines + "Cookie: " + cookie_ + "\r\n"},
      // The library answers a request line past its memory with a 414 of its own.
      {"a request line of 3 MB", at("/") + std::string(3000 * 1000, 'p'),
       "Cookie: " + cookie_ + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(port_, "127.0.0.1");
    ASSERT_TRUE(wire.connected());
    wire.push(request_head("GET", c.target, c.header + "\r\n"), [] { return std::string_view(); });
    wire.closed_by(Clock::now() + kAnswerBound);
    const std::string& answer = wire.received();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
    // One answer, whole: its length is what its header says, and nothing follows.
    const std::string head = answer.substr(0, head_end);
    const size_t length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << head;
    EXPECT_EQ(std::stoul(head.substr(length_at + 16)), answer.size() - head_end - 4) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_NE(answer.find("Too many cookies for 127.0.0.1"), std::string::npos) << answer;
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  }
  auto res = invoke("echo", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ShellLimitsTest, ManyEventStreamsHoldNoThreadAndSixteenStayOpen) {
  std::vector<std::unique_ptr<Wire>> streams;
  for (int i = 0; i < 100; ++i) {
    auto wire = std::make_unique<Wire>(port_, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    ASSERT_TRUE(wire->connected());
    size_t sent = 0;
    wire->send_some(events_head(), sent);
    ASSERT_TRUE(wire->wait_for("\r\n\r\n", Clock::now() + kAnswerBound)) << i;
    EXPECT_TRUE(wire->received().starts_with("HTTP/1.1 200")) << wire->received();
    streams.push_back(std::move(wire));
  }
  auto res = invoke("echo", R"({"b":2})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  const std::string event = "event: tick\ndata: {\"n\":7}\n\n";
  auto emitted = invoke("shell:event.emit", R"({"event":"tick","payload":{"n":7}})");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->status, 200);
  size_t reached = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    bool newest = i >= streams.size() - EventHub::kMaxStreams;
    if (newest) {
      if (streams[i]->wait_for(event, Clock::now() + kAnswerBound)) ++reached;
    } else {
      // The older ones were ended: their chunked answer is complete.
      EXPECT_TRUE(streams[i]->wait_for("\r\n0\r\n\r\n", Clock::now() + kAnswerBound)) << i;
      EXPECT_EQ(streams[i]->received().find(event), std::string::npos) << i;
    }
  }
  EXPECT_EQ(reached, EventHub::kMaxStreams);
}

TEST_F(ShellLimitsTest, ABigEventIsSharedByItsStreams) {
  std::vector<std::unique_ptr<Wire>> streams;
  for (size_t i = 0; i < EventHub::kMaxStreams; ++i) {
    auto wire = std::make_unique<Wire>(port_, "127.0.0.2");
    size_t sent = 0;
    wire->send_some(events_head(), sent);
    ASSERT_TRUE(wire->wait_for("\r\n\r\n", Clock::now() + kAnswerBound));
    streams.push_back(std::move(wire));
  }
  // 20 MB of payload to 16 streams that do not read yet.
  const std::string payload = "\"" + std::string(20'000'000, 'x') + "\"";
  const LargeBlocks cost;
  app_->emit("big", payload);
  for (auto& wire : streams) {
    wire->keep_tail(64);
    EXPECT_TRUE(wire->wait_for("xx\"\n\n", Clock::now() + kLoopBound));
  }
  // Everything the event took on its way to every stream (its formatted text at least): a
  // copy per stream is 320 MB.
  EXPECT_GE(cost.bytes(), payload.size());
  EXPECT_LT(cost.bytes(), 150u * 1024 * 1024);
}

TEST_F(ShellLimitsTest, DeepJsonIsRefusedWithTheArgumentText) {
  std::string deep =
      R"({"event":"x","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"shell:event.emit", deep, 422,
       R"("invalid args for command `shell:event.emit`: the arguments are nested more than 512 levels deep")"},
      {"echo", deep, 422,
       R"("invalid args for command `echo`: the arguments are nested more than 512 levels deep")"},
      // The arguments object and 511 arrays are 512 levels; one array more is too deep.
      {"shell:event.emit",
       R"({"event":"x","payload":)" + std::string(511, '[') + std::string(511, ']') + "}", 200,
       "null"},
      {"shell:event.emit",
       R"({"event":"x","payload":)" + std::string(512, '[') + std::string(512, ']') + "}", 422,
       R"("invalid args for command `shell:event.emit`: the arguments are nested more than 512 levels deep")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.body.size()));
    auto res = invoke(c.command, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
}

}  // namespace
}  // namespace quorlen::shell
