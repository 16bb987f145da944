/*
 * Makes random version 4 UUIDs and checks text for the same form; the digits that new_uuid_v4
 * forces are the ones is_uuid_v4_text tests.
 */
#include "common/uuid.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quorlen {

bool fill_random(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getentropy refuses requests over 256 bytes, so 600 bytes are filled as 256, 256 and 88.
    size_t step = std::min<size_t>(size, 256);
    if (getentropy(bytes, step) != 0) return false;
    bytes += step;
    size -= step;
  }
  return true;
}

Result<std::string> new_uuid_v4() {
  std::uint8_t b[16];
  if (!fill_random(b, sizeof b)) return fail(filesystem_error());
  // Keeps the low four bits and forces the high digit: 0xAB becomes 0x4B. Below, the top two bits
  // become 10, so 0xFF gives 0xBF and 0x00 gives 0x80.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

bool is_uuid_v4_text(std::string_view text) {
  // The length test comes first, so the fixed positions exist. Byte 6 follows 12 digits and 2
  // hyphens, hence index 14; byte 8 follows 16 and 3, hence 19.
  if (text.size() != 36 || text[14] != '4') return false;
  const char variant = text[19];
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorlen
