#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::shell {

enum class WindowMode {
  serve_only,  // --serve, or no display
  chromium,    // an app window of Debian's Chromium; the program ends when it is closed
  xdg_open,    // the system's browser; the program runs until SIGINT or SIGTERM
};

// Decides from the command line and DISPLAY / WAYLAND_DISPLAY.
WindowMode choose_window_mode(const std::vector<std::string>& arguments, bool chromium_found);

// The Chromium command line for url with a fresh profile folder, its window of the
// program's class.
std::vector<std::string> chromium_arguments(const std::string& chromium, const std::string& url,
                                            const std::string& profile_dir, int width, int height,
                                            bool as_root);

// This process's arguments after the program name, from /proc/self/cmdline.
std::vector<std::string> program_arguments();

// A window's browser that ends within this time of its start, other than by a clean exit,
// never showed the window (it could not open the display, or failed to start).
inline constexpr std::chrono::seconds kWindowStartTime{10};

// Whether a Chromium that ended with wait_status after running for ran failed at its start,
// rather than being closed by the user (exit 0) or ending later on.
bool window_failed_at_start(int wait_status, std::chrono::steady_clock::duration ran);

// Hands a launch address and what to run once it is redeemed to the server.
using LaunchWatch = std::function<void(const std::string& url, std::function<void()> redeemed)>;

// The program's windows. Each is given a page only the user can read (in the window's
// profile folder, or for xdg-open in the user's runtime folder) that forwards the browser
// to its launch address; the page goes once the address is redeemed, or at close().
class Window {
 public:
  // The mode comes from the command line and the display (choose_window_mode).
  Window(int width, int height, LaunchWatch watch);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowMode mode() const { return mode_; }

  // Opens the window for url and waits until the run ends: the Chromium process ended, or
  // SIGINT or SIGTERM arrived (then Chromium is ended too). A Chromium that failed at its
  // start is said on standard error, and the program serves on until SIGINT or SIGTERM.
  // The caller must have blocked SIGINT, SIGTERM and SIGCHLD in every thread.
  void open_and_wait(const std::string& url);
  // Opens one more window for url, from any thread, when the program has windows: in the
  // running Chromium's profile, or with xdg-open. False when it only serves.
  bool open_another(const std::string& url);
  // Removes what is left of the forwarding pages and the profile folder; no window opens
  // after it.
  void close();

 private:
  // A forwarding page for url in folder, removed once url is redeemed.
  std::optional<std::filesystem::path> forward(const std::filesystem::path& folder,
                                               const std::string& url);
  // The folder of xdg-open's pages, made on first use.
  std::optional<std::filesystem::path> opener_folder();

  WindowMode mode_;
  std::optional<std::string> chromium_;
  int width_, height_;
  LaunchWatch watch_;
  std::mutex mutex_;
  bool closed_ = false;
  std::filesystem::path profile_;     // the Chromium profile, once made
  int profile_lock_ = -1;             // held on the profile's lock file while it lives
  std::filesystem::path own_folder_;  // a private folder made for xdg-open's pages
  std::vector<std::filesystem::path> pages_;
};

// The lock file a window's profile folder holds while its program runs.
inline constexpr const char* kProfileLock = "quorlen-window.lock";

// Removes from folder the window profile folders ("quorlen-window-XXXXXX") of this user
// whose program is gone: its lock file is there and no process holds it. A folder of
// another user, one without the lock file (it may be just being made) and anything else
// stay.
void remove_abandoned_profiles(const std::filesystem::path& folder);

// Whether a start with this command line and environment opens a window.
bool wants_window();

// Blocks SIGINT, SIGTERM and SIGCHLD in the calling thread (and the threads it starts later).
void block_run_signals();

}  // namespace quorlen::shell
