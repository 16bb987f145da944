#include "infrastructure/audio/webm_writer.h"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPacketMillis = 20;
constexpr uint8_t kTrackNumber = 1;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// EBML variable-length size of the shortest width: w bytes hold up to 2^(7w) - 2,
// since the all-ones value means "unknown".
Result<void> put_size(Bytes& out, uint64_t size) {
  int width = 1;
  while (width <= 8 && size > (uint64_t{1} << (7 * width)) - 2) ++width;
  if (width > 8) return fail(validation_error("audio_conversion"));
  uint64_t coded = size | (uint64_t{1} << (7 * width));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(coded >> (8 * i)));
  return {};
}

Result<void> put_element(Bytes& out, std::initializer_list<uint8_t> id, const Bytes& payload) {
  out.insert(out.end(), id);
  if (auto r = put_size(out, payload.size()); !r) return r;
  append(out, payload);
  return {};
}

Bytes uint_payload(uint64_t value) {
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

Bytes float_payload(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

Bytes text_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

Result<void> put_uint(Bytes& out, std::initializer_list<uint8_t> id, uint64_t value) {
  return put_element(out, id, uint_payload(value));
}

Result<Bytes> ebml_header() {
  Bytes children;
  for (auto r : {put_uint(children, {0x42, 0x86}, 1), put_uint(children, {0x42, 0xF7}, 1),
                 put_uint(children, {0x42, 0xF2}, 4), put_uint(children, {0x42, 0xF3}, 8),
                 put_element(children, {0x42, 0x82}, text_payload("webm")),
                 put_uint(children, {0x42, 0x87}, 2), put_uint(children, {0x42, 0x85}, 2)}) {
    if (!r) return fail(r.error());
  }
  Bytes out;
  if (auto r = put_element(out, {0x1A, 0x45, 0xDF, 0xA3}, children); !r) return fail(r.error());
  return out;
}

Result<Bytes> info_and_tracks(const OpusEncoding& encoding) {
  Bytes info;
  if (auto r = put_uint(info, {0x2A, 0xD7, 0xB1}, 1'000'000); !r) return fail(r.error());
  Bytes audio;
  if (auto r = put_element(audio, {0xB5}, float_payload(48000.0)); !r) return fail(r.error());
  if (auto r = put_uint(audio, {0x9F}, encoding.channels); !r) return fail(r.error());
  Bytes entry;
  for (auto r :
       {put_uint(entry, {0xD7}, kTrackNumber), put_uint(entry, {0x83}, 2),
        put_element(entry, {0x86}, text_payload("A_OPUS")),
        put_element(entry, {0x63, 0xA2}, build_opus_head(encoding.channels, encoding.pre_skip)),
        put_element(entry, {0xE1}, audio)}) {
    if (!r) return fail(r.error());
  }
  Bytes tracks;
  if (auto r = put_element(tracks, {0xAE}, entry); !r) return fail(r.error());
  Bytes out;
  if (auto r = put_element(out, {0x15, 0x49, 0xA9, 0x66}, info); !r) return fail(r.error());
  if (auto r = put_element(out, {0x16, 0x54, 0xAE, 0x6B}, tracks); !r) return fail(r.error());
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> build_webm_document(const OpusEncoding& encoding) {
  auto header = ebml_header();
  if (!header) return fail(header.error());
  Bytes document = std::move(*header);
  const uint8_t segment[] = {0x18, 0x53, 0x80, 0x67, 0x1F, 0xFF, 0xFF, 0xFF};
  document.insert(document.end(), std::begin(segment), std::end(segment));
  auto tracks = info_and_tracks(encoding);
  if (!tracks) return fail(tracks.error());
  append(document, *tracks);

  Bytes cluster;  // children of the open cluster
  size_t blocks = 0;
  uint64_t cluster_time = 0;
  auto close_cluster = [&]() -> Result<void> {
    if (blocks == 0) return {};
    auto r = put_element(document, {0x1F, 0x43, 0xB6, 0x75}, cluster);
    cluster.clear();
    blocks = 0;
    return r;
  };
  for (size_t k = 0; k < encoding.packets.size(); ++k) {
    uint64_t time;
    if (__builtin_mul_overflow(uint64_t{k}, kPacketMillis, &time)) {
      return fail(validation_error("audio_conversion"));
    }
    if (blocks == kWebmBlocksPerCluster ||
        (blocks > 0 && time - cluster_time > uint64_t{std::numeric_limits<int16_t>::max()})) {
      if (auto r = close_cluster(); !r) return fail(r.error());
    }
    if (blocks == 0) {
      cluster_time = time;
      if (auto r = put_uint(cluster, {0xE7}, cluster_time); !r) return fail(r.error());
    }
    const auto relative = static_cast<uint16_t>(time - cluster_time);
    Bytes block = {static_cast<uint8_t>(0x80 | kTrackNumber), static_cast<uint8_t>(relative >> 8),
                   static_cast<uint8_t>(relative), 0x80};
    append(block, encoding.packets[k]);
    if (auto r = put_element(cluster, {0xA3}, block); !r) return fail(r.error());
    ++blocks;
  }
  if (auto r = close_cluster(); !r) return fail(r.error());
  return document;
}

Result<void> encode_webm_opus(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
  auto audio = read_pcm_wav(source);
  if (!audio) return fail(audio.error());
  auto encoding = encode_opus_packets(*audio);
  if (!encoding) return fail(encoding.error());
  audio->samples = {};
  auto document = build_webm_document(*encoding);
  if (!document) return fail(document.error());

  auto fd = create_new_file(destination);
  if (!fd) return fail(fd.error());
  if (auto r = write_all(fd->get(), document->data(), document->size()); !r) return r;
  return sync_and_close(*fd);
}

}  // namespace quorlen::audio
