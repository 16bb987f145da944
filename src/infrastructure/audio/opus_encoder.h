#pragma once

#include <cstdint>
#include <vector>

#include "common/app_error.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {

// Samples per channel in every packet (20 ms at 48 kHz).
inline constexpr uint32_t kOpusFrameSize = 960;
// The encoder's look-ahead (2.5 ms) plus its delay compensation (4 ms).
inline constexpr uint16_t kOpusPreSkip = 312;

struct OpusEncoding {
  std::vector<std::vector<uint8_t>> packets;  // one 960-sample frame each, in order
  uint16_t pre_skip = kOpusPreSkip;
  uint64_t input_frames = 0;  // before the zero padding at the end
  uint8_t channels = 1;
};

// Encodes 48 kHz audio into ceil((frames + 312) / 960) packets, the last ones padded
// with zeros: general-audio mode, full band, complexity 9, 48 kbit/s per channel.
Result<OpusEncoding> encode_opus_packets(const PcmAudio& audio);

// "audio_conversion_failed" with its message key.
AppError audio_conversion_failed();

}  // namespace quorlen::audio
