// What a flood of another user's connections costs the page's own calls where the kernel's
// socket look-up is refused and the rows of /proc/net name each connection's owner.
//
// First the reading itself: the tables parsed once (ProcRows) at 250 and 50,000 rows, in
// microseconds (the median of 5 runs); the server reads them once for each batch of
// connections it accepts. Then the page's server under a flood: two threads of "another
// user" (127.0.0.9, whose rows the reader gives the uid 65534) connect and close in a loop
// for 3 s while the page calls a command every 50 ms on a fresh connection; the kernel's
// look-up, then the /proc fallback with the real tables and padding rows up to 250 and
// 50,000. Per run: the flood's connections, the readings of the tables, the most rows of
// /proc/net/tcp one reading held (the flood's own closed connections among them), and the
// median and slowest of the page's calls in milliseconds.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/shell/peer_uid.h"
#include "platform/shell/shell.h"
#include "platform/shell/z85.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorlen::shell;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "proc_flood: %s failed\n", what);
  std::exit(1);
}

// The real table of file with padding rows, and every socket of 127.0.0.9 given to 65534.
std::optional<std::string> padded_table(const char* file, size_t rows, std::atomic<int>& readings,
                                        std::atomic<size_t>& most_rows) {
  const bool tcp = std::string_view(file) == "/proc/net/tcp";
  if (tcp) ++readings;
  std::optional<std::string> table = read_proc_net(file);
  if (!table || table->empty()) return table;
  std::string out;
  size_t at = 0;
  bool heading = true;
  while (at < table->size()) {
    size_t end = table->find('\n', at);
    if (end == std::string::npos) end = table->size();
    std::string line = table->substr(at, end - at);
    at = end + 1;
    if (!heading && line.find("0900007F:") != std::string::npos && line.find("0900007F:") < 40) {
      // The uid is the eighth field.
      size_t field = 0, pos = 0;
      for (; field < 7; ++field) {
        pos = line.find_first_not_of(' ', pos);
        pos = line.find(' ', pos);
      }
      pos = line.find_first_not_of(' ', pos);
      const size_t uid_end = line.find(' ', pos);
      line.replace(pos, uid_end - pos, "65534");
    }
    out += line + "\n";
    heading = false;
  }
  out += quorlen::bench::proc_net_padding(rows);
  if (tcp) {
    const auto count = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) - 1;
    if (count > most_rows) most_rows = count;
  }
  return out;
}

bool echo(Application&, const CommandRequest& request, Responder responder) {
  if (request.name != "echo") return false;
  responder.resolve(request.args_json);
  return true;
}

void reading_cost() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(8080);
  std::printf("%10s %16s\n", "rows", "one reading us");
  for (size_t rows : {250u, 50000u}) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n" +
        quorlen::bench::proc_net_padding(rows);
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
      const int times = rows > 1000 ? 20 : 2000;
      const auto start = Clock::now();
      for (int i = 0; i < times; ++i) {
        const ProcRows read([&](const char*) { return std::optional(table); }, server);
        if (read.find(server).kind != PeerAnswer::Kind::not_named) fail("the reading");
      }
      runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     times);
    }
    std::printf("%10zu %16.1f\n", rows, quorlen::bench::median(runs));
  }
}

// One flood run; rows: none for the kernel's look-up, else the padding of the tables.
void flood_run(const char* name, std::optional<size_t> rows) {
  std::atomic<int> readings{0};
  std::atomic<size_t> most_rows{0};
  std::atomic<long> reading_us{0};
  auto key = make_bridge_key();
  if (!key) fail("the key");
  Builder builder(*key);
  builder.invoke_handler(&echo);
  if (rows) {
    builder.kernel_peer_lookup(
        [](int, const sockaddr_in&, const sockaddr_in&) { return PeerAnswer{}; });
    builder.proc_net_reader([&readings, &most_rows, &reading_us, rows](const char* file) {
      const auto start = Clock::now();
      auto table = padded_table(file, *rows, readings, most_rows);
      reading_us +=
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      return table;
    });
  }
  ApplicationContext context;
  context.window = {"main", "index.html", "Quorlen", 1440, 900, 900, 620};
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
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const std::string invoke = launched->get_header_value("Location") + "__quorlen__/invoke/echo";

  std::atomic<bool> flooding{true};
  std::atomic<long> connects{0};
  const int readings_before = readings;
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t) {
    flood.emplace_back([&] {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      while (flooding) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          ++connects;
        }
        ::close(fd);
      }
    });
  }
  std::vector<double> calls;
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    httplib::Client page("127.0.0.1", port);
    page.set_connection_timeout(std::chrono::seconds(200));
    page.set_read_timeout(std::chrono::seconds(200));
    const auto start = Clock::now();
    auto res =
        page.Post(invoke, {{"Cookie", cookie}, {"Quorlen-Key", *key}}, "{}", "application/json");
    if (!res || res->status != 200) fail("the page's call");
    calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the page's pace
  }
  flooding = false;
  for (auto& t : flood) t.join();
  double slowest = 0;
  for (double c : calls) slowest = std::max(slowest, c);
  std::printf("%-22s %10ld %10d %10zu %12.1f %12.1f %12.1f\n", name, connects.load(),
              readings - readings_before, most_rows.load(), reading_us / 1000.0,
              quorlen::bench::median(calls), slowest);
  app->stop();
}

}  // namespace

int main() {
  quorlen::bench::ScratchDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  reading_cost();
  std::printf("%-22s %10s %10s %10s %12s %12s %12s\n", "look-up", "flood", "readings", "tcp rows",
              "reading ms", "median ms", "slowest ms");
  flood_run("kernel", std::nullopt);
  flood_run("/proc, 250 rows", 250);
  flood_run("/proc, 50,000 rows", 50000);
  return 0;
}
