/*
 * Opens the program's windows, in Chromium or through the system's opener, and keeps the run going
 * until a signal or the browser's end. The constructor picks the mode and clears leftover
 * profiles; open_and_wait then makes the profile, its lock and a forwarding page, starts the
 * browser and waits, while open_another adds windows from other threads. A mutex guards the
 * profile, the page list and the closed flag these share. Waiting takes signals with sigwaitinfo,
 * so block_run_signals must have run first, on the thread that will wait.
 */
#include "platform/shell/window.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "platform/app_paths.h"
#include "platform/display.h"
#include "platform/opener/opener.h"
#include "platform/process.h"
#include "platform/shell/forward_page.h"

namespace quorlen::shell {

namespace {

// One set for both blocking and waiting: sigwaitinfo can only be relied on for signals that are
// blocked.
sigset_t run_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Waits for SIGINT or SIGTERM (answers none), or for child, when > 0, to end (answers its
// wait status, -1 when it was reaped elsewhere).
std::optional<int> wait_for_end(pid_t child) {
  sigset_t set = run_signals();
  for (;;) {
    // The child is polled before each wait, because pending SIGCHLDs merge into one and may
    // concern another child, so the signal alone does not say that this one ended.
    if (child > 0) {
      int status = 0;
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) return status;
      if (done < 0 && errno == ECHILD) return -1;
    }
    siginfo_t info;
    // A SIGCHLD or an interrupted wait goes round again; with no child to watch, it is simply
    // dropped.
    int sig = sigwaitinfo(&set, &info);
    if (sig == SIGINT || sig == SIGTERM) return std::nullopt;
  }
}

std::string status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  // The -1 of a child reaped elsewhere ends up here, as on Linux it reads as neither an exit nor a
  // signal.
  return "an unknown status";
}

// What the program says when the window's browser failed at its start, and what to do.
std::string window_failure_message(int wait_status) {
  std::string display;
  for (const std::string& name : platform::display_variables()) {
    if (!display.empty()) display += " or ";
    display += name;
  }
  return "Quorlen could not open its window: chromium ended at once (" + status_text(wait_status) +
         "), as it does when it cannot open the display that " + display +
         " names or fails to start. Quorlen goes on serving at the address it printed, as with "
         "--serve, until SIGINT or SIGTERM (Ctrl+C). To open the window, start Quorlen again "
         "from a terminal of the desktop session; to only serve, start it with --serve.\n";
}

// The thread that waits for the run signals.
std::atomic<pthread_t> g_run_thread;

// Threads that libraries start while they load (OpenBLAS's pool) do not block the run
// signals, and the kernel may hand a process signal to one of them: it goes on to the
// waiting thread, where it stays pending for sigwaitinfo.
void forward_to_run_thread(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back.
  const int saved = errno;
  pthread_kill(g_run_thread.load(), sig);
  errno = saved;
}

}  // namespace

void block_run_signals() {
  sigset_t set = run_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Stored before the handlers are installed, so that a handler has a thread to forward to. The
  // thread that calls this must be the one that later waits.
  g_run_thread.store(pthread_self());
  struct sigaction action {};
  action.sa_handler = forward_to_run_thread;
  // Without SA_RESTART, a forwarded signal could make a slow system call of a library's thread
  // fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaction(sig, &action, nullptr);
}

// An exact "--serve" anywhere wins over the rest, then a missing display; whether Chromium was
// found only chooses between the two kinds of window.
WindowMode choose_window_mode(const std::vector<std::string>& arguments, bool chromium_found) {
  for (const std::string& a : arguments) {
    if (a == "--serve") return WindowMode::serve_only;
  }
  if (platform::display_variables().empty()) return WindowMode::serve_only;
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
      "--user-data-dir=" + profile_dir,
      // The window's class, which the desktop entry's StartupWMClass names, so that the
      // window shows Quorlen's icon.
      std::string("--class=") + platform::kAppIdentifier,
  };
  // Chromium refuses to start as root with its sandbox on.
  if (as_root) args.push_back("--no-sandbox");
  return args;
}

std::vector<std::string> program_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL: "prog\0--serve\0" gives "prog" and "--serve", and the last NUL
  // adds no empty entry. An argument that is itself empty is kept. An unreadable file leaves the
  // list empty, as if no arguments were given.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool window_failed_at_start(int wait_status, std::chrono::steady_clock::duration ran) {
  // A clean exit counts as closed however short the run. Exit status 1 after 9 seconds is a failed
  // start, but after exactly 10 it is not. The -1 of a child reaped elsewhere is no clean exit, so
  // an early one counts as failed.
  const bool closed = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  return !closed && ran < kWindowStartTime;
}

void remove_abandoned_profiles(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives no entries.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "quorlen-window-";
    // The name must have 21 characters: the 15 of the prefix and the six that mkdtemp fills in.
    if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 6) continue;
    // O_NOFOLLOW makes a symbolic link fail here. The lock is opened relative to this descriptor,
    // so the owner and the lock are read from the same folder.
    const int dir = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat info {};
    const int lock = ::openat(dir, kProfileLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only this user's folder and lock, and only once no program holds the lock.
    const bool abandoned = lock >= 0 && ::fstat(dir, &info) == 0 && info.st_uid == ::geteuid() &&
                           ::fstat(lock, &info) == 0 && S_ISREG(info.st_mode) &&
                           info.st_uid == ::geteuid() && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    // flock was tried last and without blocking, so a running program's lock makes the check fail
    // at once instead of hanging this start. When it succeeds, the lock stays held during the
    // removal, until its descriptor is closed.
    if (abandoned) std::filesystem::remove_all(entry.path(), ec);
    if (lock >= 0) ::close(lock);
    ::close(dir);
  }
}

bool wants_window() {
  return choose_window_mode(program_arguments(), platform::find_program("chromium").has_value()) !=
         WindowMode::serve_only;
}

Window::Window(int width, int height, LaunchWatch watch)
    : chromium_(platform::find_program("chromium")),
      width_(width),
      height_(height),
      watch_(std::move(watch)) {
  // Chromium mode is chosen only when chromium_ has a value, which is why the later code
  // dereferences it unchecked.
  mode_ = choose_window_mode(program_arguments(), chromium_.has_value());
  // What windows of killed programs left behind goes at the next start.
  std::error_code ec;
  // This is the folder in which open_and_wait makes its profiles.
  remove_abandoned_profiles(std::filesystem::temp_directory_path(ec));
}

Window::~Window() { close(); }

// The caller must hold mutex_, since pages_ is changed here.
std::optional<std::filesystem::path> Window::forward(const std::filesystem::path& folder,
                                                     const std::string& url) {
  auto page = write_forward_page(folder, url);
  if (!page) return std::nullopt;
  pages_.push_back(*page);
  // The callback holds a copy of the path, not the window, so it may run after the window is
  // destroyed. It takes no lock, so it could even run inside watch_ while mutex_ is held.
  watch_(url, [path = *page] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  return *page;
}

std::optional<std::filesystem::path> Window::opener_folder() {
  if (auto runtime = private_runtime_folder()) return runtime;
  // Called with mutex_ held. The folder made here is remembered, so later pages share it and
  // close() removes it; the user's runtime folder is left in place.
  if (own_folder_.empty()) {
    std::string folder = (std::filesystem::temp_directory_path() / "quorlen-open-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return std::nullopt;
    own_folder_ = folder;
  }
  return own_folder_;
}

// Whenever the folder, the page or the browser process cannot be made, this falls back to waiting
// for SIGINT or SIGTERM, so the program serves on without a window.
void Window::open_and_wait(const std::string& url) {
  if (mode_ == WindowMode::serve_only) {
    wait_for_end(0);
    return;
  }
  if (mode_ == WindowMode::xdg_open) {
    open_another(url);
    wait_for_end(0);
    return;
  }

  std::optional<std::filesystem::path> page;
  {
    // Held only while the profile is set up, not during the wait, or open_another and close()
    // would block for the whole run.
    std::lock_guard lock(mutex_);
    std::string profile =
        (std::filesystem::temp_directory_path() / "quorlen-window-XXXXXX").string();
    if (mkdtemp(profile.data()) != nullptr) {
      profile_ = profile;
      // Held until the program ends: a later start knows the folder is in use.
      profile_lock_ = ::open((profile_ / kProfileLock).c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (profile_lock_ >= 0) ::flock(profile_lock_, LOCK_EX | LOCK_NB);
      page = forward(profile_, url);
    }
  }
  if (!page) {
    wait_for_end(0);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  // The command line names the page's file, not the launch address, so the address does not show
  // in the process list.
  pid_t child = platform::spawn_process(
      chromium_arguments(*chromium_, file_url(*page), profile_, width_, height_, geteuid() == 0));
  if (child <= 0) {
    wait_for_end(0);
    return;
  }
  std::optional<int> ended = wait_for_end(child);
  if (!ended) {
    // A signal ended the wait with the browser still running. It is ended and reaped here, so that
    // the process is gone before close() removes its profile.
    kill(child, SIGTERM);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (window_failed_at_start(*ended, std::chrono::steady_clock::now() - started)) {
    // No window ever opened: the page is still reachable at the printed address.
    std::fputs(window_failure_message(*ended).c_str(), stderr);
    std::fflush(stderr);
    wait_for_end(0);
  }
}

bool Window::open_another(const std::string& url) {
  std::unique_lock lock(mutex_);
  if (closed_ || mode_ == WindowMode::serve_only) return false;
  if (mode_ == WindowMode::chromium) {
    // Until open_and_wait has made the profile there is no browser to join.
    if (profile_.empty()) return false;
    auto page = forward(profile_, url);
    if (!page) return false;
    // Chromium hands a start on a profile in use to the browser that has it, which opens
    // the new window; the started process then ends.
    pid_t child = platform::spawn_process(
        chromium_arguments(*chromium_, file_url(*page), profile_, width_, height_, geteuid() == 0));
    if (child <= 0) return false;
    // Reaps the short-lived process without making the caller wait, so that no zombie is left. The
    // thread captures only the pid and does not depend on the window.
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
  auto folder = opener_folder();
  if (!folder) return false;
  auto page = forward(*folder, url);
  if (!page) return false;
  // The page path is a local copy, so the opener can take its time without holding up close() or
  // other callers.
  lock.unlock();
  return opener::open_path(*page).has_value();
}

void Window::close() {
  std::lock_guard lock(mutex_);
  // The destructor calls this again after an explicit close(), which then does nothing.
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  // Pages already removed on redemption are still listed; removing a missing file is no error.
  for (const auto& page : pages_) std::filesystem::remove(page, ec);
  // The profile goes before its lock is released. The other way round, another start could take
  // the lock and remove the same folder at the same time.
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  if (profile_lock_ >= 0) ::close(std::exchange(profile_lock_, -1));
  if (!own_folder_.empty()) std::filesystem::remove_all(own_folder_, ec);
}

}  // namespace quorlen::shell
