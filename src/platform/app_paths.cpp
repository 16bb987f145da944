#include "platform/app_paths.h"

#include <cstdlib>

namespace quorlen::platform {

std::optional<std::filesystem::path> application_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local/share" / kAppIdentifier;
}

}  // namespace quorlen::platform
