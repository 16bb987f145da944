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
// with Info, Tracks (OpusHead as CodecPrivate) and clusters of SimpleBlocks.
Result<std::vector<uint8_t>> build_webm_document(const OpusEncoding& encoding);

// Decodes the WAV, encodes it and writes the WebM document to the new file
// destination in one piece, synchronised to disk.
Result<void> encode_webm_opus(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

}  // namespace quorlen::audio
