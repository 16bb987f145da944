#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quorlen::whisper {

// The metadata of path with symbolic links followed; none when it cannot be read.
std::optional<struct stat> stat_following(const std::filesystem::path& path);

// One read of up to buffer.size() bytes, retried when interrupted; 0 at the
// end of the file, none on failure.
std::optional<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

// The whole file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quorlen::whisper
