#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorlen::shell {

// Z85 text of bytes (ZeroMQ RFC 32): each 4-byte group, read big-endian, becomes five
// characters, most significant first. bytes.size() must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// A fresh command-bridge key: 16 bytes from getentropy as 20 Z85 characters.
// Nothing when the random source fails.
std::optional<std::string> make_bridge_key();

}  // namespace quorlen::shell
