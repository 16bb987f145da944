/*
 * Encodes PCM samples into a list of Opus packets held in memory. encode_opus_packets checks the
 * input, sets up one encoder and passes it consecutive 20 ms frames in order, since the encoder
 * carries state from one frame to the next. The packet count is fixed in advance so that the
 * encoder's delay is covered as well as the input. Any library error discards the packets made so
 * far.
 */
#include "infrastructure/audio/opus_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <memory>

namespace quorlen::audio {
namespace {

// Large enough for any single-frame packet.
constexpr int kMaxPacketBytes = 4000;

// Lets the unique_ptr release the encoder on every return path, including the early failures.
struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<OpusEncoder, EncoderDeleter>;

}  // namespace

AppError audio_conversion_failed() {
  return make_error("audio_conversion_failed", "error.audioConversionFailed", false);
}

Result<OpusEncoding> encode_opus_packets(const PcmAudio& audio) {
  if (audio.sample_rate != 48000 || audio.samples.empty()) {
    return fail(make_error("audio_invalid", "error.generic", false));
  }
  if (audio.channels != 1 && audio.channels != 2) return fail(audio_conversion_failed());
  const int channels = audio.channels;

  int error = OPUS_OK;
  EncoderPtr encoder(opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error));
  if (!encoder || error != OPUS_OK) return fail(audio_conversion_failed());
  const opus_int32 bitrate = channels == 1 ? 48000 : 96000;
  if (opus_encoder_ctl(encoder.get(), OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(9)) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate)) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(1)) != OPUS_OK ||
      opus_encoder_ctl(encoder.get(), OPUS_SET_VBR_CONSTRAINT(1)) != OPUS_OK) {
    return fail(audio_conversion_failed());
  }

  OpusEncoding result;
  result.channels = static_cast<uint8_t>(channels);
  result.input_frames = audio.frame_count();
  // Rounds up so the delayed end of the input is still encoded: 48000 frames give (48000 + 312 +
  // 959) / 960 = 51 packets, the last of them pure silence.
  const uint64_t packet_count =
      (result.input_frames + kOpusPreSkip + kOpusFrameSize - 1) / kOpusFrameSize;
  result.packets.reserve(packet_count);

  const size_t frame_samples = size_t{kOpusFrameSize} * channels;
  std::vector<float> padded(frame_samples);
  uint8_t buffer[kMaxPacketBytes];
  for (uint64_t k = 0; k < packet_count; ++k) {
    const size_t start = k * frame_samples;
    const float* input;
    // Whole frames are read in place; only a frame reaching past the end is copied into the padded
    // buffer.
    if (start + frame_samples <= audio.samples.size()) {
      input = audio.samples.data() + start;
    } else {
      std::fill(padded.begin(), padded.end(), 0.0f);
      // When start is at or past the end there is nothing to copy, and the frame stays all zeros.
      if (start < audio.samples.size()) {
        std::copy(audio.samples.begin() + static_cast<ptrdiff_t>(start), audio.samples.end(),
                  padded.begin());
      }
      input = padded.data();
    }
    const opus_int32 bytes =
        opus_encode_float(encoder.get(), input, kOpusFrameSize, buffer, kMaxPacketBytes);
    if (bytes < 0) return fail(audio_conversion_failed());
    // Copies the bytes out, because the next pass overwrites buffer.
    result.packets.emplace_back(buffer, buffer + bytes);
  }
  return result;
}

}  // namespace quorlen::audio
