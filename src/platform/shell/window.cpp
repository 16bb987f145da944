#include "platform/shell/window.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/process.h"

namespace quorlen::shell {

namespace {

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && x11[0]) || (wayland && wayland[0]);
}

sigset_t run_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Waits for SIGINT or SIGTERM, or for child (when > 0) to end. True when a signal ended it.
bool wait_for_end(pid_t child) {
  sigset_t set = run_signals();
  for (;;) {
    if (child > 0) {
      int status = 0;
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child || (done < 0 && errno == ECHILD)) return false;
    }
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig == SIGINT || sig == SIGTERM) return true;
  }
}

// The thread that waits for the run signals.
std::atomic<pthread_t> g_run_thread;

// Threads that libraries start while they load (OpenBLAS's pool) do not block the run
// signals, and the kernel may hand a process signal to one of them: it goes on to the
// waiting thread, where it stays pending for sigwaitinfo.
void forward_to_run_thread(int sig) {
  const int saved = errno;
  pthread_kill(g_run_thread.load(), sig);
  errno = saved;
}

}  // namespace

void block_run_signals() {
  sigset_t set = run_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_run_thread.store(pthread_self());
  struct sigaction action {};
  action.sa_handler = forward_to_run_thread;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaction(sig, &action, nullptr);
}

WindowMode choose_window_mode(const std::vector<std::string>& arguments, bool chromium_found) {
  for (const std::string& a : arguments) {
    if (a == "--serve") return WindowMode::serve_only;
  }
  if (!has_display()) return WindowMode::serve_only;
  return chromium_found ? WindowMode::chromium : WindowMode::xdg_open;
}

std::vector<std::string> chromium_arguments(const std::string& chromium, const std::string& url,
                                            const std::string& profile_dir, int width, int height,
                                            bool as_root) {
  std::vector<std::string> args{
      chromium,
      "--app=" + url,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--no-first-run",
      "--no-default-browser-check",
      "--test-type",
      "--user-data-dir=" + profile_dir};
  if (as_root) args.push_back("--no-sandbox");
  return args;
}

std::vector<std::string> program_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void open_window_and_wait(const std::string& url, int width, int height) {
  auto chromium = platform::find_program("chromium");
  WindowMode mode = choose_window_mode(program_arguments(), chromium.has_value());
  if (mode == WindowMode::serve_only) {
    wait_for_end(0);
    return;
  }
  if (mode == WindowMode::xdg_open) {
    pid_t opener = platform::spawn_process({"xdg-open", url});
    if (opener > 0) {
      int status = 0;
      while (waitpid(opener, &status, 0) < 0 && errno == EINTR) {
      }
    }
    wait_for_end(0);
    return;
  }

  std::string profile = (std::filesystem::temp_directory_path() / "quorlen-window-XXXXXX").string();
  if (mkdtemp(profile.data()) == nullptr) {
    wait_for_end(0);
    return;
  }
  pid_t child = platform::spawn_process(
      chromium_arguments(*chromium, url, profile, width, height, geteuid() == 0));
  if (child > 0 && wait_for_end(child)) {
    kill(child, SIGTERM);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (child <= 0) {
    wait_for_end(0);
  }
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}

}  // namespace quorlen::shell
