// Whether the page answers the user while another user floods its port, at the open-files
// limit of a desktop session.
//
// Another user (a child process started first, as uid 65534) opens 10,000 connections to
// the page's port at once, closes them, and again, for 12 s. Meanwhile the page makes a
// call, a reload and an event stream in turn every 50 ms, each on a fresh connection, and
// takes the time until its answer's header is in. Runs: the soft limit at 1024 (the start
// raises it to the hard one), then soft and hard at 1024; each with the kernel's look-up,
// with /proc/net where the kernel's is refused, and with 50,000 rows more in
// /proc/net/tcp. Per run: the flood's connects, the page's requests answered of those
// made, the median and the slowest of each kind in milliseconds, the readings of the
// tables and the slowest of them (both tables, before the padding) in milliseconds. With
// the argument "proc", the /proc/net runs at the raised limit alone. Needs root (to be
// another user).
#include <arpa/inet.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/embedded_assets.h"
#include "bench_util.h"
#include "common/percent_encode.h"
#include "platform/shell/peer_uid.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quorlen::shell;

constexpr int kBurst = 10000;
constexpr auto kFloodTime = 12s;
constexpr auto kPace = 50ms;
constexpr uid_t kStranger = 65534;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stranger_flood: %s failed\n", what);
  std::exit(1);
}

bool echo(Application&, const CommandRequest& request, Responder responder) {
  if (request.name != "echo") return false;
  responder.resolve(request.args_json);
  return true;
}

// The other user's process, started before anything else (the limits of the runs are
// not its own): for each port it is sent, bursts of connects until the flood's time is out,
// then how many it made. A port of 0 ends it.
class Flooder {
 public:
  Flooder() {
    int orders[2], reports[2];
    if (::pipe(orders) != 0 || ::pipe(reports) != 0) fail("the pipes");
    pid_ = ::fork();
    if (pid_ < 0) fail("the fork");
    if (pid_ == 0) {
      ::close(orders[1]);
      ::close(reports[0]);
      run(orders[0], reports[1]);
    }
    ::close(orders[0]);
    ::close(reports[1]);
    orders_ = orders[1];
    reports_ = reports[0];
  }
  ~Flooder() {
    const int none = 0;
    [[maybe_unused]] const ssize_t sent = ::write(orders_, &none, sizeof none);
    ::waitpid(pid_, nullptr, 0);
  }
  void begin(int port) {
    if (::write(orders_, &port, sizeof port) != sizeof port) fail("the flood's start");
  }
  // Waits for the end of the flood: its connects.
  long end() {
    long connects = 0;
    if (::read(reports_, &connects, sizeof connects) != sizeof connects) fail("the flood");
    return connects;
  }

 private:
  [[noreturn]] static void run(int orders, int reports) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    if (files.rlim_max < kBurst + 64 || ::setrlimit(RLIMIT_NOFILE, &files) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) {
      std::fprintf(stderr, "stranger_flood: the flood cannot be another user's with %d files\n",
                   kBurst);
      ::_exit(2);
    }
    std::vector<int> fds(kBurst);
    for (int port = 0; ::read(orders, &port, sizeof port) == sizeof port && port != 0;) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      long connects = 0;
      const auto until = Clock::now() + kFloodTime;
      while (Clock::now() < until) {
        int made = 0;
        for (int i = 0; i < kBurst; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (fd < 0) break;
          if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ||
              errno == EINPROGRESS) {
            ++connects;
          }
          fds[made++] = fd;
        }
        for (int i = 0; i < made; ++i) ::close(fds[i]);
      }
      if (::write(reports, &connects, sizeof connects) != sizeof connects) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int orders_ = -1;
  int reports_ = -1;
};

// The time until the header of the answer to head on a fresh connection is in, when it is
// a 200.
std::optional<double> timed(int port, const std::string& head) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() - start < 30s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200") || got.find("\r\n\r\n") == std::string::npos) {
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Kind {
  const char* name;
  std::string head;
  std::vector<double> times;
  int asked = 0;
};

// One run; rows: none for the kernel's look-up, else the padding of /proc/net/tcp.
void run(Flooder& flooder, const char* limit, const char* name, std::optional<size_t> rows) {
  std::atomic<int> readings{0};
  // The slowest reading of both tables, in microseconds.
  std::atomic<long> slowest_reading{0};
  auto key = make_bridge_key();
  if (!key) fail("the key");
  Builder builder(*key);
  builder.invoke_handler(&echo);
  if (rows) {
    builder.kernel_peer_lookup(
        [](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; });
    builder.proc_net_reader([&readings, &slowest_reading, rows](const char* file) {
      static thread_local Clock::time_point began;
      const bool v4 = std::string_view(file) == "/proc/net/tcp";
      if (v4) began = Clock::now();
      std::optional<std::string> table = read_proc_net(file);
      if (table && v4) {
        ++readings;
        *table += quorlen::bench::proc_net_padding(*rows);
      }
      if (!v4) {
        const long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
        long seen = slowest_reading;
        while (us > seen && !slowest_reading.compare_exchange_weak(seen, us)) {
        }
      }
      return table;
    });
  }
  ApplicationContext context;
  context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
  context.assets = quorlen::web::embedded_assets();
  auto built = builder.build(context);
  if (!built) fail("the build");
  std::unique_ptr<Application> app = std::move(*built);
  auto url = app->serve();
  if (!url) fail("the start");
  const int port = app->port();
  httplib::Client launcher("127.0.0.1", port);
  auto launched = launcher.Get(url->substr(url->find("/?launch=")));
  if (!launched || launched->status != 303) fail("the launch");
  const std::string set_cookie = launched->get_header_value("Set-Cookie");
  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
  const std::string session = launched->get_header_value("Location");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = "{}";
  Kind kinds[] = {
      {"call",
       "POST " + session + "__quorlen__/invoke/echo HTTP/1.1\r\n" + host + cookie +
           "Quorlen-Key: " + *key +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body,
       {}},
      {"reload", "GET " + session + " HTTP/1.1\r\n" + host + cookie + "\r\n", {}},
      {"stream",
       "GET " + session + "__quorlen__/events?key=" + quorlen::percent_encode(*key) +
           " HTTP/1.1\r\n" + host + cookie + "\r\n",
       {}},
  };

  const int readings_before = readings;
  flooder.begin(port);
  const auto until = Clock::now() + kFloodTime;
  for (size_t turn = 0; Clock::now() < until; ++turn) {
    Kind& kind = kinds[turn % 3];
    ++kind.asked;
    if (std::optional<double> ms = timed(port, kind.head)) kind.times.push_back(*ms);
    std::this_thread::sleep_for(kPace);  // the page's pace
  }
  const long connects = flooder.end();
  int answered = 0, asked = 0;
  for (const Kind& kind : kinds) {
    answered += static_cast<int>(kind.times.size());
    asked += kind.asked;
  }
  std::printf("%-26s %-20s %9ld %5d/%-5d", limit, name, connects, answered, asked);
  for (const Kind& kind : kinds) {
    const double slowest =
        kind.times.empty() ? 0 : *std::max_element(kind.times.begin(), kind.times.end());
    std::printf(" %7.1f %8.1f", kind.times.empty() ? 0 : quorlen::bench::median(kind.times),
                slowest);
  }
  std::printf(" %9d %8.1f\n", readings - readings_before, slowest_reading / 1000.0);
  std::fflush(stdout);
  app->stop();
}

void set_limit(rlim_t soft, rlim_t hard) {
  const rlimit files{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) fail("setting the open-files limit");
}

}  // namespace

// "proc": the /proc/net runs at the raised limit only.
int main(int argc, char** argv) {
  const bool proc_only = argc > 1 && std::string_view(argv[1]) == "proc";
  if (::geteuid() != 0) fail("being root (the flood is another user's)");
  Flooder flooder;
  quorlen::bench::ScratchDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t hard = files.rlim_max;
  std::printf("%-26s %-20s %9s %11s %7s %8s %7s %8s %7s %8s %9s %8s\n", "open files", "look-up",
              "flood", "answered", "call", "slowest", "reload", "slowest", "stream", "slowest",
              "readings", "slowest");
  const std::string raised = "soft 1024, hard " + std::to_string(hard);
  for (const bool both : {false, true}) {
    if (both && proc_only) break;
    const char* limit = both ? "soft and hard 1024" : raised.c_str();
    for (int mode = proc_only ? 1 : 0; mode < 3; ++mode) {
      set_limit(1024, both ? 1024 : hard);
      if (mode == 0) run(flooder, limit, "kernel", std::nullopt);
      if (mode == 1) run(flooder, limit, "/proc", 0);
      if (mode == 2) run(flooder, limit, "/proc, 50,000 rows", 50000);
    }
  }
  return 0;
}
