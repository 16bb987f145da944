#pragma once

#include <string>
#include <vector>

namespace quorlen::platform {

// The display variables set (and not empty) in the environment, in the order the toolkits
// try them: "WAYLAND_DISPLAY", then "DISPLAY". Empty when the program has no display.
std::vector<std::string> display_variables();

}  // namespace quorlen::platform
