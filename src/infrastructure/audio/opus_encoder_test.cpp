/*
 * Tests encode_opus_packets on generated sine waves: how many packets come out, whether decoding
 * them restores the input at the stated pre-skip, and which inputs are refused. The library's own
 * packet functions and decoder serve as the reference.
 */
#include "infrastructure/audio/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

namespace quorlen::audio {
namespace {

// Channel c plays (c + 1) times the frequency, so in stereo the channels carry 440 and 880 Hz and
// a swap would show up as a decoding error.
PcmAudio sine(size_t frames, uint16_t channels, float frequency = 440.0f) {
  PcmAudio audio;
  audio.channels = channels;
  audio.sample_rate = 48000;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < channels; ++c) {
      audio.samples[i * channels + c] =
          0.5f * std::sin(2.0f * 3.14159265f * frequency * (c + 1) * i / 48000.0f);
    }
  }
  return audio;
}

TEST(OpusEncode, PacketCountCoversPreSkipAndInput) {
  struct Case {
    size_t frames;
    size_t packets;
  };
  for (auto c :
       {Case{48000, 51}, Case{648, 1}, Case{649, 2}, Case{1, 1}, Case{1608, 2}, Case{1609, 3}}) {
    SCOPED_TRACE(c.frames);
    auto encoding = encode_opus_packets(sine(c.frames, 1));
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->packets.size(), c.packets);
    EXPECT_EQ(encoding->input_frames, c.frames);
    EXPECT_EQ(encoding->pre_skip, 312);
    for (const auto& packet : encoding->packets) {
      EXPECT_EQ(
          opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000),
          960);
      EXPECT_EQ(opus_packet_get_nb_frames(packet.data(), static_cast<opus_int32>(packet.size())),
                1);
    }
  }
}

// Decoding and dropping the pre-skip gives back the input, aligned to the sample.
TEST(OpusEncode, PreSkipMatchesTheEncoderDelay) {
  for (uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(channels);
    PcmAudio input = sine(48000, channels);
    auto encoding = encode_opus_packets(input);
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->channels, channels);
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, channels, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    std::vector<float> frame(960 * channels);
    for (const auto& packet : encoding->packets) {
      EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), channels);
      int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                frame.data(), 960, 0);
      ASSERT_EQ(n, 960);
      decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    opus_decoder_destroy(decoder);
    size_t bytes = 0;
    for (const auto& packet : encoding->packets) bytes += packet.size();
    // Each packet lasts 0.02 seconds. The rate is variable, so the average may stray 20 percent
    // from the target.
    const double bitrate = bytes * 8.0 / (encoding->packets.size() * 0.02);
    EXPECT_NEAR(bitrate, 48000.0 * channels, 0.2 * 48000.0 * channels);
    ASSERT_GE(decoded.size(), (312 + 48000u) * channels);
    // Root mean square difference between input and output when the assumed delay is off by lag
    // samples. It skips the first and last 4800 frames, leaving 38400 per channel away from the
    // edges.
    auto error_at = [&](int lag) {
      double sum = 0;
      for (size_t i = 4800 * channels; i < 43200u * channels; ++i) {
        double d = decoded[i + (312 + lag) * channels] - input.samples[i];
        sum += d * d;
      }
      return std::sqrt(sum / (38400.0 * channels));
    };
    EXPECT_LT(error_at(0), 0.05);
    // Three samples at 440 Hz are about 0.17 radians, enough to raise the error clearly, so a
    // wrong pre-skip fails in either direction.
    EXPECT_GT(error_at(3), 2 * error_at(0));
    EXPECT_GT(error_at(-3), 2 * error_at(0));
  }
}

TEST(OpusEncode, Refusals) {
  PcmAudio slow = sine(100, 1);
  slow.sample_rate = 44100;
  auto a = encode_opus_packets(slow);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "audio_invalid");
  auto b = encode_opus_packets(sine(0, 1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, "audio_invalid");
  // Rate and length are valid here, so the call gets past the first check and fails on the channel
  // count.
  auto c = encode_opus_packets(sine(100, 3));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), make_error("audio_conversion_failed", "error.audioConversionFailed", false));
}

}  // namespace
}  // namespace quorlen::audio
