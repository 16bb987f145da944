/*
 * Builds the two header packets of an Ogg Opus stream as byte vectors, with numbers stored lowest
 * byte first. Putting them on pages is left to the caller.
 */
#include "infrastructure/audio/opus_headers.h"

#include <opus/opus.h>

namespace quorlen::audio {
namespace {

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The length counts bytes, not characters, so UTF-8 text needs no conversion.
void put_text(std::vector<uint8_t>& out, const std::string& text) {
  put_le(out, static_cast<uint32_t>(text.size()), 4);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> build_opus_head(uint8_t channels, uint16_t pre_skip) {
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
  // Playback starts after this many decoded samples, so it must match the encoder's real delay.
  put_le(head, pre_skip, 2);
  put_le(head, 48000, 4);
  put_le(head, 0, 2);  // output gain
  head.push_back(0);   // channel mapping family
  return head;
}

// With no vendor and no comments the packet is 8 + 4 + 4 = 16 bytes.
std::vector<uint8_t> build_opus_tags(const OpusTags& tags) {
  std::vector<uint8_t> packet = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_text(packet, tags.vendor);
  put_le(packet, static_cast<uint32_t>(tags.comments.size()), 4);
  for (const auto& comment : tags.comments) put_text(packet, comment);
  return packet;
}

std::string opus_vendor_string() { return opus_get_version_string(); }

}  // namespace quorlen::audio
