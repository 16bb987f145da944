#pragma once

#include <chrono>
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

// The Chromium command line for url with a fresh profile folder.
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

// Opens the window for url and waits until the run ends: the Chromium process ended, or
// SIGINT or SIGTERM arrived (then Chromium is ended too). A Chromium that failed at its start
// is said on standard error, and the program serves on until SIGINT or SIGTERM. The caller
// must have blocked SIGINT, SIGTERM and SIGCHLD in every thread.
void open_window_and_wait(const std::string& url, int width, int height);

// Blocks SIGINT, SIGTERM and SIGCHLD in the calling thread (and the threads it starts later).
void block_run_signals();

}  // namespace quorlen::shell
