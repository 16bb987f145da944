// The audio converter stand-in, run as the export runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"
#include "platform/process.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;
namespace oracle = audio::oracle;

// The one option list the tool accepts, in this order. convert() adds the source and the
// destination, which makes ten arguments in all.
const std::vector<std::string> kArgs = {"-f", "m4af", "-d", "aac", "-q", "127", "-b", "128000"};

// A process ended by a signal has no exit status, so it maps to -1. Real statuses are 0 to 255, so
// a crash can't pass for an expected code.
int exit_code(const platform::CapturedProcess& run) {
  return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
}

// Takes args by value, so putting the program path in front leaves the caller's list alone.
// ASSERT_TRUE can't be used in a function that returns a value, so a failed start is recorded with
// EXPECT_TRUE and a default result goes back.
platform::CapturedProcess run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), AFCONVERT_BIN);
  auto run = platform::run_process_captured(args);
  EXPECT_TRUE(run.has_value());
  return run.value_or(platform::CapturedProcess{});
}

platform::CapturedProcess convert(const fs::path& source, const fs::path& destination) {
  std::vector<std::string> args = kArgs;
  args.push_back(source.string());
  args.push_back(destination.string());
  return run_tool(args);
}

// A 440 Hz tone of the given length, rate and channel count as a 16-bit WAV.
void write_tone(const fs::path& path, double seconds, std::uint32_t rate, std::uint16_t channels) {
  // write_pcm16_wav writes the rate it is given.
  audio::PcmAudio pcm;
  pcm.channels = channels;
  pcm.sample_rate = rate;
  // The cast drops any fraction, so a length passed as frames / rate could lose a frame to
  // floating-point rounding. The edit list test therefore checks the written count before relying
  // on it.
  const size_t frames = static_cast<size_t>(seconds * rate);
  pcm.samples.resize(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Samples are interleaved and every channel gets the same value: in stereo, frame 3 fills
      // samples 6 and 7. The peak of 0.5 is half of full scale, so the 16-bit form does not clip.
      pcm.samples[i * channels + c] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / rate);
    }
  }
  // A failure here returns from write_tone only. The calling test is marked failed but runs on.
  ASSERT_TRUE(audio::write_pcm16_wav(pcm, path).has_value());
}

// The file's audio decoded by the ffmpeg program to raw 16-bit samples.
std::string decoded(const fs::path& path) {
  // The suffix goes after the whole file name, so tone-48000.m4a and ffmpeg-48000.m4a decode to
  // separate files. With -nostdin and no -y, ffmpeg refuses an existing output, so a path can be
  // decoded only once per directory.
  const fs::path raw = path.string() + ".raw";
  EXPECT_EQ(oracle::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-f",
                              "s16le", raw.string()})
                .exit_code,
            0);
  return testing::read_text(raw);
}

class AfconvertTool : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(AfconvertTool, EncodesAacLcIntoM4aKeepingRateAndChannelsSilently) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  // File names hold the rate but not the channel count. A second case at the same rate would reuse
  // a destination, which the tool refuses to overwrite.
  for (const Case& c : {Case{48000, 1}, Case{22050, 1}, Case{44100, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const fs::path source = dir / ("tone-" + std::to_string(c.rate) + ".wav");
    const fs::path out = dir / ("tone-" + std::to_string(c.rate) + ".m4a");
    write_tone(source, 2.0, c.rate, c.channels);

    auto run = convert(source, out);
    ASSERT_EQ(exit_code(run), 0);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "");

    const std::string bytes = testing::read_text(out);
    // The next check reads bytes 4 to 11: the type of the first MP4 box and its major brand. The
    // four bytes before them hold the box's size.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(4, 8), "ftypM4A ");
    EXPECT_EQ(oracle::ffprobe_stream(out, "codec_name"), "aac");
    EXPECT_EQ(oracle::ffprobe_stream(out, "profile"), "LC");
    EXPECT_EQ(oracle::ffprobe_stream(out, "sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(oracle::ffprobe_stream(out, "channels"), std::to_string(c.channels));
    EXPECT_NEAR(std::stod(oracle::ffprobe_format(out, "duration")), 2.0, 0.03);
    // The same audio as the ffmpeg program gives with the native encoder at 128 kb/s.
    const fs::path reference = dir / ("ffmpeg-" + std::to_string(c.rate) + ".m4a");
    ASSERT_EQ(oracle::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-i", source.string(), "-c:a",
                                "aac", "-b:a", "128000", "-f", "ipod", reference.string()})
                  .exit_code,
              0);
    // Compares decoded samples and not the M4A bytes, so container details may differ while a
    // single changed sample fails.
    EXPECT_EQ(decoded(out), decoded(reference));
  }
}

// The edit list names the source's exact length in samples (the movie timescale is the
// sample rate): FFmpeg's MP4 reader gives it as the stream's duration.
TEST_F(AfconvertTool, EditListHoldsTheExactLength) {
  struct Case {
    std::uint32_t rate;
    size_t frames;
  };
  // An AAC-LC packet holds 1024 samples, and none of these lengths is a multiple of that; even 130
  // seconds, 6,240,000 samples, makes 6093.75 packets. A duration counted in whole packets would
  // be wrong in each case.
  for (const Case& c : {Case{48000, 1}, Case{48000, 648}, Case{48000, 959}, Case{48000, 960},
                        Case{48000, 961}, Case{48000, 130 * 48000}, Case{22050, 961}}) {
    const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.frames);
    SCOPED_TRACE(name);
    const fs::path source = dir / (name + ".wav");
    const fs::path out = dir / (name + ".m4a");
    write_tone(source, static_cast<double>(c.frames) / c.rate, c.rate, 1);
    // Proves the source has the intended length, so a mismatch further down belongs to the
    // conversion.
    ASSERT_EQ(std::stoul(oracle::sox_info(source, "-s")), c.frames);
    ASSERT_EQ(exit_code(convert(source, out)), 0);
    // With one tick per sample, duration_ts is a sample count: 961 frames at 22050 Hz must give
    // 961, not a rounded time.
    EXPECT_EQ(oracle::ffprobe_stream(out, "time_base"), "1/" + std::to_string(c.rate));
    EXPECT_EQ(oracle::ffprobe_stream(out, "duration_ts"), std::to_string(c.frames));
    // The tolerance is far below one sample, which lasts about 21 microseconds at 48000 Hz, so a
    // length off by one still fails.
    EXPECT_NEAR(std::stod(oracle::ffprobe_format(out, "duration")),
                static_cast<double>(c.frames) / c.rate, 1e-6);
  }
}

TEST_F(AfconvertTool, RefusesEveryOtherArgumentList) {
  // The source is a valid WAV, so status 2 below comes from the argument form and not from
  // unreadable input.
  const fs::path source = dir / "in.wav";
  write_tone(source, 0.1, 48000, 1);
  const std::string src = source.string();
  const std::string dst = (dir / "out.m4a").string();
  // After the first two, each list departs from the accepted form in one place: a value, the
  // order, the count or an empty destination.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {src, dst},
      {"-f", "m4af", "-d", "aac", "-q", "127", "-b", "64000", src, dst},
      {"-f", "caff", "-d", "aac", "-q", "127", "-b", "128000", src, dst},
      {"-d", "aac", "-f", "m4af", "-q", "127", "-b", "128000", src, dst},
      {"-f", "m4af", "-d", "aac", "-q", "127", "-b", "128000", src},
      {"-f", "m4af", "-d", "aac", "-q", "127", "-b", "128000", src, dst, "extra"},
      {"-f", "m4af", "-d", "aac", "-q", "127", "-b", "128000", src, ""},
  };
  for (const auto& args : lists) {
    auto run = run_tool(args);
    EXPECT_EQ(exit_code(run), 2) << args.size();
    EXPECT_EQ(run.standard_output + run.standard_error, "");
  }
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(AfconvertTool, NeverWritesOverAnExistingFileAndLeavesNothingOnFailure) {
  const fs::path source = dir / "in.wav";
  write_tone(source, 0.1, 48000, 1);
  const fs::path existing = dir / "taken.m4a";
  testing::write_text(existing, "keep me");
  EXPECT_EQ(exit_code(convert(source, existing)), 1);
  EXPECT_EQ(testing::read_text(existing), "keep me");

  const fs::path broken = dir / "broken.wav";
  // Starts with the RIFF tag but lacks WAVE at byte 8, so looking at the first four bytes alone
  // would not reject it.
  testing::write_text(broken, "RIFF not really a wave file");
  const fs::path out = dir / "out.m4a";
  auto run = convert(broken, out);
  EXPECT_EQ(exit_code(run), 1);
  EXPECT_EQ(run.standard_output + run.standard_error, "");
  EXPECT_FALSE(fs::exists(out));
  // Reuses out, which works because the run before left no file there. Otherwise status 1 could
  // mean a taken destination instead of a missing source.
  EXPECT_EQ(exit_code(convert(dir / "missing.wav", out)), 1);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quorlen
