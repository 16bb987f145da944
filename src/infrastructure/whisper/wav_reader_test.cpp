#include "infrastructure/whisper/wav_reader.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"

namespace quorlen::whisper {
namespace {

using testing::pcm16;
using testing::wav_bytes;
using testing::WavFields;
using testing::write_bytes;

class WavReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    auto path = dir_ / "in.wav";
    write_bytes(path, bytes);
    return path;
  }
  quorlen::testing::TempDir dir_;
};

TEST_F(WavReaderTest, ReadsTheFormatOfEachTag) {
  struct Case {
    const char* name;
    WavFields fields;
    WavSampleFormat format;
  };
  Case cases[] = {
      {"PCM", {.channels = 2, .sample_rate = 44100}, WavSampleFormat::kInt},
      {"float", {.format_tag = 3, .sample_rate = 48000, .bits = 32}, WavSampleFormat::kFloat},
      {"extensible PCM", {.format_tag = 0xFFFE, .channels = 6, .bits = 24}, WavSampleFormat::kInt},
      {"extensible float",
       {.format_tag = 0xFFFE, .sub_format = 3, .bits = 32},
       WavSampleFormat::kFloat},
      {"no channels, no rate", {.channels = 0, .sample_rate = 0}, WavSampleFormat::kInt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fields.data = "abcd";
    auto reader = WavReader::open(write(wav_bytes(c.fields)));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->spec().sample_format, c.format);
    EXPECT_EQ(reader->spec().channels, c.fields.channels);
    EXPECT_EQ(reader->spec().sample_rate, c.fields.sample_rate);
    EXPECT_EQ(reader->spec().bits_per_sample, c.fields.bits);
    EXPECT_EQ(reader->data_bytes(), 4u);
  }
}

TEST_F(WavReaderTest, SkipsOtherChunksWithTheirPadding) {
  WavFields fields{.data = pcm16({1, -2, 32767, -32768})};
  fields.chunk_before_fmt = "odd";                    // three bytes and a pad byte
  fields.chunk_before_data = std::string(9000, 'j');  // more than the buffer
  auto reader = WavReader::open(write(wav_bytes(fields)));
  ASSERT_TRUE(reader);
  auto samples = reader->read_i16_samples();
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<std::int16_t>{1, -2, 32767, -32768}));
}

TEST_F(WavReaderTest, SamplesAcrossBufferRefillsAndAnOddLastByte) {
  std::vector<std::int16_t> many(10001);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int16_t>(i * 7 - 30000);
  auto reader = WavReader::open(write(wav_bytes({.data = pcm16(many) + "x"})));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_i16_samples().value(), many);
}

TEST_F(WavReaderTest, RefusedHeaders) {
  const std::string good = wav_bytes({.data = pcm16({1, 2})});
  std::string no_riff = good;
  no_riff.replace(0, 4, "RIFX");
  std::string no_wave = good;
  no_wave.replace(8, 4, "AVI ");
  std::string short_fmt = "WAVE";
  testing::put_chunk(short_fmt, "fmt ", std::string(14, '\1'));
  testing::put_chunk(short_fmt, "data", "");
  std::string data_first = "WAVE";
  testing::put_chunk(data_first, "data", "ab");
  for (std::string* body : {&short_fmt, &data_first}) {
    std::string riff = "RIFF";
    testing::put_u32(riff, static_cast<std::uint32_t>(body->size()));
    *body = riff + *body;
  }
  const std::pair<const char*, std::string> cases[] = {
      {"no RIFF tag", no_riff},
      {"not WAVE", no_wave},
      {"cut inside the header", good.substr(0, 30)},
      {"cut before data", good.substr(0, 36)},
      {"empty file", ""},
      {"fmt shorter than 16 bytes", short_fmt},
      {"data before fmt", data_first},
      {"ADPCM", wav_bytes({.format_tag = 2, .data = "ab"})},
      {"extensible of another kind", wav_bytes({.format_tag = 0xFFFE, .sub_format = 2})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto reader = WavReader::open(write(bytes));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), WavError::kHeader);
  }
  EXPECT_EQ(WavReader::open(dir_ / "missing.wav").error(), WavError::kOpen);
}

TEST_F(WavReaderTest, DataLongerThanTheFileFailsToRead) {
  auto reader = WavReader::open(write(wav_bytes({.data = pcm16({1, 2}), .data_size = 0x7FFFFFF0})));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_i16_samples().error(), WavError::kRead);
}

}  // namespace
}  // namespace quorlen::whisper
