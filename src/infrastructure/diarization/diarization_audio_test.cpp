// The transcript, the speaker labels, the library's own loader and the effects
// and export reader read every WAV file alike: the same samples, or all refuse it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/diarization/run_diarization.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "infrastructure/whisper/whisper_audio.h"
#include "sentarill/audio.h"

namespace quorlen::diarization {
namespace {

namespace fs = std::filesystem;
using whisper::testing::pcm16;
using whisper::testing::put_chunk;
using whisper::testing::put_u16;
using whisper::testing::put_u32;
using whisper::testing::wav_bytes;

using Chunks = std::vector<std::pair<std::string, std::string>>;

// Keeps the chunks in the order given, repeats and misplaced ones included, since the cases below
// depend on it. The size after "RIFF" counts "WAVE" and the chunks, not the eight bytes before
// them.
std::string riff(const Chunks& chunks) {
  std::string body = "WAVE";
  for (const auto& [id, payload] : chunks) put_chunk(body, id, payload);
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// A 16-byte PCM fmt payload; block_align 0 takes channels x bytes per sample.
std::string fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16,
                std::uint16_t block_align = 0) {
  // Bits round up to whole bytes: 16-bit mono gives 1 x (23 / 8) = 2, stereo 4.
  const auto frame = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  std::string out;
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, rate);
  // Follows the computed frame even when block_align is overridden, so fmt(1, 16000, 16, 4) is off
  // in that one field: 32000 bytes per second, but 4-byte frames.
  put_u32(out, rate * frame);
  put_u16(out, block_align == 0 ? frame : block_align);
  put_u16(out, bits);
  return out;
}

// Values past the 16-bit range wrap in the cast: 80000 steps up from -20000 reach 32767 at index
// 52767 and go on from -32768. Neighbours differ, so a shifted or dropped sample shows in a
// comparison.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from, std::int16_t step) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(from + step * i);
  return out;
}

// Dividing by a power of two is exact in float, so the tests can compare for equality without a
// tolerance. -32768 becomes -1, and 32767 stays just below 1.
std::vector<float> scaled(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::int16_t s : samples) out.push_back(s / 32768.0f);
  return out;
}

// Writes each case to one path and reads it four ways. The three 16 kHz readers must agree bit for
// bit or all refuse; the effects reader has its own refusal code per case, as it also turns away a
// file the others take.
TEST(DiarizationAudio, EveryReaderTakesTheSameSamplesOrRefuses) {
  // Two recordings that must not be mixed up: 5 s and 2.5 s at 16 kHz.
  const std::vector<std::int16_t> a = ramp(80000, -20000, 1);
  const std::vector<std::int16_t> b = ramp(40000, 9000, -1);
  const std::string mono_16k = fmt(1, 16000);
  // Tag 0xFFFE marks the extensible format, which fmt() cannot build with its fixed tag of 1 and
  // 16-byte payload.
  std::string extensible = wav_bytes({.format_tag = 0xFFFE, .data = pcm16(a)});
  // 80001 bytes: 40000 samples and half of another, which the 16 kHz readers drop.
  std::string odd_data = pcm16(b) + "x";  // a pad byte follows

  // The effects reader answers 48 kHz and refuses what holds no sample or no whole frame.
  const char* const invalid = "audio_invalid";
  const char* const pcm_required = "audio_conversion_pcm_required";
  struct Case {
    const char* name;
    std::string bytes;
    // An empty list is not the same as none: the file is readable but holds no sample.
    std::optional<std::vector<std::int16_t>> samples;  // mono; none when refused
    const char* effects_refusal = nullptr;             // the effects reader's code
  };
  // The rules the cases pin: a data chunk is described by the last full fmt chunk before it, and
  // one with no fmt before it is ignored. Of several data chunks the last that holds bytes wins. A
  // fmt chunk of 14 bytes is passed over. Block align must equal channels x 2 for 16-bit data, but
  // only in the fmt chunk that counts. A chunk that claims more than the file holds spoils the
  // whole file, even after complete data: the closing LIST claims 16 bytes and has 2.
  const Case cases[] = {
      {"plain", riff({{"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"two fmt chunks: the last before the data",
       riff({{"fmt ", fmt(2, 8000)}, {"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"fmt after the data describes none of it",
       riff({{"fmt ", mono_16k}, {"data", pcm16(a)}, {"fmt ", fmt(1, 8000)}}), a},
      {"two data chunks: the last",
       riff({{"fmt ", mono_16k}, {"data", pcm16(b)}, {"data", pcm16(a)}}), a},
      {"an empty data chunk first", riff({{"fmt ", mono_16k}, {"data", ""}, {"data", pcm16(a)}}),
       a},
      {"an empty data chunk last", riff({{"fmt ", mono_16k}, {"data", pcm16(b)}, {"data", ""}}), b},
      {"data before any fmt, then fmt and data",
       riff({{"data", pcm16(b)}, {"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"a short fmt chunk before the real one",
       riff({{"fmt ", std::string(14, '\x02')}, {"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"a short fmt chunk after the real one",
       riff({{"fmt ", mono_16k}, {"fmt ", std::string(14, '\x02')}, {"data", pcm16(a)}}), a},
      {"odd LIST chunk with its pad before fmt",
       riff({{"LIST", "odd"}, {"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"odd data chunk with its pad, then LIST",
       riff({{"fmt ", mono_16k}, {"data", odd_data}, {"LIST", "tail"}}), b, pcm_required},
      {"extensible 16-bit PCM", extensible, a},
      {"only an empty data chunk", riff({{"fmt ", mono_16k}, {"data", ""}}),
       std::vector<std::int16_t>{}, invalid},
      {"only empty data chunks, the last in another fmt",
       riff({{"fmt ", fmt(2, 8000)}, {"data", ""}, {"fmt ", mono_16k}, {"data", ""}}),
       std::vector<std::int16_t>{}, invalid},
      {"data before the only fmt", riff({{"data", pcm16(a)}, {"fmt ", mono_16k}}), std::nullopt,
       invalid},
      {"no fmt", riff({{"data", pcm16(a)}}), std::nullopt, invalid},
      {"16-bit mono declaring 4-byte frames",
       riff({{"fmt ", fmt(1, 16000, 16, 4)}, {"data", pcm16(a)}}), std::nullopt, pcm_required},
      {"16-bit stereo declaring 2-byte frames",
       riff({{"fmt ", fmt(2, 16000, 16, 2)}, {"data", pcm16(a)}}), std::nullopt, pcm_required},
      {"a wrong frame in an earlier fmt chunk",
       riff({{"fmt ", fmt(1, 16000, 16, 4)}, {"fmt ", mono_16k}, {"data", pcm16(a)}}), a},
      {"data past the end",
       wav_bytes({.data = pcm16(a), .data_size = static_cast<std::int64_t>(a.size() * 2 + 2)}),
       std::nullopt, invalid},
      {"a chunk after the data past the end",
       riff({{"fmt ", mono_16k}, {"data", pcm16(a)}}) + std::string("LIST\x10\0\0\0ab", 10),
       std::nullopt, invalid},
  };
  quorlen::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "case.wav";
    quorlen::testing::write_text(path, c.bytes);
    auto transcript = whisper::read_whisper_audio(path);
    auto labels = read_diarization_audio(path);
    auto library = sentarill::load_audio_16k(path);
    auto effects = audio::read_pcm_wav(path);
    if (c.effects_refusal != nullptr) {
      ASSERT_FALSE(effects);
      EXPECT_EQ(effects.error().code, c.effects_refusal);
    } else {
      ASSERT_TRUE(effects) << effects.error().code;
      // Guards the table itself: a case with neither samples nor a refusal code would dereference
      // an empty optional below.
      ASSERT_TRUE(c.samples);
      EXPECT_EQ(effects->channels, 1);
      // The expected side runs through the same resampler, so this checks how the file was
      // decoded, not the quality of the resampling.
      EXPECT_EQ(effects->samples, audio::resample_to_48k(scaled(*c.samples), 1, 16000).value());
    }
    if (c.samples) {
      const std::vector<float> expected = scaled(*c.samples);
      ASSERT_TRUE(transcript) << transcript.error().code;
      ASSERT_TRUE(library) << library.error().message();
      EXPECT_EQ(*transcript, expected);
      EXPECT_EQ(library->samples, expected);
      // Here the readers part by design: the transcript reader and the library return an empty
      // list, while the label reader refuses with its own code.
      if (expected.empty()) {
        ASSERT_FALSE(labels);
        EXPECT_EQ(labels.error().code, "diarization_audio_empty");
      } else {
        ASSERT_TRUE(labels) << labels.error().code;
        EXPECT_EQ(*labels, expected);
      }
    } else {
      ASSERT_FALSE(transcript);
      EXPECT_EQ(transcript.error().code, "whisper_audio_invalid");
      ASSERT_FALSE(labels);
      EXPECT_EQ(labels.error().code, "diarization_audio_invalid");
      EXPECT_FALSE(library);
    }
  }
}

// Seven values make three stereo frames and a lone left sample, 7, which must vanish. Frames
// average to (16384 - 16384) / 2 = 0, 32767 and (3 + 100) / 2 = 51.5; the last is kept as 103 /
// 65536, so mixing in whole 16-bit numbers would fail here.
TEST(DiarizationAudio, StereoFramesMixAlikeAndAPartFrameIsDropped) {
  const std::vector<std::int16_t> interleaved = {16384, -16384, 32767, 32767, 3, 100, 7};
  quorlen::testing::TempDir dir;
  const fs::path path = dir / "stereo.wav";
  quorlen::testing::write_text(path, wav_bytes({.channels = 2, .data = pcm16(interleaved)}));
  const std::vector<float> expected = {0.0f, 32767.0f / 32768.0f, 103.0f / 65536.0f};
  EXPECT_EQ(whisper::read_whisper_audio(path).value(), expected);
  EXPECT_EQ(read_diarization_audio(path).value(), expected);
  EXPECT_EQ(sentarill::load_audio_16k(path).value().samples, expected);
}

// Pins both ends of the accepted length. The limit is in time, not in the file's own samples:
// 28800001 samples at 8 kHz are one past an hour, though far fewer than the 16 kHz limit. A single
// byte is half a sample and counts as empty, not invalid.
TEST(DiarizationAudio, LabelsTakeAtMostAnHourAndSomeSamples) {
  quorlen::testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint64_t data_bytes;
    const char* code;  // "" for accepted
  };
  const Case cases[] = {
      {"one hour at 16 kHz", 16000, 2 * kMaxDiarizationSamples, ""},
      {"one sample more", 16000, 2 * kMaxDiarizationSamples + 2, "diarization_audio_too_long"},
      {"over an hour at 8 kHz", 8000, 2 * 28800001, "diarization_audio_too_long"},
      {"no whole frame", 16000, 1, "diarization_audio_empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sparse data chunk: silence that is never written.
    const std::string header =
        wav_bytes({.sample_rate = c.rate, .data_size = static_cast<std::int64_t>(c.data_bytes)});
    const fs::path path = dir / "long.wav";
    quorlen::testing::write_text(path, header);
    // Grows the file by the size the header already declares, so the data chunk is complete; the
    // added bytes read as zero.
    fs::resize_file(path, header.size() + c.data_bytes);
    auto samples = read_diarization_audio(path);
    if (*c.code == '\0') {
      ASSERT_TRUE(samples) << samples.error().code;
      // Holds because the one accepted case is exactly at the limit; an accepted case of another
      // length needs its own count.
      EXPECT_EQ(samples->size(), kMaxDiarizationSamples);
    } else {
      ASSERT_FALSE(samples);
      EXPECT_EQ(samples.error(), make_error(c.code, "stt.diarizationFailed", true));
    }
  }
}

}  // namespace
}  // namespace quorlen::diarization
