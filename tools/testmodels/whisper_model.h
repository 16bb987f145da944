#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quorlen::testmodels {

// The shape of a random-weight whisper model. Audio and text sides share the
// width, head count and layer count; the contexts (1500 audio, 448 text), the
// 80 mel bands and the F16 weight type are those of the published models.
struct WhisperModelShape {
  bool multilingual = false;  // vocabulary of 51865 tokens, else 51864 (English only)
  std::int32_t n_state = 32;  // at least 8, divisible by n_head
  std::int32_t n_head = 1;
  std::int32_t n_layer = 4;  // 4, 6, 12, 24 or 32
};

// The shape the tests and the benchmark use: the smallest that whisper.cpp
// runs like a real model.
inline constexpr WhisperModelShape kTinyWhisperShape{};

// Writes a ggml whisper model file of that shape whose weights come from a
// generator seeded with seed: the same shape and seed give the same bytes.
// Answers a reason text when the shape is not one whisper.cpp loads or the
// file cannot be written.
std::expected<void, std::string> write_whisper_model(const std::filesystem::path& out,
                                                     const WhisperModelShape& shape,
                                                     std::uint64_t seed);

}  // namespace quorlen::testmodels
