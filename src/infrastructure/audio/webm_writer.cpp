/*
 * Turns a PCM WAV file into a WebM file with one Opus track. encode_webm_opus reads and encodes
 * the source, then build_webm_document lays the packets out in memory as EBML elements, children
 * first, since an element's size precedes its payload. The Segment holds SeekHead, Info, Tracks,
 * Clusters and Cues in that order, and the offsets in SeekHead and Cues depend on it. Errors
 * travel up as Result, and the destination is created only once the whole document exists.
 */
#include "infrastructure/audio/webm_writer.h"

#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>

#include "common/uuid.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;

using Id = std::array<uint8_t, 4>;

// Block times are the packet index times this, so packets have to last 20 ms, which is 960 samples
// at 48 kHz.
constexpr uint64_t kPacketMillis = 20;
constexpr uint8_t kTrackNumber = 1;
// 80 ms, in the nanoseconds SeekPreRoll is counted in.
constexpr uint64_t kSeekPreRollNs = 80'000'000;
// Ids carry their own length marker bits and are written as they stand, never through put_size.
constexpr Id kInfoId = {0x15, 0x49, 0xA9, 0x66};
constexpr Id kTracksId = {0x16, 0x54, 0xAE, 0x6B};
constexpr Id kClusterId = {0x1F, 0x43, 0xB6, 0x75};
constexpr Id kCuesId = {0x1C, 0x53, 0xBB, 0x6B};

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// EBML variable-length size of the shortest width: w bytes hold up to 2^(7w) - 2,
// since the all-ones value means "unknown".
Result<void> put_size(Bytes& out, uint64_t size) {
  int width = 1;
  while (width <= 8 && size > (uint64_t{1} << (7 * width)) - 2) ++width;
  if (width > 8) return fail(validation_error("audio_conversion"));
  // The marker bit just above the value tells a reader the width: 126 is written FE, while 127
  // needs two bytes, 40 7F.
  uint64_t coded = size | (uint64_t{1} << (7 * width));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(coded >> (8 * i)));
  return {};
}

Result<void> put_element(Bytes& out, std::span<const uint8_t> id, const Bytes& payload) {
  out.insert(out.end(), id.begin(), id.end());
  // A failure here leaves the id in out, so callers give the buffer up.
  if (auto r = put_size(out, payload.size()); !r) return r;
  append(out, payload);
  return {};
}

Result<void> put_element(Bytes& out, std::initializer_list<uint8_t> id, const Bytes& payload) {
  return put_element(out, std::span<const uint8_t>(id.begin(), id.size()), payload);
}

// Big-endian in the fewest bytes, but at least one: 0 gives 00 and 1,000,000 gives 0F 42 40.
// Stopping at 8 bytes keeps the shift below 64.
Bytes uint_payload(uint64_t value) {
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// The eight IEEE 754 bytes, high byte first: 48000.0 gives 40 E7 70 00 00 00 00 00.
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

// DocTypeVersion 4: CodecDelay, SeekPreRoll and DiscardPadding are version 4
// elements. A version 2 reader still plays the file, skipping what it lacks.
Result<Bytes> ebml_header() {
  Bytes children;
  // A braced list is evaluated left to right, so the children land in the order written. All of
  // them run before the loop looks for the first error.
  for (auto r : {put_uint(children, {0x42, 0x86}, 1), put_uint(children, {0x42, 0xF7}, 1),
                 put_uint(children, {0x42, 0xF2}, 4), put_uint(children, {0x42, 0xF3}, 8),
                 put_element(children, {0x42, 0x82}, text_payload("webm")),
                 put_uint(children, {0x42, 0x87}, 4), put_uint(children, {0x42, 0x85}, 2)}) {
    if (!r) return fail(r.error());
  }
  Bytes out;
  if (auto r = put_element(out, {0x1A, 0x45, 0xDF, 0xA3}, children); !r) return fail(r.error());
  return out;
}

// Nanoseconds of a count of 48 kHz samples, to the nearest (as readers turn them back).
uint64_t samples_to_ns(uint64_t samples) { return (samples * 1'000'000'000 + 24'000) / 48'000; }

// A signed integer element's payload of a non-negative value: the fewest bytes that
// keep the sign bit clear.
Bytes signed_payload(uint64_t value) {
  // 480 samples of padding are 10,000,000 ns, or 98 96 80; its top bit is set and would read as
  // negative, so it becomes 00 98 96 80.
  Bytes out = uint_payload(value);
  if ((out.front() & 0x80) != 0) out.insert(out.begin(), 0);
  return out;
}

Result<Bytes> info_element(const OpusEncoding& encoding) {
  Bytes info;
  // A tick of 1,000,000 ns makes the duration, cluster times and cue times milliseconds.
  if (auto r = put_uint(info, {0x2A, 0xD7, 0xB1}, 1'000'000); !r) return fail(r.error());
  // In TimecodeScale units (ms): the input's own length.
  const double duration = static_cast<double>(encoding.input_frames) * 1000.0 / 48000.0;
  if (auto r = put_element(info, {0x44, 0x89}, float_payload(duration)); !r) return fail(r.error());
  Bytes out;
  if (auto r = put_element(out, kInfoId, info); !r) return fail(r.error());
  return out;
}

// The pre-skip is stated twice, in samples in the Opus header and in nanoseconds as CodecDelay;
// both come from encoding.pre_skip so that they agree. A pre-skip of 312 samples gives 6,500,000
// ns.
Result<Bytes> tracks_element(const OpusEncoding& encoding, uint64_t track_uid) {
  Bytes audio;
  if (auto r = put_element(audio, {0xB5}, float_payload(48000.0)); !r) return fail(r.error());
  if (auto r = put_uint(audio, {0x9F}, encoding.channels); !r) return fail(r.error());
  Bytes entry;
  for (auto r :
       {put_uint(entry, {0xD7}, kTrackNumber), put_uint(entry, {0x73, 0xC5}, track_uid),
        put_uint(entry, {0x83}, 2), put_element(entry, {0x86}, text_payload("A_OPUS")),
        put_element(entry, {0x63, 0xA2}, build_opus_head(encoding.channels, encoding.pre_skip)),
        put_uint(entry, {0x56, 0xAA}, samples_to_ns(encoding.pre_skip)),
        put_uint(entry, {0x56, 0xBB}, kSeekPreRollNs), put_element(entry, {0xE1}, audio)}) {
    if (!r) return fail(r.error());
  }
  Bytes tracks;
  if (auto r = put_element(tracks, {0xAE}, entry); !r) return fail(r.error());
  Bytes out;
  if (auto r = put_element(out, kTracksId, tracks); !r) return fail(r.error());
  return out;
}

struct Cluster {
  uint64_t time = 0;  // ms
  // The whole encoded Cluster, empty until close_cluster fills it.
  Bytes element;
};

// The clusters of the packets; the last block is a BlockGroup whose DiscardPadding
// trims the silence that pads the last packet.
Result<std::vector<Cluster>> clusters_of(const OpusEncoding& encoding) {
  uint64_t decoded;
  if (__builtin_mul_overflow(uint64_t{encoding.packets.size()}, uint64_t{kOpusFrameSize},
                             &decoded) ||
      decoded < encoding.input_frames + encoding.pre_skip) {
    return fail(validation_error("audio_conversion"));
  }
  // Cannot wrap, since the check above refuses packets that decode to less than the input plus
  // pre-skip. With 960-sample frames, two packets for 1000 input frames and a pre-skip of 312
  // leave 1920 - 1000 - 312 = 608 samples to discard.
  const uint64_t padding = decoded - encoding.input_frames - encoding.pre_skip;

  std::vector<Cluster> clusters;
  Bytes children;  // of the open cluster
  size_t blocks = 0;
  // Writes into clusters.back(), so it has to run before the next cluster is pushed. Without open
  // blocks it does nothing, which covers an encoding with no packets.
  auto close_cluster = [&]() -> Result<void> {
    if (blocks == 0) return {};
    auto r = put_element(clusters.back().element, kClusterId, children);
    children.clear();
    blocks = 0;
    return r;
  };
  for (size_t k = 0; k < encoding.packets.size(); ++k) {
    uint64_t time;
    if (__builtin_mul_overflow(uint64_t{k}, kPacketMillis, &time)) {
      return fail(validation_error("audio_conversion"));
    }
    // A block stores its time as a signed 16-bit offset from its cluster: 32,760 ms still fits,
    // 32,780 ms opens a new cluster. Testing blocks first keeps back() off an empty vector.
    if (blocks == kWebmBlocksPerCluster ||
        (blocks > 0 &&
         time - clusters.back().time > uint64_t{std::numeric_limits<int16_t>::max()})) {
      if (auto r = close_cluster(); !r) return fail(r.error());
    }
    if (blocks == 0) {
      clusters.push_back({time, {}});
      if (auto r = put_uint(children, {0xE7}, time); !r) return fail(r.error());
    }
    const bool last = k + 1 == encoding.packets.size();
    const auto relative = static_cast<uint16_t>(time - clusters.back().time);
    // Track number with its EBML marker bit, two bytes of relative time, then flags. The 0x80 flag
    // marks a keyframe in a SimpleBlock; a Block inside a BlockGroup has no such flag.
    Bytes block = {static_cast<uint8_t>(0x80 | kTrackNumber), static_cast<uint8_t>(relative >> 8),
                   static_cast<uint8_t>(relative), static_cast<uint8_t>(last ? 0x00 : 0x80)};
    append(block, encoding.packets[k]);
    // A SimpleBlock cannot carry DiscardPadding, so only the last packet takes the BlockGroup
    // form.
    if (!last) {
      if (auto r = put_element(children, {0xA3}, block); !r) return fail(r.error());
    } else {
      Bytes group;
      if (auto r = put_element(group, {0xA1}, block); !r) return fail(r.error());
      if (auto r = put_element(group, {0x75, 0xA2}, signed_payload(samples_to_ns(padding))); !r) {
        return fail(r.error());
      }
      if (auto r = put_element(children, {0xA0}, group); !r) return fail(r.error());
    }
    ++blocks;
  }
  if (auto r = close_cluster(); !r) return fail(r.error());
  return clusters;
}

// One cue point per cluster; first_cluster is the first one's offset in the Segment.
Result<Bytes> cues_element(const std::vector<Cluster>& clusters, uint64_t first_cluster) {
  Bytes points;
  uint64_t at = first_cluster;
  for (const Cluster& cluster : clusters) {
    Bytes position;
    if (auto r = put_uint(position, {0xF7}, kTrackNumber); !r) return fail(r.error());
    if (auto r = put_uint(position, {0xF1}, at); !r) return fail(r.error());
    Bytes point;
    if (auto r = put_uint(point, {0xB3}, cluster.time); !r) return fail(r.error());
    if (auto r = put_element(point, {0xB7}, position); !r) return fail(r.error());
    if (auto r = put_element(points, {0xBB}, point); !r) return fail(r.error());
    // Holds only while the clusters are written back to back in this order.
    at += cluster.element.size();
  }
  Bytes out;
  if (auto r = put_element(out, kCuesId, points); !r) return fail(r.error());
  return out;
}

// Positions count from the first byte after the Segment's id and size, and each target id is
// stored as its raw bytes.
Result<Bytes> seek_head_element(std::initializer_list<std::pair<Id, uint64_t>> targets) {
  Bytes seeks;
  for (const auto& [id, position] : targets) {
    Bytes seek;
    if (auto r = put_element(seek, {0x53, 0xAB}, Bytes(id.begin(), id.end())); !r) {
      return fail(r.error());
    }
    if (auto r = put_uint(seek, {0x53, 0xAC}, position); !r) return fail(r.error());
    if (auto r = put_element(seeks, {0x4D, 0xBB}, seek); !r) return fail(r.error());
  }
  Bytes out;
  if (auto r = put_element(out, {0x11, 0x4D, 0x9B, 0x74}, seeks); !r) return fail(r.error());
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> build_webm_document(const OpusEncoding& encoding, uint64_t track_uid) {
  auto header = ebml_header();
  if (!header) return fail(header.error());
  auto info = info_element(encoding);
  if (!info) return fail(info.error());
  auto tracks = tracks_element(encoding, track_uid);
  if (!tracks) return fail(tracks.error());
  auto clusters = clusters_of(encoding);
  if (!clusters) return fail(clusters.error());
  uint64_t clusters_size = 0;
  for (const Cluster& cluster : *clusters) clusters_size += cluster.element.size();

  // The SeekHead comes first and names positions after itself: lay out again until its
  // size stays the same (it only grows, so this ends).
  Bytes seek_head;
  Bytes cues;
  // Positions take more bytes as they grow: Tracks at 250 fits one byte in the first pass, but the
  // SeekHead's own length then pushes it past 255 and it needs two. Cues are rebuilt each pass
  // because they hold cluster offsets; being last, their size moves nothing.
  for (size_t assumed = 0;; assumed = seek_head.size()) {
    const uint64_t info_at = assumed;
    const uint64_t tracks_at = info_at + info->size();
    const uint64_t clusters_at = tracks_at + tracks->size();
    auto cue_points = cues_element(*clusters, clusters_at);
    if (!cue_points) return fail(cue_points.error());
    auto seeks = seek_head_element(
        {{kInfoId, info_at}, {kTracksId, tracks_at}, {kCuesId, clusters_at + clusters_size}});
    if (!seeks) return fail(seeks.error());
    seek_head = std::move(*seeks);
    cues = std::move(*cue_points);
    if (seek_head.size() == assumed) break;
  }

  Bytes document = std::move(*header);
  // The Segment id, then a four-byte size of all ones, meaning unknown, so the Segment's length is
  // never computed.
  const uint8_t segment[] = {0x18, 0x53, 0x80, 0x67, 0x1F, 0xFF, 0xFF, 0xFF};
  document.insert(document.end(), std::begin(segment), std::end(segment));
  // This order has to match the offsets laid out in the loop above.
  append(document, seek_head);
  append(document, *info);
  append(document, *tracks);
  for (const Cluster& cluster : *clusters) append(document, cluster.element);
  append(document, cues);
  return document;
}

Result<void> encode_webm_opus(const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
  auto audio = read_pcm_wav(source);
  if (!audio) return fail(audio.error());
  auto encoding = encode_opus_packets(*audio);
  if (!encoding) return fail(encoding.error());
  audio->samples = {};
  uint64_t track_uid = 0;
  // Matroska does not allow a track UID of zero, so a zero draw is repeated.
  while (track_uid == 0) {
    if (!fill_random(&track_uid, sizeof track_uid)) return fail(filesystem_error());
  }
  auto document = build_webm_document(*encoding, track_uid);
  if (!document) return fail(document.error());

  // Nothing touches the destination before this point, so a source that cannot be read or encoded
  // leaves no file behind.
  auto fd = create_new_file(destination);
  if (!fd) return fail(fd.error());
  if (auto r = write_all(fd->get(), document->data(), document->size()); !r) return r;
  return sync_and_close(*fd);
}

}  // namespace quorlen::audio
