#pragma once

// The chunk walk every WAV reader of the program takes, over an open file.

#include <cstdint>
#include <expected>
#include <functional>

#include "sentarill/wav_chunks.h"

namespace quorlen::audio {

// The holes the file system reports in the file_size bytes of fd, as the walk takes them.
sentarill::WavZerosEnd file_holes(int fd, std::uint64_t file_size);

// sentarill::walk_wav_chunks over the file_size bytes of fd, read with pread; the holes the
// file system reports (file_holes) are passed as zeros without reading them.
std::expected<sentarill::WavLayout, sentarill::WavWalkError> walk_wav_file(
    int fd, std::uint64_t file_size,
    const std::function<bool(const sentarill::WavFmtFields&)>& accept_fmt = nullptr);

}  // namespace quorlen::audio
