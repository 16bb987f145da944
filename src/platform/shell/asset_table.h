#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace quorlen::shell {

// One embedded front-end file: its key ("/index.html") and its bytes as one Brotli stream.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// Inline-script hashes of one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The generated, read-only table of front-end files. Lookup is a perfect hash: slots has
// a power-of-two size, each slot holds an index into files or -1.
struct AssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::int16_t> slots;
  std::uint64_t seed = 0;
  // "'sha256-...'" of every script file, added to every page's policy.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_hashes;

  const EmbeddedFile* find(std::string_view key) const;
  std::span<const std::string_view> inline_hashes(std::string_view page) const;
};

// The slot hash used by the generated table; the generator picks seed so that no two
// keys share a slot.
std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed);

// Unpacks one Brotli stream.
Result<std::string> brotli_unpack(std::span<const std::uint8_t> stream);

}  // namespace quorlen::shell
