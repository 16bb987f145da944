/*
 * Checks the WAV functions against files assembled byte by byte, and checks their output with sox
 * and ffprobe as independent readers. Small helpers build fmt payloads and sample data, riff wraps
 * them as chunks into a complete file image, and write_bytes puts it into a temporary directory
 * for the function under test. Building inputs without the writer under test keeps one mistake
 * from cancelling out between writer and reader. Table-driven tests trace the row they are on, so
 * a failure names its case. The tests that ask an outside reader need that tool on PATH.
 */
#include "infrastructure/audio/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/test_oracles.h"

namespace quorlen::audio {
namespace {

using Bytes = std::vector<uint8_t>;
using quorlen::testing::TempDir;

void put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}

Bytes fmt_payload(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                  uint16_t block_align = 0) {
  // Zero means derive it: 24-bit stereo gets 2 * 3 = 6. An explicit value lets a test write a fmt
  // whose block align contradicts its channels and bits.
  if (block_align == 0) block_align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
  Bytes f;
  put16(f, format);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * block_align);
  put16(f, block_align);
  put16(f, bits);
  return f;
}

// An extensible fmt payload (40 bytes) whose sub-format starts with sub_tag.
Bytes extensible_fmt(uint16_t sub_tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes f = fmt_payload(0xFFFE, channels, rate, bits);
  put16(f, 22);    // cbSize
  put16(f, bits);  // valid bits
  put32(f, 0);     // channel mask
  // The 16 bytes of the basic payload and the 8 above put sub_tag at offset 24, where pcm_format
  // looks for it; the 14 bytes below complete the 40.
  put16(f, sub_tag);
  const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  f.insert(f.end(), rest, rest + 14);
  return f;
}

// length_override lets a header lie about its payload, for chunks that run past the end or whose
// bytes are supplied later.
struct Chunk {
  const char* id;
  Bytes payload;
  bool pad = true;               // write the pad byte after an odd payload
  int64_t length_override = -1;  // declared length when different from the payload
};

Bytes riff(const std::vector<Chunk>& chunks) {
  Bytes b;
  tag(b, "RIFF");
  // A placeholder: the length is known only once the chunks are in place, and is patched in at the
  // end.
  put32(b, 0);
  tag(b, "WAVE");
  for (const auto& c : chunks) {
    tag(b, c.id);
    put32(b, c.length_override >= 0 ? static_cast<uint32_t>(c.length_override)
                                    : static_cast<uint32_t>(c.payload.size()));
    b.insert(b.end(), c.payload.begin(), c.payload.end());
    // Depends on the real payload, not on an overridden length.
    if (c.pad && (c.payload.size() & 1)) b.push_back(0);
  }
  // The RIFF tag and the length field itself are not counted, hence the 8.
  uint32_t len = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = (len >> (8 * i)) & 0xFF;
  return b;
}

// The stream closes when the function returns, so the caller can read or resize the file at once.
std::filesystem::path write_bytes(const TempDir& dir, const std::string& name, const Bytes& b) {
  auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

Bytes read_bytes(const std::filesystem::path& path) {
  // A file that cannot be opened reads as no bytes, so a comparison with expected content fails
  // rather than throws.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes pcm16_data(std::initializer_list<int16_t> values) {
  Bytes d;
  for (int16_t v : values) put16(d, static_cast<uint16_t>(v));
  return d;
}

PcmAudio make_audio(std::vector<float> samples, uint16_t channels = 1) {
  PcmAudio a;
  a.samples = std::move(samples);
  a.channels = channels;
  // At 48000 Hz a file read back is not resampled, so its samples can be compared with the input
  // one to one.
  a.sample_rate = 48000;
  return a;
}

TEST(WavSilence, OneMillisecondIsThe140ByteFile) {
  TempDir dir;
  auto path = dir / "pause.wav";
  ASSERT_TRUE(write_silence_wav(path, 1));
  Bytes expected;
  tag(expected, "RIFF");
  // One millisecond is 48 mono samples of 2 bytes, so 96 data bytes; the RIFF length adds 36.
  put32(expected, 96 + 36);
  tag(expected, "WAVE");
  tag(expected, "fmt ");
  put32(expected, 16);
  Bytes fmt = fmt_payload(1, 1, 48000, 16);
  expected.insert(expected.end(), fmt.begin(), fmt.end());
  tag(expected, "data");
  put32(expected, 96);
  // Growing the 44 header bytes to 140 appends the 96 zero bytes of silence.
  expected.resize(140, 0);
  EXPECT_EQ(read_bytes(path), expected);

  EXPECT_EQ(oracle::sox_info(path, "-r"), "48000");
  EXPECT_EQ(oracle::sox_info(path, "-c"), "1");
  EXPECT_EQ(oracle::sox_info(path, "-s"), "48");
  EXPECT_EQ(oracle::ffprobe_stream(path, "codec_name"), "pcm_s16le");
}

TEST(WavSilence, RefusesPausesOutOfRange) {
  TempDir dir;
  for (uint32_t ms : {0u, 2001u}) {
    auto r = write_silence_wav(dir / ("p" + std::to_string(ms) + ".wav"), ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), validation_error("word_pause_ms"));
    // The range is checked before the file is created, so a refusal leaves no file.
    EXPECT_FALSE(std::filesystem::exists(dir / ("p" + std::to_string(ms) + ".wav")));
  }
  // The upper limit is itself allowed.
  EXPECT_TRUE(write_silence_wav(dir / "max.wav", 2000));
}

TEST(WavValidation, StructureCases) {
  const Bytes fmt16 = fmt_payload(1, 1, 48000, 16);
  // 14 bytes end just before the bits-per-sample field, so this payload is too short to count as a
  // fmt chunk.
  Bytes fmt14(fmt16.begin(), fmt16.begin() + 14);
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  Bytes not_riff = riff({{"fmt ", fmt16}, {"data", Bytes(2, 0)}});
  not_riff[0] = 'X';
  Bytes short_file = riff({{"fmt ", fmt16}, {"data", Bytes(2, 0)}});
  // The image is 12 + 24 + 10 = 46 bytes; cutting it to 43 leaves it one short of the minimum.
  short_file.resize(43);
  // The odd chunk without its pad makes the walk step one past the end of the file, which must
  // still count as a clean finish. The chunk declaring 5 bytes while 4 follow must not.
  const std::vector<Case> cases = {
      {"empty data chunk", riff({{"fmt ", fmt16}, {"data", {}}}), false},
      {"two data bytes", riff({{"fmt ", fmt16}, {"data", Bytes(2, 0)}}), true},
      {"fmt 14 then fmt 16", riff({{"fmt ", fmt14}, {"fmt ", fmt16}, {"data", Bytes(2, 0)}}), true},
      {"only short fmt", riff({{"fmt ", fmt14}, {"data", Bytes(4, 0)}}), false},
      {"no data chunk", riff({{"fmt ", fmt16}, {"LIST", Bytes(8, 0)}}), false},
      {"length one past end", riff({{"fmt ", fmt16}, {"data", Bytes(4, 0), true, 5}}), false},
      {"odd last chunk without pad", riff({{"fmt ", fmt16}, {"data", Bytes(3, 0), false}}), true},
      {"seven trailing bytes",
       [&] {
         Bytes b = riff({{"fmt ", fmt16}, {"data", Bytes(2, 0)}});
         // Seven bytes cannot hold a chunk header, so they are ignored.
         b.insert(b.end(), 7, 0xEE);
         return b;
       }(),
       true},
      {"not RIFF", not_riff, false},
      {"shorter than 44 bytes", short_file, false},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_bytes(dir, "v" + std::to_string(i++) + ".wav", c.bytes);
    auto r = validate_wav_file(path);
    EXPECT_EQ(r.has_value(), c.valid);
    // Testing r again avoids asking for the error of a result that wrongly succeeded, since
    // EXPECT_EQ does not end the test.
    if (!c.valid && !r) {
      EXPECT_EQ(r.error().code, "audio_invalid");
    }
    // For WAV the general entry point must give the same verdict.
    EXPECT_EQ(validate_audio_file(path, AudioFormat::kWav).has_value(), c.valid);
  }
  auto missing = validate_wav_file(dir / "absent.wav");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is a filesystem error, not bad audio.
  EXPECT_EQ(missing.error(), filesystem_error());
}

TEST(WavValidation, MagicBytes) {
  struct Case {
    AudioFormat format;
    Bytes bytes;
    bool valid;
  };
  // 0xCB fails the sync test because its top three bits are 110, not 111. The HTML text after ID3
  // reads as a tag length far past the end of the file. The tag followed by a lone 0xFF stops one
  // byte short of the two a frame check needs.
  const std::vector<Case> cases = {
      {AudioFormat::kMp3, {0xFF, 0xFB, 0x90, 0x00}, true},
      {AudioFormat::kMp3, {0xFF, 0xCB, 0x90, 0x00}, false},
      // An ID3v2 tag of 5 bytes, then a frame; a page after it is no MP3.
      {AudioFormat::kMp3, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0xFF, 0xFB}, true},
      {AudioFormat::kMp3, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, '<', 'h'}, false},
      {AudioFormat::kMp3, {'I', 'D', '3', '<', 'h', 't', 'm', 'l', '>', '<', 'b', 'o', 'd'}, false},
      {AudioFormat::kMp3, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0xFF}, false},
      {AudioFormat::kMp3, {'I', 'D', '3', 0x04}, false},
      // With a footer the frame comes ten bytes later.
      {AudioFormat::kMp3,
       {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF3},
       true},
      {AudioFormat::kMp3, {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 1, 9, 0xFF, 0xF3}, false},
      {AudioFormat::kMp4, {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}, true},
      {AudioFormat::kMp4, {0, 0, 0, 0x20, 'f', 't', 'y'}, false},
      {AudioFormat::kOgg, {'O', 'g', 'g', 'S'}, true},
      {AudioFormat::kOgg, {'O', 'g', 'g'}, false},
      {AudioFormat::kWebm, {0x1A, 0x45, 0xDF, 0xA3, 0x9F}, true},
      {AudioFormat::kWebm, {'O', 'g', 'g', 'S'}, false},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // The number rises after the trace was taken, so the trace and the file name agree.
    auto path = write_bytes(dir, "m" + std::to_string(i++), c.bytes);
    auto r = validate_audio_file(path, c.format);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().code, "audio_invalid");
    }
  }
}

TEST(WavDecode, SampleFormats) {
  struct Case {
    const char* name;
    Bytes fmt;
    Bytes data;
    std::vector<float> expected;
  };
  // Stores the bit patterns of the floats in little-endian order, as a float WAV holds them.
  auto f32 = [](std::initializer_list<float> values) {
    Bytes d;
    for (float v : values) {
      uint32_t raw;
      std::memcpy(&raw, &v, 4);
      put32(d, raw);
    }
    return d;
  };
  auto i32 = [](std::initializer_list<int32_t> values) {
    Bytes d;
    for (int32_t v : values) put32(d, static_cast<uint32_t>(v));
    return d;
  };
  // The 24-bit case has 9 data bytes, so a pad byte follows that must not be decoded. The first
  // two float values beyond full scale come back clamped, the others unchanged.
  const std::vector<Case> cases = {
      {"8-bit unsigned",
       fmt_payload(1, 1, 48000, 8),
       {0, 128, 255, 64},
       {-1.0f, 0.0f, 127.0f / 128.0f, -0.5f}},
      {"16-bit",
       fmt_payload(1, 1, 48000, 16),
       pcm16_data({0x7FFF, -32768, 16384, -1}),
       {32767.0f / 32768.0f, -1.0f, 0.5f, -1.0f / 32768.0f}},
      {"24-bit",
       fmt_payload(1, 1, 48000, 24),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40},
       {-1.0f, 8388607.0f / 8388608.0f, 0.5f}},
      {"32-bit integer",
       fmt_payload(1, 1, 48000, 32),
       i32({INT32_MIN, INT32_MAX, 1 << 30}),
       // INT32_MAX becomes 2^31 in single precision, so exactly 1.0.
       {-1.0f, 1.0f, 0.5f}},
      {"32-bit float, clamped",
       fmt_payload(3, 1, 48000, 32),
       f32({0.25f, -1.5f, 1.5f, -0.125f}),
       {0.25f, -1.0f, 1.0f, -0.125f}},
      {"extensible float", extensible_fmt(3, 1, 48000, 32), f32({0.75f, -0.5f}), {0.75f, -0.5f}},
      {"extensible 16-bit stereo",
       extensible_fmt(1, 2, 48000, 16),
       pcm16_data({16384, -16384, 8192, 0}),
       {0.5f, -0.5f, 0.25f, 0.0f}},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The LIST chunk behind the data catches a decoder that reads on to the end of the file.
    auto path = write_bytes(dir, "d" + std::to_string(i++) + ".wav",
                            riff({{"fmt ", c.fmt}, {"data", c.data}, {"LIST", Bytes(6, 1)}}));
    auto audio = read_pcm_wav(path);
    ASSERT_TRUE(audio) << audio.error().code;
    EXPECT_EQ(audio->sample_rate, 48000u);
    // Exact equality is sound here: the scale factors are powers of two, and files at 48000 Hz are
    // not resampled.
    EXPECT_EQ(audio->samples, c.expected);
  }
}

TEST(WavDecode, RefusedLayoutsAndFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* code;
  };
  const Bytes fmt16 = fmt_payload(1, 1, 48000, 16);
  float nan = std::nanf("");
  // Filled from the bits of a NaN, which passes the format checks and is refused only while
  // decoding.
  Bytes nan_data(4);
  std::memcpy(nan_data.data(), &nan, 4);
  // The codes tell the stages apart: a format the decoder does not take, a broken structure or
  // sample, or a size out of bounds. 4-bit samples round up to one byte, so block align agrees and
  // the bit depth alone refuses them. The 43 zero bytes are not RIFF either, but the size is
  // checked first.
  const std::vector<Case> cases = {
      {"three channels", riff({{"fmt ", fmt_payload(1, 3, 48000, 16)}, {"data", Bytes(6, 0)}}),
       "audio_conversion_pcm_required"},
      {"4-bit", riff({{"fmt ", fmt_payload(1, 1, 48000, 4)}, {"data", Bytes(4, 0)}}),
       "audio_conversion_pcm_required"},
      {"7999 Hz", riff({{"fmt ", fmt_payload(1, 1, 7999, 16)}, {"data", Bytes(4, 0)}}),
       "audio_conversion_pcm_required"},
      {"192001 Hz", riff({{"fmt ", fmt_payload(1, 1, 192001, 16)}, {"data", Bytes(4, 0)}}),
       "audio_conversion_pcm_required"},
      {"extensible float 24-bit",
       riff({{"fmt ", extensible_fmt(3, 1, 48000, 24)}, {"data", Bytes(6, 0)}}),
       "audio_conversion_pcm_required"},
      {"64-bit float", riff({{"fmt ", fmt_payload(3, 1, 48000, 64)}, {"data", Bytes(8, 0)}}),
       "audio_conversion_pcm_required"},
      {"wrong block align",
       riff({{"fmt ", fmt_payload(1, 2, 48000, 16, 2)}, {"data", Bytes(4, 0)}}),
       "audio_conversion_pcm_required"},
      {"partial frame", riff({{"fmt ", fmt_payload(1, 2, 48000, 16)}, {"data", Bytes(6, 0)}}),
       "audio_conversion_pcm_required"},
      {"not a number", riff({{"fmt ", fmt_payload(3, 1, 48000, 32)}, {"data", nan_data}}),
       "audio_invalid"},
      {"only empty data", riff({{"fmt ", fmt16}, {"data", {}}, {"data", {}}}), "audio_invalid"},
      {"data before the fmt", riff({{"data", Bytes(2, 0)}, {"fmt ", fmt16}}), "audio_invalid"},
      {"under 44 bytes", Bytes(43, 0), "audio_conversion_source_size"},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_bytes(dir, "r" + std::to_string(i++) + ".wav", c.bytes);
    auto audio = read_pcm_wav(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().code, c.code);
  }
}

TEST(WavDecode, RefusesFilesOverTheDecodeBound) {
  TempDir dir;
  // One sample, then a chunk whose sparse payload makes the file 256 MiB, or a byte more.
  const std::uint64_t head = 12 + 24 + 10 + 8;
  for (std::uint64_t size : {268435456ull, 268435457ull}) {
    SCOPED_TRACE(size);
    // The junk chunk declares the rest of the target size but carries no payload yet, so the walk
    // finds it ending exactly at the end of the extended file.
    const Bytes bytes = riff({{"fmt ", fmt_payload(1, 1, 48000, 16)},
                              {"data", pcm16_data({16384})},
                              {"junk", {}, true, static_cast<int64_t>(size - head)}});
    ASSERT_EQ(bytes.size(), head);
    auto path = write_bytes(dir, std::to_string(size) + ".wav", bytes);
    // Extends the file without writing the missing bytes, which read back as zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    auto audio = read_pcm_wav(path);
    // The bound itself is accepted and one byte more is not. The junk must not reach the samples,
    // so one value comes back.
    if (size == 268435456) {
      ASSERT_TRUE(audio) << audio.error().code;
      EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
    } else {
      ASSERT_FALSE(audio);
      EXPECT_EQ(audio.error(),
                make_error("audio_conversion_source_size", "error.audioConversionSource", false));
    }
  }
}

TEST(WavResample, LinearTo48k) {
  std::vector<float> input(441);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 441.0f;
  auto out = resample_to_48k(input, 1, 44100);
  ASSERT_TRUE(out);
  // 441 frames at 44100 Hz last 10 ms, which is 480 frames at 48000 Hz.
  ASSERT_EQ(out->size(), 480u);
  EXPECT_EQ(out->front(), input.front());
  // The last output frame lies at input position 479 * 0.91875, about 440.08. Its right neighbour
  // is clamped to frame 440, so the value is exactly the last input.
  EXPECT_EQ(out->back(), input.back());
  // Output frame 1 lies at input position 44100/48000 = 0.91875.
  EXPECT_FLOAT_EQ((*out)[1], 0.91875f / 441.0f);

  std::vector<float> stereo = {0.0f, 1.0f, 0.5f, -1.0f};  // 2 frames at 24 kHz
  auto up = resample_to_48k(stereo, 2, 24000);
  ASSERT_TRUE(up);
  // Output frames fall at input positions 0, 0.5, 1 and 1.5: the second is the mean of both frames
  // per channel, and the fourth repeats the last frame.
  EXPECT_EQ(*up, (std::vector<float>{0.0f, 1.0f, 0.25f, 0.0f, 0.5f, -1.0f, 0.5f, -1.0f}));

  auto same = resample_to_48k(input, 1, 48000);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, input);
  // One sample is less than a stereo frame, so there is nothing to interpolate.
  auto none = resample_to_48k({0.5f}, 2, 44100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "audio_invalid");
}

TEST(WavDecode, ResamplesOnRead) {
  TempDir dir;
  Bytes data;
  // The largest value is 440 * 64 = 28160, which still fits a signed 16-bit sample.
  for (int i = 0; i < 441; ++i) put16(data, static_cast<uint16_t>(i * 64));
  auto path =
      write_bytes(dir, "a.wav", riff({{"fmt ", fmt_payload(1, 1, 44100, 16)}, {"data", data}}));
  auto audio = read_pcm_wav(path);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples.size(), 480u);
  // The last output frame sticks to the last input frame, so its value is exact even after
  // resampling.
  EXPECT_EQ(audio->samples.back(), 440 * 64 * 0x1p-15f);
}

TEST(WavWrite, ScalesBy32767WithHalvesAwayFromZero) {
  TempDir dir;
  auto path = dir / "w.wav";
  ASSERT_TRUE(write_pcm16_wav(make_audio({1.0f, -1.0f, 0.5f, 0.00002f, -0.5f, 2.0f, -3.0f}), path));
  Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 14u);
  // 0.00002 scales to about 0.66 and rounds up to 1; 0.5 scales to 16383.5 and goes to 16384, its
  // negative to -16384. Values outside the range land on full scale rather than wrapping round.
  Bytes expected_data = pcm16_data({32767, -32767, 16384, 1, -16384, 32767, -32767});
  EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.end()), expected_data);
}

TEST(WavWrite, StereoHeaderAgreesWithOutsideReaders) {
  TempDir dir;
  auto path = dir / "s.wav";
  // One second of stereo: 96000 values, but 48000 frames, which is what sox reports for -s.
  std::vector<float> samples(48000 * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  ASSERT_TRUE(write_pcm16_wav(make_audio(samples, 2), path));
  EXPECT_EQ(oracle::sox_info(path, "-c"), "2");
  EXPECT_EQ(oracle::sox_info(path, "-r"), "48000");
  EXPECT_EQ(oracle::sox_info(path, "-b"), "16");
  EXPECT_EQ(oracle::sox_info(path, "-s"), "48000");
  EXPECT_EQ(oracle::ffprobe_stream(path, "channels"), "2");
  EXPECT_EQ(oracle::ffprobe_stream(path, "sample_rate"), "48000");
  EXPECT_EQ(oracle::ffprobe_stream(path, "duration"), "1.000000");
  auto back = read_pcm_wav(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 2);
  // Index 101 is the second channel of frame 50, so swapped channels or a shift would show.
  // Rounding costs up to half a step, and writing by 32767 but reading by 32768 up to another half
  // at this level.
  EXPECT_NEAR(back->samples[101], samples[101], 1.0 / 32767);
}

TEST(WavWrite, Refusals) {
  TempDir dir;
  auto existing = dir / "keep.wav";
  write_bytes(dir, "keep.wav", {'k', 'e', 'e', 'p'});
  auto r = write_pcm16_wav(make_audio({0.1f}), existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), filesystem_error());
  // The refused write must leave the existing file's bytes untouched.
  EXPECT_EQ(read_bytes(existing), (Bytes{'k', 'e', 'e', 'p'}));

  auto empty = write_pcm16_wav(make_audio({}), dir / "e.wav");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "audio_invalid");
  auto three = write_pcm16_wav(make_audio({0, 0, 0}, 3), dir / "t.wav");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().code, "audio_invalid");
  PcmAudio fast = make_audio({0.0f, 0.0f}, 2);
  // 2^30 Hz in two channels reaches 2^31 samples a second, the first value whose byte rate no
  // longer fits 32 bits.
  fast.sample_rate = 1u << 30;
  auto too_fast = write_pcm16_wav(fast, dir / "f.wav");
  ASSERT_FALSE(too_fast);
  EXPECT_EQ(too_fast.error().code, "audio_too_large");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.wav"));
}

TEST(WavWrite, NewFilesGet0666BeforeTheMask) {
  TempDir dir;
  // The mask belongs to the whole process. Fixing it at 022 makes the expected 0644 independent of
  // the environment, and the old value is put back for the tests that follow.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_silence_wav(dir / "m.wav", 5));
  ::umask(old);
  auto perms = std::filesystem::status(dir / "m.wav").permissions();
  EXPECT_EQ(perms, std::filesystem::perms(0644));
}

TEST(WavJoin, ConcatenatesDataInOrderAndDropsOtherChunks) {
  TempDir dir;
  const Bytes fmt = fmt_payload(1, 1, 48000, 16);
  // The LIST chunk has 5 bytes and therefore a pad byte, so fmt is found only if the walk honours
  // padding.
  auto a = write_bytes(
      dir, "a.wav", riff({{"LIST", Bytes(5, 'x')}, {"fmt ", fmt}, {"data", pcm16_data({1, 2})}}));
  auto b = write_bytes(dir, "b.wav",
                       riff({{"fmt ", fmt}, {"data", pcm16_data({3})}, {"LIST", Bytes(4, 0)}}));
  auto out = dir / "joined.wav";
  // The same file may appear twice, since each turn opens its input afresh.
  ASSERT_TRUE(concatenate_wav_files({a, b, a}, out));
  Bytes expected;
  tag(expected, "RIFF");
  // Five 2-byte samples, the 16-byte fmt payload, and 20 for the WAVE tag and two chunk headers.
  put32(expected, 10 + 16 + 20);
  tag(expected, "WAVE");
  tag(expected, "fmt ");
  put32(expected, 16);
  expected.insert(expected.end(), fmt.begin(), fmt.end());
  tag(expected, "data");
  put32(expected, 10);
  Bytes data = pcm16_data({1, 2, 3, 1, 2});
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(read_bytes(out), expected);
  EXPECT_EQ(oracle::sox_info(out, "-s"), "5");

  auto single = dir / "single.wav";
  ASSERT_TRUE(concatenate_wav_files({a}, single));
  // Even a single input is rewritten rather than copied: its LIST chunk is gone and 44 header
  // bytes plus two samples remain.
  EXPECT_EQ(read_bytes(single).size(), 44u + 4u);
}

TEST(WavJoin, OddFmtLengthGetsItsPadByte) {
  TempDir dir;
  Bytes fmt = fmt_payload(1, 1, 48000, 16);
  fmt.push_back(0);  // 17-byte fmt payload
  auto a = write_bytes(dir, "a.wav", riff({{"fmt ", fmt}, {"data", pcm16_data({100, 200})}}));
  auto out = dir / "odd.wav";
  ASSERT_TRUE(concatenate_wav_files({a, a}, out));
  Bytes bytes = read_bytes(out);
  // RIFF header, fmt header, 17 fmt bytes with their pad, data header, and two times two samples
  // of 2 bytes.
  ASSERT_EQ(bytes.size(), 12u + 8u + 18u + 8u + 8u);
  uint32_t riff_len = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24);
  EXPECT_EQ(riff_len, 8u + 17u + 21u);
  EXPECT_EQ(riff_len, bytes.size() - 8);
  EXPECT_EQ(bytes[20 + 17], 0);  // pad byte
  // The fmt payload starts at 20, its pad byte is at 37, and so the data header begins at the even
  // offset 38.
  EXPECT_EQ(std::string(bytes.begin() + 38, bytes.begin() + 42), "data");
  auto layout = read_wav_layout(out);
  ASSERT_TRUE(layout);
  // The pad byte is not part of the payload, so the fmt reads back with its 17 bytes.
  EXPECT_EQ(layout->fmt, fmt);
  EXPECT_EQ(layout->data_length, 8u);
  auto audio = read_pcm_wav(out);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples.size(), 4u);
  // sox skips no pad byte after fmt; ffmpeg follows the chunk rules.
  EXPECT_EQ(oracle::ffprobe_stream(out, "duration_ts"), "4");
}

TEST(WavJoin, TakesTheChunksEveryWavReaderTakes) {
  TempDir dir;
  const Bytes mono = fmt_payload(1, 1, 8000, 16);
  const Bytes stereo = fmt_payload(1, 2, 8000, 16);
  // n seconds at 8000 samples a second, one constant value throughout, so the value tells which
  // data chunk was taken.
  auto seconds = [](uint32_t n, int16_t value) {
    Bytes d;
    for (uint32_t i = 0; i < n * 8000; ++i) put16(d, static_cast<uint16_t>(value));
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    uint32_t seconds;
    int16_t value;
  };
  // The rows tell the last non-empty data chunk from the first, the longest or simply the last.
  // The final row would show the wrong channel count if a fmt other than the nearest one before
  // the data were used.
  const Case cases[] = {
      {"a second, then five",
       {{"fmt ", mono}, {"data", seconds(1, 1000)}, {"data", seconds(5, -2000)}},
       5,
       -2000},
      {"an empty data chunk first",
       {{"fmt ", mono}, {"data", {}}, {"data", seconds(1, 1000)}},
       1,
       1000},
      {"an empty data chunk last",
       {{"fmt ", mono}, {"data", seconds(1, 1000)}, {"data", {}}},
       1,
       1000},
      {"in the fmt before it, not one after",
       {{"fmt ", stereo},
        {"data", seconds(1, 7)},
        {"fmt ", mono},
        {"data", seconds(2, 1000)},
        {"fmt ", stereo}},
       2,
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output must not exist when a join starts, so the one from the previous case goes first;
    // piece.wav is simply overwritten.
    std::filesystem::remove(dir / "joined.wav");
    const auto piece = write_bytes(dir, "piece.wav", riff(c.chunks));
    const auto joined = dir / "joined.wav";
    ASSERT_TRUE(concatenate_wav_files({piece, piece}, joined));
    auto layout = read_wav_layout(joined);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->fmt, mono);
    // Two copies of the piece, at 8000 samples of 2 bytes for each second.
    EXPECT_EQ(layout->data_length, 2u * c.seconds * 16000u);
    // The decoder and an outside reader take the piece's samples twice over.
    auto alone = read_pcm_wav(piece);
    auto both = read_pcm_wav(joined);
    ASSERT_TRUE(alone && both);
    EXPECT_EQ(both->samples.size(), 2 * alone->samples.size());
    // Resampling keeps a constant signal exact, because the difference between neighbours is 0, so
    // equality needs no tolerance.
    EXPECT_TRUE(std::all_of(both->samples.begin(), both->samples.end(),
                            [&](float v) { return v == c.value * 0x1p-15f; }));
    // sox counts at the file's own 8000 Hz, while the decoder's counts above are at 48000 Hz.
    EXPECT_EQ(oracle::sox_info(joined, "-s"), std::to_string(2 * c.seconds * 8000));
  }
}

TEST(WavJoin, Refusals) {
  TempDir dir;
  auto mono = write_bytes(dir, "m.wav",
                          riff({{"fmt ", fmt_payload(1, 1, 48000, 16)}, {"data", Bytes(4, 0)}}));
  auto stereo = write_bytes(dir, "s.wav",
                            riff({{"fmt ", fmt_payload(1, 2, 48000, 16)}, {"data", Bytes(4, 0)}}));
  auto mismatch = concatenate_wav_files({mono, stereo}, dir / "x.wav");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "audio_format_mismatch");
  // The mismatch is found while lengths are added up, before the output is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));

  auto empty = concatenate_wav_files({}, dir / "y.wav");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "audio_invalid");

  // Here the output path is taken by another file, which a join must not overwrite.
  auto existing = concatenate_wav_files({mono}, stereo);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), filesystem_error());
}

TEST(WavLayoutRead, AcceptsEmptyDataAndNeedsBothChunks) {
  TempDir dir;
  auto empty =
      write_bytes(dir, "e.wav", riff({{"fmt ", fmt_payload(1, 1, 48000, 16)}, {"data", {}}}));
  auto layout = read_wav_layout(empty);
  ASSERT_TRUE(layout);
  // 12 + 24 + 8: the payload position directly behind the data header, which here is also the end
  // of the file.
  EXPECT_EQ(layout->data_offset, 44u);
  EXPECT_EQ(layout->data_length, 0u);
  auto no_data = write_bytes(dir, "n.wav", riff({{"fmt ", fmt_payload(1, 1, 48000, 16)}}));
  auto missing = read_wav_layout(no_data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "audio_invalid");
}

TEST(WavPeaks, BucketsAndScaling) {
  TempDir dir;
  auto ten = dir / "ten.wav";
  ASSERT_TRUE(write_pcm16_wav(
      make_audio({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}), ten));
  auto peaks = compute_waveform_peaks(ten);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 96u);
  EXPECT_FLOAT_EQ(peaks->back(), 1.0f);
  // The first bucket holds 0.1, stored as round(3276.7) = 3277, and the loudest is full scale,
  // stored as 32767. The result is the root of their ratio.
  EXPECT_FLOAT_EQ(peaks->front(), std::sqrt((3277.0f / 32768.0f) / (32767.0f / 32768.0f)));

  auto silent = dir / "silent.wav";
  ASSERT_TRUE(write_silence_wav(silent, 10));
  auto zeros = compute_waveform_peaks(silent);
  ASSERT_TRUE(zeros);
  // Silence has no loudest bucket to scale by and must stay at zero.
  EXPECT_EQ(*zeros, std::vector<float>(96, 0.0f));

  // 96 frames: one per bucket; 0.25 and 0.0625 become 1.0 and 0.5.
  std::vector<float> samples(96, 0.0f);
  samples[3] = 0.25f;
  samples[40] = -0.0625f;
  PcmAudio audio = make_audio(samples);
  auto quiet = dir / "q.wav";
  ASSERT_TRUE(write_pcm16_wav(audio, quiet));
  auto scaled = compute_waveform_peaks(quiet);
  ASSERT_TRUE(scaled);
  EXPECT_NEAR((*scaled)[3], 1.0f, 1e-6);
  // 0.0625 is a quarter of the loudest 0.25, and the square root of a quarter is 0.5. The sample
  // is negative, so this also shows that the absolute value counts.
  EXPECT_NEAR((*scaled)[40], 0.5f, 1e-4);
  EXPECT_EQ((*scaled)[0], 0.0f);
}

TEST(WavCopy, CopiesAllOrALimitedPayload) {
  TempDir dir;
  // More than two of the 8192-byte copy buffers, so the loop runs full rounds and a partial one.
  Bytes content(20000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  auto src = write_bytes(dir, "src.bin", content);
  int in = ::open(src.c_str(), O_RDONLY);
  int out = ::open((dir / "dst.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::lseek(in, 100, SEEK_SET), 100);
  auto all = copy_file_data(in, out);
  ASSERT_TRUE(all);
  // Copying begins at the current position, so the first 100 bytes are left out.
  EXPECT_EQ(*all, 19900u);
  // The first copy left the source at its end, so it has to be moved back.
  ASSERT_EQ(::lseek(in, 10, SEEK_SET), 10);
  // 9000 is one full buffer and 808 bytes, so the limit has to cut the second read short.
  auto part = copy_wav_data(in, 9000, out);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, 9000u);
  ::close(out);
  Bytes expected(content.begin() + 100, content.end());
  expected.insert(expected.end(), content.begin() + 10, content.begin() + 9010);
  EXPECT_EQ(read_bytes(dir / "dst.bin"), expected);

  // The source stands at 9010 with bytes left to read, so the error comes from writing to the bad
  // descriptor.
  auto bad = copy_file_data(in, -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::error_code(EBADF, std::system_category()));
  ::close(in);
}

}  // namespace
}  // namespace quorlen::audio
