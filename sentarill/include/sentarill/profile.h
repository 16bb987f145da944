#pragma once

#include <cstdint>
#include <string_view>

namespace sentarill {

// Only custom versus the rest changes how a pipeline is assembled; the name
// travels into the result.
enum class Profile : std::uint8_t { kMobile = 0, kBalanced = 1, kFast = 2, kCustom = 3 };

// "mobile", "balanced", "fast" or "custom".
std::string_view profile_name(Profile profile);

}  // namespace sentarill
