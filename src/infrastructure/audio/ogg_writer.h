#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/app_error.h"

namespace quorlen::audio {

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, initial value 0, no
// reflection, over the whole page with its checksum field zeroed.
uint32_t ogg_crc(std::span<const uint8_t> bytes);

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619).
uint32_t fnv1a_32(std::span<const uint8_t> bytes);

// Writes one logical Ogg stream to an open descriptor through an 8 KiB buffer.
// Audio pages are closed before a packet once they hold 4096 data bytes or 255
// segments; a packet that does not fit continues on the next page.
class OggPageWriter {
 public:
  // fd must stay open while the writer is in use; the writer does not close it.
  OggPageWriter(int fd, uint32_t serial);

  // Writes packet alone on its own page with granule position 0.
  Result<void> write_header_page(std::span<const uint8_t> packet, uint8_t header_type);

  // Adds an audio packet; granule is the stream position after it.
  Result<void> add_packet(std::span<const uint8_t> packet, uint64_t granule);

  // Writes the open page as the end of the stream and flushes the buffer.
  Result<void> finish();

 private:
  Result<void> write_page(uint8_t header_type);
  Result<void> buffered_write(std::span<const uint8_t> bytes);
  Result<void> flush();

  int fd_;
  uint32_t serial_;
  uint32_t sequence_ = 0;
  // The open page.
  std::vector<uint8_t> lacing_;
  std::vector<uint8_t> data_;
  bool continued_ = false;       // the page starts inside a packet
  bool packet_ended_ = false;    // some packet ends on the page
  uint64_t granule_ = 0;         // position after the last packet that ends on it
  std::vector<uint8_t> buffer_;  // pending output, at most 8 KiB
};

// Decodes the WAV, encodes it and writes an Ogg Opus file (OpusHead page, OpusTags
// page, audio pages) to the new file destination. The stream serial comes from the
// two headers, so the same audio always gives the same bytes.
Result<void> encode_ogg_opus(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

}  // namespace quorlen::audio
