/*
 * Checks an address or path and then hands it to xdg-open as a single argument. Input that fails
 * its check gives opener_refused and starts no process; a run that does not exit with 0 gives the
 * retryable opener_failed.
 */
#include "platform/opener/opener.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/process.h"

namespace quorlen::opener {

namespace {

AppError refused() { return make_error("opener_refused", "error.validation", false); }
AppError failed() { return make_error("opener_failed", "error.generic", true); }

Result<void> run_xdg_open(const std::string& target) {
  // Waits for xdg-open to end. One killed by a signal comes back as -1 and so counts as failed.
  platform::ProcessOutput out = platform::run_process({"xdg-open", target});
  if (out.exit_code != 0) return fail(failed());
  return {};
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only text is lowered, so prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  bool control = std::any_of(url.begin(), url.end(), [](char c) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and count as control
    // characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) return false;
  return (starts_with_ci(url, "https://") && url.size() > 8) ||
         (starts_with_ci(url, "http://") && url.size() > 7) ||
         (starts_with_ci(url, "mailto:") && url.size() > 7) ||
         (starts_with_ci(url, "tel:") && url.size() > 4);
}

Result<void> open_url(std::string_view url) {
  if (!is_openable_url(url)) return fail(refused());
  return run_xdg_open(std::string(url));
}

Result<void> open_path(const std::filesystem::path& path) {
  std::error_code ec;
  // An absolute path starts with "/", so xdg-open cannot take it for an option. With ec, a failed
  // lookup gives false instead of throwing.
  if (!path.is_absolute() || !std::filesystem::exists(path, ec)) return fail(refused());
  return run_xdg_open(path.string());
}

}  // namespace quorlen::opener
