#include "infrastructure/audio/webm_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/opus_headers.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;
using quorlen::testing::TempDir;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path write_sine(const TempDir& dir, const std::string& name, size_t frames,
                                 uint16_t channels) {
  PcmAudio audio;
  audio.channels = channels;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.03f);
  }
  auto path = dir / name;
  EXPECT_TRUE(write_pcm16_wav(audio, path));
  return path;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(WebmOpus, OneSecondOfMonoHasTwoClusters) {
  TempDir dir;
  auto wav = write_sine(dir, "one.wav", 48000, 1);
  auto webm = dir / "one.webm";
  ASSERT_TRUE(encode_webm_opus(wav, webm));
  EXPECT_TRUE(validate_audio_file(webm, AudioFormat::kWebm));

  const Bytes file = read_bytes(webm);
  const Bytes prefix = {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81,
                        0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84,
                        'w',  'e',  'b',  'm',  0x42, 0x87, 0x81, 0x02, 0x42, 0x85, 0x81, 0x02,
                        0x18, 0x53, 0x80, 0x67, 0x1F, 0xFF, 0xFF, 0xFF, 0x15, 0x49, 0xA9, 0x66,
                        0x87, 0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40};
  ASSERT_GE(file.size(), prefix.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + prefix.size()), prefix);
  const Bytes head = build_opus_head(1, 312);
  EXPECT_NE(std::search(file.begin(), file.end(), head.begin(), head.end()), file.end());

  auto info = oracle::run_tool({"mkvinfo", "-v", webm.string()});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_EQ(count(info.output, "+ Cluster\n"), 2u) << info.output;
  EXPECT_EQ(count(info.output, "Simple block: key, track number 1"), 51u);
  EXPECT_NE(info.output.find("Cluster timestamp: 00:00:00.000000000"), std::string::npos);
  EXPECT_NE(info.output.find("Cluster timestamp: 00:00:00.640000000"), std::string::npos);
  EXPECT_NE(info.output.find("timestamp 00:00:01.000000000"), std::string::npos);  // block 50
  EXPECT_NE(info.output.find("Codec's private data: size 19"), std::string::npos);
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos);
  EXPECT_NE(info.output.find("Sampling frequency: 48000"), std::string::npos);
  EXPECT_EQ(count(info.output, "Error"), 0u) << info.output;

  // 32 blocks in the first cluster: block 32 is the first of the second one.
  const size_t second = info.output.find("Cluster timestamp: 00:00:00.640000000");
  EXPECT_EQ(count(info.output.substr(0, second), "Simple block"), 32u);

  EXPECT_EQ(oracle::ffprobe_stream(webm, "codec_name"), "opus");
  auto packets =
      oracle::run_tool({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "default=nw=1:nk=1", webm.string()});
  EXPECT_EQ(packets.output, "51\n");
}

TEST(WebmOpus, StereoTrackAndLongBlocks) {
  TempDir dir;
  auto wav = write_sine(dir, "st.wav", 96000, 2);
  auto webm = dir / "st.webm";
  ASSERT_TRUE(encode_webm_opus(wav, webm));
  auto info = oracle::run_tool({"mkvinfo", "-v", webm.string()});
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("Channels: 2"), std::string::npos);
  EXPECT_EQ(count(info.output, "Simple block"), 101u);
  EXPECT_EQ(count(info.output, "+ Cluster\n"), 4u);
  EXPECT_EQ(oracle::ffprobe_stream(webm, "channels"), "2");
  // ffmpeg takes the pre-skip from CodecPrivate and keeps the padding.
  auto decoded = oracle::run_tool(
      {"ffmpeg", "-v", "error", "-i", webm.string(), "-f", "s16le", (dir / "st.raw").string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  EXPECT_EQ(std::filesystem::file_size(dir / "st.raw"), (101u * 960 - 312) * 2 * 2);
}

TEST(WebmOpus, Refusals) {
  TempDir dir;
  auto wav = write_sine(dir, "s.wav", 100, 1);
  auto existing = dir / "taken.webm";
  std::ofstream(existing) << "x";
  auto r = encode_webm_opus(wav, existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), filesystem_error());
  EXPECT_EQ(read_bytes(existing), (Bytes{'x'}));
  auto missing = encode_webm_opus(dir / "absent.wav", dir / "n.webm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), filesystem_error());
  EXPECT_FALSE(std::filesystem::exists(dir / "n.webm"));
}

}  // namespace
}  // namespace quorlen::audio
