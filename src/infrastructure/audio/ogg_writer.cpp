/*
 * Turns a WAV into an Ogg Opus file, with the page writer and checksums this needs.
 * encode_ogg_opus decodes and encodes the source, hashes the two header packets into a stream
 * serial, then feeds headers and audio packets to OggPageWriter. The writer cuts packets into
 * segments of up to 255 bytes on one open page, and write_page seals that page into the output
 * buffer. Header pages must come first, then the audio packets, then one finish, which writes the
 * last page and flushes.
 */
#include "infrastructure/audio/ogg_writer.h"

#include <opus/opus.h>

#include <array>

#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/opus_encoder.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

constexpr size_t kWriteBufferSize = 8192;
// A soft limit, checked only between packets: a page of 600-byte packets closes at 4200 bytes,
// after the seventh.
constexpr size_t kPageDataTarget = 4096;
constexpr size_t kMaxSegments = 255;
constexpr uint8_t kContinued = 1;
constexpr uint8_t kBeginOfStream = 2;
constexpr uint8_t kEndOfStream = 4;

// Entry i is the remainder of byte i after eight shift steps, which lets ogg_crc take a whole byte
// at a time. For entry 1, seven steps move the bit to the top and the eighth turns it into
// 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint32_t ogg_crc(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

uint32_t fnv1a_32(std::span<const uint8_t> bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

OggPageWriter::OggPageWriter(int fd, uint32_t serial) : fd_(fd), serial_(serial) {
  buffer_.reserve(kWriteBufferSize);
}

Result<void> OggPageWriter::write_header_page(std::span<const uint8_t> packet,
                                              uint8_t header_type) {
  // A packet of n bytes needs n / 255 + 1 segments, the last one below 255, so 65024 bytes is the
  // most that fits. The open page must be empty on entry, because lacing_ is appended to while
  // data_ is replaced.
  for (size_t left = packet.size();; left -= kMaxSegments) {
    if (lacing_.size() == kMaxSegments) return fail(audio_conversion_failed());
    if (left < kMaxSegments) {
      lacing_.push_back(static_cast<uint8_t>(left));
      break;
    }
    lacing_.push_back(255);
  }
  data_.assign(packet.begin(), packet.end());
  packet_ended_ = true;
  granule_ = 0;
  return write_page(header_type);
}

Result<void> OggPageWriter::add_packet(std::span<const uint8_t> packet, uint64_t granule) {
  // A full page is closed only when another packet arrives, so the last page is still open for
  // finish to mark as the end of the stream.
  if (!lacing_.empty() && (data_.size() >= kPageDataTarget || lacing_.size() >= kMaxSegments)) {
    if (auto r = write_page(continued_ ? kContinued : 0); !r) return r;
  }
  size_t offset = 0;
  while (true) {
    if (lacing_.size() == kMaxSegments) {
      if (auto r = write_page(continued_ ? kContinued : 0); !r) return r;
      // Set after write_page, which clears the flag along with the rest of the page state.
      continued_ = true;
    }
    const size_t take = std::min(packet.size() - offset, size_t{255});
    lacing_.push_back(static_cast<uint8_t>(take));
    data_.insert(data_.end(), packet.begin() + static_cast<ptrdiff_t>(offset),
                 packet.begin() + static_cast<ptrdiff_t>(offset + take));
    offset += take;
    if (take < 255) break;  // a shorter segment (0 included) ends the packet
  }
  packet_ended_ = true;
  granule_ = granule;
  return {};
}

Result<void> OggPageWriter::finish() {
  if (auto r = write_page(static_cast<uint8_t>((continued_ ? kContinued : 0) | kEndOfStream)); !r) {
    return r;
  }
  return flush();
}

Result<void> OggPageWriter::write_page(uint8_t header_type) {
  std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, header_type};
  // All ones tells readers that no packet ends on this page.
  put_le(page, packet_ended_ ? granule_ : ~uint64_t{0}, 8);
  put_le(page, serial_, 4);
  put_le(page, sequence_, 4);
  put_le(page, 0, 4);  // checksum, filled in below
  page.push_back(static_cast<uint8_t>(lacing_.size()));
  page.insert(page.end(), lacing_.begin(), lacing_.end());
  page.insert(page.end(), data_.begin(), data_.end());
  const uint32_t crc = ogg_crc(page);
  // Offset 22 follows 6 fixed bytes, 8 of granule, 4 of serial and 4 of sequence number.
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  ++sequence_;
  lacing_.clear();
  data_.clear();
  continued_ = false;
  packet_ended_ = false;
  return buffered_write(page);
}

Result<void> OggPageWriter::buffered_write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kWriteBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // Flushing as soon as the buffer fills leaves room for the next pass of the loop.
    if (buffer_.size() == kWriteBufferSize) {
      if (auto r = flush(); !r) return r;
    }
  }
  return {};
}

Result<void> OggPageWriter::flush() {
  if (auto r = write_all(fd_, buffer_.data(), buffer_.size()); !r) return r;
  buffer_.clear();
  return {};
}

Result<void> encode_ogg_opus(const std::filesystem::path& source,
                             const std::filesystem::path& destination) {
  auto audio = read_pcm_wav(source);
  if (!audio) return fail(audio.error());
  auto encoding = encode_opus_packets(*audio);
  if (!encoding) return fail(encoding.error());
  audio->samples = {};

  const std::vector<uint8_t> head = build_opus_head(encoding->channels, encoding->pre_skip);
  const std::vector<uint8_t> tags = build_opus_tags(OpusTags{opus_vendor_string(), {}});
  std::vector<uint8_t> headers = head;
  headers.insert(headers.end(), tags.begin(), tags.end());
  uint32_t serial = fnv1a_32(headers);
  if (serial == 0) serial = 1;

  // Created only once decoding and encoding have succeeded, so a bad source leaves no new file
  // behind.
  auto fd = create_new_file(destination);
  if (!fd) return fail(fd.error());
  OggPageWriter writer(fd->get(), serial);
  if (auto r = writer.write_header_page(head, kBeginOfStream); !r) return r;
  if (auto r = writer.write_header_page(tags, 0); !r) return r;

  uint64_t granule = 0;
  // The last granule counts the input plus the pre-skip but not the padding, which lets players
  // trim the tail: 48000 frames end at 48312, although their 51 packets hold 48960 samples.
  uint64_t final_granule;
  if (__builtin_add_overflow(encoding->input_frames, uint64_t{encoding->pre_skip},
                             &final_granule) ||
      final_granule > static_cast<uint64_t>(INT64_MAX)) {
    return fail(validation_error("audio_conversion"));
  }
  const size_t count = encoding->packets.size();
  for (size_t k = 0; k < count; ++k) {
    const auto& packet = encoding->packets[k];
    const int duration = packet.empty()
                             ? OPUS_INVALID_PACKET
                             : opus_packet_get_nb_samples(
                                   packet.data(), static_cast<opus_int32>(packet.size()), 48000);
    if (duration <= 0) return fail(audio_conversion_failed());
    if (k + 1 == count) {
      granule = final_granule;
    } else if (__builtin_add_overflow(granule, static_cast<uint64_t>(duration), &granule) ||
               granule > static_cast<uint64_t>(INT64_MAX)) {
      return fail(validation_error("audio_conversion"));
    }
    if (auto r = writer.add_packet(packet, granule); !r) return r;
  }
  if (auto r = writer.finish(); !r) return r;
  return sync_and_close(*fd);
}

}  // namespace quorlen::audio
