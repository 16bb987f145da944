#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlen::audio {

// The comment header's content: the encoder's name and version, and user comments
// ("NAME=value").
struct OpusTags {
  std::string vendor;
  std::vector<std::string> comments;
};

// The 19-byte identification header for channel mapping family 0: 48000 Hz input
// rate, output gain 0.
std::vector<uint8_t> build_opus_head(uint8_t channels, uint16_t pre_skip);

// The comment header packet: "OpusTags", vendor length and bytes, comment count, then
// each comment's length and bytes (lengths are byte counts, little-endian).
std::vector<uint8_t> build_opus_tags(const OpusTags& tags);

// "libopus" followed by the linked library's version, as the library names itself.
std::string opus_vendor_string();

}  // namespace quorlen::audio
