#pragma once

#include <cstdint>
#include <string_view>

namespace sentarill {

// Only custom versus the rest changes how a pipeline is assembled; the name
// travels into the result.
enum class Profile : std::uint8_t { mobile = 0, balanced = 1, fast = 2, custom = 3 };

// "mobile", "balanced", "fast" or "custom".
std::string_view profile_name(Profile profile);

}  // namespace sentarill
