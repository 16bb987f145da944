#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/diarization/run_diarization.h"

namespace quorlen::diarization {

// The longest timeline a live session's chunks may span: what a run takes.
inline constexpr std::uint64_t kMaxLiveTimelineSamples = kMaxDiarizationSamples;

// One recorded chunk and where it starts on the session's timeline.
struct LiveChunk {
  std::filesystem::path path;
  std::int64_t start_ms = 0;

  bool operator==(const LiveChunk&) const = default;
};

// The start of a chunk file name: extension exactly "wav", and the name
// without it cut at every "-" into "chunk" or "desktop", a signed decimal that
// fits 64 bits, then any further pieces. None for any other name.
std::optional<std::int64_t> live_chunk_start(std::string_view file_name);

// The folder's chunks in listing order: regular files (links not followed)
// with a chunk name. A failure to list the folder or to read an entry or its
// type: "filesystem_operation_failed".
Result<std::vector<LiveChunk>> list_live_chunks(const std::filesystem::path& folder);

// Decodes every chunk to 16 kHz mono and mixes them onto one timeline: each at
// 16 samples per millisecond of its start, by start (listing order on equal
// starts), overlapping samples averaged, gaps silent. A chunk that does not
// decode or starts before 0: "diarization_audio_invalid"; chunks that decode
// to no samples or another rate are skipped, and none left is
// "diarization_audio_empty"; a timeline past kMaxLiveTimelineSamples is
// "diarization_audio_too_long".
Result<std::vector<float>> mix_live_chunks(std::span<const LiveChunk> chunks);

}  // namespace quorlen::diarization
