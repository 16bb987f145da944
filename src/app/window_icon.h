#pragma once

#include <cstdint>
#include <span>

namespace quorlen::app {

// The default window icon: 32 by 32 pixels, RGBA, 4,096 bytes (from icons/32x32.rgba).
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace quorlen::app
