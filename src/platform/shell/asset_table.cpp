/*
 * Looks up embedded files by key in a pre-built hash table and unpacks their Brotli streams into
 * strings. A lookup hashes the key with the table's seed, reads one slot and confirms the key,
 * with no probing, so the table must have been built with this same hash.
 */
#include "platform/shell/asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace quorlen::shell {

std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  // FNV-1a over the key, started from the seed.
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
  if (slots.empty()) return nullptr;
  // The mask acts as a modulo only because the slot count is a power of two: with 8 slots it keeps
  // the low three bits.
  std::int16_t index = slots[asset_key_hash(key, seed) & (slots.size() - 1)];
  if (index < 0 || static_cast<size_t>(index) >= files.size()) return nullptr;
  const EmbeddedFile& file = files[static_cast<size_t>(index)];
  // An unknown key can land on an occupied slot, so the stored key has to be compared.
  return file.key == key ? &file : nullptr;
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const {
  for (const PageScriptHashes& entry : page_hashes) {
    if (entry.page == page) return entry.hashes;
  }
  return {};
}

Result<std::string> brotli_unpack(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail(make_error("asset_unpack_failed", "error.generic", false));
  std::string out;
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    std::uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    // Bytes left over after the stream's end count as a failure, and so does a truncated stream,
    // where the decoder asks for input that is not there.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return fail(make_error("asset_unpack_failed", "error.generic", false));
  }
}

}  // namespace quorlen::shell
