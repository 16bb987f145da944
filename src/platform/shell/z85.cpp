/*
 * Encodes bytes as Z85 text and makes random keys in that form. A key's 16 bytes are four whole
 * groups, which meets the encoder's need for a multiple of 4.
 */
#include "platform/shell/z85.h"

#include "common/uuid.h"

namespace quorlen::shell {

namespace {
constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    // Division yields the lowest digit first, so the group is filled from its end: the value 85
    // becomes "00010". Five digits suffice, as 85 to the fifth power exceeds 2 to the 32nd.
    for (int k = 4; k >= 0; --k) {
      group[k] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::string> make_bridge_key() {
  std::uint8_t key[16];
  if (!fill_random(key, sizeof key)) return std::nullopt;
  return z85_encode(key);
}

}  // namespace quorlen::shell
