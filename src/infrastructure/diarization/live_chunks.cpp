/*
 * Finds the recorded chunks of a live session and mixes them into one 16 kHz track. Listing keeps
 * the regular files whose names carry a start time; mixing decodes them, orders them by start and
 * averages them where they overlap. The two steps share nothing but the list of chunks, so a
 * caller may also build that list itself, with other file names. The timeline's length is settled
 * and checked before the mix is allocated.
 */
#include "infrastructure/diarization/live_chunks.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "infrastructure/diarization/speaker_stack.h"

namespace quorlen::diarization {
namespace {

// An optional sign and at least one digit, nothing else, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // from_chars reads a leading minus but no plus, so one plus is cut off first; "++1" still has
  // one left and fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Compares with the room left above a, since a + b could already have wrapped when tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct DecodedChunk {
  std::int64_t start_ms = 0;
  std::vector<float> samples;
};

}  // namespace

std::optional<std::int64_t> live_chunk_start(std::string_view file_name) {
  const std::filesystem::path name(file_name);
  if (name.extension() != ".wav") return std::nullopt;
  // Must outlive the views below, which point into it.
  const std::string stem = name.stem().string();
  const std::string_view text(stem);
  const std::size_t first_cut = text.find('-');
  if (first_cut == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, first_cut);
  if (kind != "chunk" && kind != "desktop") return std::nullopt;
  // Ends at the next "-": "chunk-5-extra" gives "5", while "chunk--5" gives an empty piece and no
  // start. A file name therefore never yields a negative start.
  std::string_view second = text.substr(first_cut + 1);
  second = second.substr(0, second.find('-'));
  return parse_signed(second);
}

Result<std::vector<LiveChunk>> list_live_chunks(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return fail(filesystem_error());
  std::vector<LiveChunk> chunks;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return fail(filesystem_error());
    const auto status = it->symlink_status(error);
    if (error) return fail(filesystem_error());
    if (!std::filesystem::is_regular_file(status)) continue;
    auto start = live_chunk_start(it->path().filename().native());
    if (start) chunks.push_back({it->path(), *start});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is caught here.
  if (error) return fail(filesystem_error());
  return chunks;
}

Result<std::vector<float>> mix_live_chunks(std::span<const LiveChunk> chunks) {
  std::vector<DecodedChunk> decoded;
  for (const LiveChunk& chunk : chunks) {
    auto audio = decode_audio_16k(chunk.path);
    if (!audio) return fail(audio.error());
    // Skipped before its start is looked at, so an empty chunk can neither stretch the timeline
    // nor fail it.
    if (audio->samples.empty() || audio->sample_rate != 16000) continue;
    decoded.push_back({chunk.start_ms, std::move(audio->samples)});
  }
  if (decoded.empty()) return fail(diarization_error("diarization_audio_empty"));
  std::stable_sort(
      decoded.begin(), decoded.end(),
      [](const DecodedChunk& a, const DecodedChunk& b) { return a.start_ms < b.start_ms; });

  std::vector<std::uint64_t> offsets;
  std::uint64_t length = 0;
  for (const DecodedChunk& chunk : decoded) {
    if (chunk.start_ms < 0) return fail(diarization_error("diarization_audio_invalid"));
    const auto start = static_cast<std::uint64_t>(chunk.start_ms);
    const std::uint64_t offset = start > std::numeric_limits<std::uint64_t>::max() / 16
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : start * 16;
    offsets.push_back(offset);
    // The furthest end counts, not the end of the last chunk, since an early long chunk may
    // outlast a later short one.
    length = std::max(length, saturating_add(offset, chunk.samples.size()));
  }
  if (length > kMaxLiveTimelineSamples)
    return fail(diarization_error("diarization_audio_too_long"));

  std::vector<float> mix(length, 0.0f);
  std::vector<std::uint8_t> counts(length, 0);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::size_t offset = offsets[i];
    for (std::size_t j = 0; j < decoded[i].samples.size(); ++j) {
      const float x = decoded[i].samples[j];
      float& value = mix[offset + j];
      std::uint8_t& count = counts[offset + j];
      // A zero count means no chunk covers this place yet. Recorded silence does count: 0.5 over a
      // silent chunk becomes 0.25, but over a gap stays 0.5.
      if (count == 0) {
        value = x;
      } else {
        // Running mean, so no sums are stored: 0.25 and then 0.5 give (0.5 + 1 x 0.25) / 2 =
        // 0.375.
        value =
            (x + static_cast<float>(count) * value) / static_cast<float>(std::min(count + 1, 255));
      }
      count = static_cast<std::uint8_t>(std::min(count + 1, 255));
    }
  }
  return mix;
}

}  // namespace quorlen::diarization
