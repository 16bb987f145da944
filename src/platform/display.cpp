/*
 * Reads the display variables from the environment anew on each call, so a later change to them is
 * seen.
 */
#include "platform/display.h"

#include <cstdlib>

namespace quorlen::platform {

std::vector<std::string> display_variables() {
  std::vector<std::string> set;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') set.emplace_back(name);
  }
  return set;
}

}  // namespace quorlen::platform
