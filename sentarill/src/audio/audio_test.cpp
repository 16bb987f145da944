/*
 * Tests loading, mixing and resampling through the public functions. Small WAV files are assembled
 * byte by byte from wav_header, while files in other forms are made by running the sox and ffmpeg
 * commands, which must be installed. Loader tests write into a temporary directory and check
 * samples, error kinds or exact messages; the tests of mix_down and resample work on vectors in
 * memory.
 */
#include "sentarill/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>

#include "common/testing/temp_dir.h"

namespace sentarill {
namespace {

namespace fs = std::filesystem;

// Runs a shell command with its output discarded. ASSERT_EQ needs a void function and leaves only
// this helper, so after a failed command the calling test records the failure and carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Lowest byte first, as WAV stores numbers: 16000 is 0x3E80 and becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// A plain PCM header for `data_bytes` bytes of audio.
std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::uint32_t data_bytes, std::uint16_t tag = 1) {
  // The header is 44 bytes: the RIFF part at 0, the fmt chunk at 12 and the data chunk's header at
  // 36. WavErrors cuts and patches it at these offsets.
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36.
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, tag);
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * channels * bits / 8);
  // Block align, the bytes of one frame over all channels: 16-bit stereo gives 4. It lands at byte
  // 32.
  put_u16(h, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(h, bits);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

// Level over the half-open range [from, to), which must not be empty. The range lets callers leave
// out the ends of a resampled signal.
double rms(std::span<const float> v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{v[i]} * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Sample i is taken at time i / rate and the phase starts at zero, which the phase check on
// resampled output relies on.
std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// The rate already equals the target, so no resampling takes place and exact equality can be asked
// for. The values include both 16-bit extremes, and the three names cover upper case and the
// longer extension.
TEST(AudioLoad, SixteenKilohertzMonoWavComesBackSampleForSample) {
  quorlen::testing::TempDir dir;
  const std::vector<std::int16_t> stored = {0, 16384, -16384, 32767, -32768, 1};
  std::string bytes = wav_header(1, 16000, 16, stored.size() * 2);
  for (auto s : stored) put_u16(bytes, static_cast<std::uint16_t>(s));
  for (const char* name : {"a.wav", "b.WAV", "c.wave"}) {
    quorlen::testing::write_text(dir / name, bytes);
    auto got = load_audio_16k(dir / name);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(got->sample_rate, 16000u);
    ASSERT_EQ(got->samples.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Dividing a 16-bit value by 2^15 is exact in float, so no tolerance is needed.
      EXPECT_EQ(got->samples[i], stored[i] / 32768.0f) << name << " " << i;
    }
  }
}

// The same stereo tone stored in every WAV form gives the same mono samples.
TEST(AudioLoad, WavFormsAgree) {
  quorlen::testing::TempDir dir;
  // Each channel carries its own tone, so reading just one channel or stepping by a wrong frame
  // size would change the mix. 0.25 s at 16000 Hz is 4000 frames.
  run("sox -n -r 16000 -c 2 -b 16 " + (dir / "ref.wav").string() +
      " synth 0.25 sine 300 sine 500 gain -3");
  auto reference = load_audio_16k(dir / "ref.wav");
  ASSERT_TRUE(reference) << reference.error().message();
  ASSERT_EQ(reference->samples.size(), 4000u);
  struct Form {
    const char* name;
    const char* options;
    // The largest difference allowed for any sample. One 8-bit step is 1/128, so the 8-bit form is
    // given two steps, while the wider forms must match far more closely.
    float tolerance;
  };
  const Form forms[] = {
      {"u8.wav", "-e unsigned-integer -b 8", 1.0f / 64},
      {"s24.wav", "-e signed-integer -b 24", 1e-4f},
      {"s32.wav", "-e signed-integer -b 32", 1e-4f},
      {"f32.wav", "-e floating-point -b 32", 1e-4f},
      {"f64.wav", "-e floating-point -b 64", 1e-4f},
  };
  for (const Form& form : forms) {
    // sox writes the wider forms as extensible headers.
    run("sox " + (dir / "ref.wav").string() + " " + form.options + " " +
        (dir / form.name).string());
    auto got = load_audio_16k(dir / form.name);
    ASSERT_TRUE(got) << form.name << ": " << got.error().message();
    ASSERT_EQ(got->samples.size(), reference->samples.size()) << form.name;
    float worst = 0;
    for (std::size_t i = 0; i < got->samples.size(); ++i) {
      worst = std::max(worst, std::abs(got->samples[i] - reference->samples[i]));
    }
    EXPECT_LE(worst, form.tolerance) << form.name;
  }
}

// Each case breaks one thing and expects the exact message, which also pins the order of the
// checks in read_wav_mono.
TEST(AudioLoad, WavErrors) {
  quorlen::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string plain = wav_header(1, 16000, 16, 2);
  std::string wide_frames = wav_header(1, 16000, 16, 4);
  // Raises the low byte of block align from 2 to 4, while one 16-bit channel needs 2.
  wide_frames[32] = 4;
  // In late.wav the 24-byte fmt chunk is moved behind the data chunk, whose two bytes keep the
  // next chunk on an even offset. short.wav announces 4 data bytes but holds 2.
  const Case cases[] = {
      {"alaw.wav", wav_header(1, 8000, 8, 2, 6) + "ab", "WAVE codec tag 6"},
      {"fast.wav", wav_header(1, 384000, 16, 2) + "ab", "sample rate 384000 exceeds 192000 Hz"},
      {"text.wav", "hello, this is not audio", "not a RIFF WAVE file"},
      {"nodata.wav", plain.substr(0, 36), "WAV file has no data chunk"},
      {"late.wav", plain.substr(0, 12) + plain.substr(36, 8) + "ab" + plain.substr(12, 24),
       "WAV file has no fmt chunk before its data"},
      {"frames.wav", wide_frames + "abcd", "WAV block align 4 is not 1 samples of 16 bits"},
      {"short.wav", wav_header(1, 16000, 16, 4) + "ab", "WAV chunk runs past the end of the file"},
  };
  for (const Case& c : cases) {
    quorlen::testing::write_text(dir / c.name, c.bytes);
    auto got = load_audio_16k(dir / c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.text);
  }
  // Fails when the size is looked up, before any decoder is involved, so the error is Io and not a
  // format message.
  auto missing = load_audio_16k(dir / "missing.flac");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get_if<AudioLoadError::Io>());
}

TEST(AudioLoad, FlacStereoAtFortyEightKilohertz) {
  quorlen::testing::TempDir dir;
  // Left and right cancel, so the mix is silence; a resampled 440 Hz mix would not be.
  run("sox -n -r 48000 -c 2 -b 16 " + (dir / "t.flac").string() +
      " synth 48000s sine 440 sine 440 remix 1 1i");
  run("sox -n -r 48000 -c 2 -b 16 " + (dir / "u.flac").string() + " synth 48000s sine 440");
  auto silent = load_audio_16k(dir / "t.flac");
  ASSERT_TRUE(silent) << silent.error().message();
  // One second at 48000 Hz becomes 48000 * 16000 / 48000 = 16000 samples.
  EXPECT_EQ(silent->samples.size(), 16000u);
  EXPECT_LT(rms(silent->samples, 0, 16000), 1e-3);
  auto loud = load_audio_16k(dir / "u.flac");
  ASSERT_TRUE(loud) << loud.error().message();
  ASSERT_EQ(loud->samples.size(), 16000u);
  // A full-scale sine has an RMS of 1/√2, about 0.707. The first and last 1000 samples are left
  // out to avoid the resampler's edges.
  EXPECT_NEAR(rms(loud->samples, 1000, 15000), 1 / std::sqrt(2.0), 0.02);
}

// The start and end of the text come from the codec stage, which shows that the container was
// opened and the refusal came later. The reason between them is left unchecked.
TEST(AudioLoad, OggOpusIsRefusedAtTheCodec) {
  quorlen::testing::TempDir dir;
  run("ffmpeg -nostdin -f lavfi -i sine=frequency=440:duration=0.5 -c:a libopus " +
      (dir / "t.opus").string());
  auto got = load_audio_16k(dir / "t.opus");
  ASSERT_FALSE(got);
  const std::string text = got.error().message();
  EXPECT_TRUE(text.starts_with("unsupported codec for '" + (dir / "t.opus").string() + "': "))
      << text;
  EXPECT_TRUE(text.ends_with(" (Opus/libopus is not bundled)")) << text;
}

// 64 bytes of 0x01 form no audio container, so opening or probing fails and the text quotes the
// path.
TEST(AudioLoad, UnreadableFormatNamesTheFile) {
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "x.mp3", std::string(64, '\x01'));
  auto got = load_audio_16k(dir / "x.mp3");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("unsupported or unreadable format for '"))
      << got.error().message();
}

// Both files are valid but hold no whole frame: 0 bytes, and 2 bytes where a stereo frame takes 4.
// Neither is an error, and the reported rate is the target instead of the header's 44100.
TEST(AudioLoad, EmptyAudioGivesNoSamples) {
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "e.wav", wav_header(2, 44100, 16, 0));
  // Half a stereo frame.
  quorlen::testing::write_text(dir / "f.wav", wav_header(2, 44100, 16, 2) + "ab");
  for (const char* name : {"e.wav", "f.wav"}) {
    auto got = load_audio_16k(dir / name);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_TRUE(got->samples.empty());
    EXPECT_EQ(got->sample_rate, 16000u);
  }
}

TEST(AudioLoad, LimitsOfSizeAndDuration) {
  quorlen::testing::TempDir dir;
  // One byte over a gibibyte, sparse: refused before anything is read.
  {
    std::ofstream(dir / "big.wav") << "x";
    // The smallest size that is refused, as the loader's comparison lets the limit itself pass.
    fs::resize_file(dir / "big.wav", kMaxAudioFileBytes + 1);
    auto got = load_audio_16k(dir / "big.wav");
    ASSERT_FALSE(got);
    auto* large = got.error().get_if<AudioLoadError::TooLarge>();
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size, kMaxAudioFileBytes + 1);
  }
  // 3601 s of 8 kHz 8-bit silence, read by both readers.
  const std::uint32_t data = 8000u * 3601u;
  std::string header = wav_header(1, 8000, 8, data);
  quorlen::testing::write_text(dir / "long.wav", header);
  fs::resize_file(dir / "long.wav", header.size() + data);
  // The same bytes under a name that is not WAV go to decode_general, so both duration checks are
  // exercised.
  fs::copy_file(dir / "long.wav", dir / "long.bin");
  for (const char* name : {"long.wav", "long.bin"}) {
    auto got = load_audio_16k(dir / name);
    ASSERT_FALSE(got) << name;
    auto* too_long = got.error().get_if<AudioLoadError::TooLong>();
    ASSERT_TRUE(too_long) << name << ": " << got.error().message();
    EXPECT_NEAR(too_long->seconds, 3601.0, 0.01);
    EXPECT_EQ(too_long->limit, 3600.0);
  }
}

// The last group holds only the 9 and is still divided by three, giving 3. With one channel the
// input comes back unchanged.
TEST(MixDown, GroupsAreAveragedAndATrailingGroupStillDividedByTheCount) {
  const std::vector<float> seven = {1, 2, 3, 4, 5, 6, 9};
  EXPECT_EQ(mix_down(seven, 3), (std::vector<float>{2, 5, 3}));
  EXPECT_EQ(mix_down(seven, 1), seven);
}

TEST(Resample, LengthIsExactlyTheCeiling) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    std::size_t expected;
  };
  // The second case needs rounding up: 44101 * 16000 / 44100 is about 16000.4, so 16001. A single
  // sample at 22050 Hz comes to about 0.73 and still yields one.
  const Case cases[] = {{48000, 48000, 16000},
                        {44100, 44101, 16001},
                        {8000, 3, 6},
                        {22050, 1, 1},
                        {11025, 12345, 17916}};
  for (const Case& c : cases) {
    std::vector<float> in(c.n, 0.25f);
    auto out = resample(in, c.rate, 16000);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), c.expected) << c.rate << " " << c.n;
  }
}

TEST(Resample, ToneKeepsItsLevelAndPhase) {
  const std::vector<float> in = tone(1000, 48000, 48000, 0.5);
  auto out = resample(in, 48000, 16000);
  ASSERT_TRUE(out);
  // Project onto the ideal tone at 16 kHz, away from the edges.
  double s = 0, c = 0;
  // 12000 samples hold 750 whole cycles of 16 samples each, so the sine and cosine sums do not
  // leak into each other.
  const std::size_t from = 2000, to = 14000;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2 * std::numbers::pi * 1000.0 * i / 16000.0;
    s += (*out)[i] * std::sin(phase);
    c += (*out)[i] * std::cos(phase);
  }
  // The square of a sine averages 1/2, so the sums are doubled and divided by the count to recover
  // the amplitude, 0.5 if the level is kept.
  const double amplitude = 2 * std::hypot(s, c) / (to - from);
  EXPECT_LT(std::abs(20 * std::log10(amplitude / 0.5)), 0.1);
  // Phase error well under one output sample (2π/16 rad at 1 kHz).
  EXPECT_LT(std::abs(std::atan2(c, s)), 0.05);
}

// At 16000 Hz nothing above 8000 Hz can be represented, and what is not filtered out folds back:
// 9000 Hz would appear as 7000 Hz, and 12000 and 20000 Hz as 4000 Hz.
TEST(Resample, ContentAboveEightKilohertzIsRemoved) {
  for (double hz : {9000.0, 12000.0, 20000.0}) {
    const std::vector<float> in = tone(hz, 44100, 44100, 0.5);
    auto out = resample(in, 44100, 16000);
    ASSERT_TRUE(out);
    // Output level relative to input in decibels; -60 dB means one thousandth of the input's RMS.
    const double level = 20 * std::log10(rms(*out, 1000, 15000) / rms(in, 0, in.size()));
    EXPECT_LT(level, -60.0) << hz;
  }
}

}  // namespace
}  // namespace sentarill
