// Start-up: exec of `quorlen --serve` to its address line on standard output, beside
// exec to exit of an empty program linked to the same libraries. Each run has its own
// data folder; "fresh" starts make the store, "again" starts open the one a first start
// made. The order of the three alternates run by run. Wall time per start, processor
// time (user + system of the child) beside it; medians and ranges over the runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 30;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_seconds(const rusage& usage) {
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Start {
  double wall = 0;
  double cpu = 0;
};

// The environment of every child: this one's, with the data folder replaced and no
// display, so the program only serves.
std::vector<std::string> child_environment(const fs::path& data_home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY="))
      continue;
    env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  return env;
}

// Spawns argv with standard output on a pipe; reads until the first line when
// want_line, else to the end; ends the child with SIGTERM once the line is read.
// Answers false when the child failed or printed no line.
bool time_start(const std::vector<std::string>& argv, const fs::path& data_home, bool want_line,
                Start& out) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = child_environment(data_home);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const double start = now_seconds();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return false;
  }
  std::string got;
  char buf[512];
  double end = 0;
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (want_line && got.find('\n') != std::string::npos) break;
  }
  end = now_seconds();
  bool ok = !want_line || got.starts_with("Quorlen: http://127.0.0.1:");
  if (want_line) ::kill(pid, SIGTERM);
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) return false;
  if (!want_line) end = now_seconds();
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out = {end - start, cpu_seconds(usage)};
  return ok;
}

struct Series {
  const char* name;
  std::vector<double> wall, cpu;
};

void print(const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.wall.begin(), s.wall.end());
  std::printf("%-32s wall median %6.1f ms (%.1f..%.1f), processor median %6.1f ms\n", s.name,
              quorlen::bench::median(s.wall) * 1000, *lo * 1000, *hi * 1000,
              quorlen::bench::median(s.cpu) * 1000);
}

}  // namespace

// Arguments, both optional: another program and empty program to time (an older build).
int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QUORLEN_BIN;
  const std::string empty = argc > 2 ? argv[2] : EMPTY_LINKED_BIN;
  quorlen::bench::ScratchDir scratch;

  Series fresh{"quorlen --serve, fresh folder", {}, {}};
  Series again{"quorlen --serve, existing store", {}, {}};
  Series bare{"empty program, same libraries", {}, {}};

  // The existing store: one start made it.
  const fs::path kept = scratch.path() / "kept";
  fs::create_directories(kept);
  Start warm;
  if (!time_start({program, "--serve"}, kept, true, warm)) {
    std::fprintf(stderr, "the program did not print its address line\n");
    return 1;
  }

  for (int run = 0; run < kRuns; ++run) {
    const fs::path home = scratch.path() / ("fresh-" + std::to_string(run));
    fs::create_directories(home);
    Start f, a, b;
    bool ok = true;
    // Rotate the order so that no series always runs first.
    for (int k = 0; k < 3; ++k) {
      switch ((run + k) % 3) {
        case 0: ok = ok && time_start({program, "--serve"}, home, true, f); break;
        case 1: ok = ok && time_start({program, "--serve"}, kept, true, a); break;
        case 2: ok = ok && time_start({empty}, kept, false, b); break;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    fresh.wall.push_back(f.wall), fresh.cpu.push_back(f.cpu);
    again.wall.push_back(a.wall), again.cpu.push_back(a.cpu);
    bare.wall.push_back(b.wall), bare.cpu.push_back(b.cpu);
  }
  std::printf("%d runs each, order rotating\n", kRuns);
  print(fresh);
  print(again);
  print(bare);
  return 0;
}
