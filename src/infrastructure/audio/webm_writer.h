#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/audio/opus_encoder.h"

namespace quorlen::audio {

// Blocks per cluster (640 ms of 20 ms packets).
inline constexpr size_t kWebmBlocksPerCluster = 32;

// The whole WebM document for one Opus track: EBML header, a Segment of unknown size
// with a SeekHead (Info, Tracks, Cues), Info with the input's Duration, Tracks (track_uid,
// OpusHead as CodecPrivate, CodecDelay of the pre-skip, 80 ms SeekPreRoll), clusters of
// SimpleBlocks whose last block is a BlockGroup with the end's DiscardPadding, and Cues
// with one point per cluster.
Result<std::vector<uint8_t>> build_webm_document(const OpusEncoding& encoding, uint64_t track_uid);

// Decodes the WAV, encodes it and writes the WebM document, with a random non-zero
// TrackUID, to the new file destination in one piece, synchronised to disk.
Result<void> encode_webm_opus(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

}  // namespace quorlen::audio
