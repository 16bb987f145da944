// The speech tool stand-in, run as the engine runs it.

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "infrastructure/audio/test_oracles.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/provider/system_voice.h"
#include "platform/process.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

// Gives -1 when a signal ended the run, which matches none of the codes 0, 1 and 2 expected below.
int exit_code(const platform::CapturedProcess& run) {
  return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
}

platform::CapturedProcess run_say(std::vector<std::string> args) {
  args.insert(args.begin(), SAY_BIN);
  auto run = platform::run_process_captured(args);
  EXPECT_TRUE(run.has_value());
  return run.value_or(platform::CapturedProcess{});
}

class SayTool : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so input() can already use dir although it
  // is declared last.
  SayTool() { testing::write_text(input(), "Hello from the system voice, one two three."); }
  fs::path input() const { return dir / "in.input.txt"; }

  // Builds the full ten-argument speaking form. An empty voice stays in the list as an empty
  // argument, so the positions of the others hold.
  platform::CapturedProcess speak(const std::string& voice, const std::string& wpm,
                                  const fs::path& out) {
    return run_say({"-v", voice, "-r", wpm, "--file-format", "WAVE", "-o", out.string(), "-f",
                    input().string()});
  }

  testing::TempDir dir;
};

TEST_F(SayTool, ListsEveryVoiceInTheParsedForm) {
  auto run = run_say({"-v", "?"});
  ASSERT_EQ(exit_code(run), 0);
  // Lists the voices a second time through the provider. Its count must equal the lines counted
  // below, so a line that its parser drops shows up.
  auto voices = provider::list_macos_voices(SAY_BIN);
  ASSERT_TRUE(voices.has_value()) << voices.error().code;

  size_t lines = 0;
  for (size_t start = 0; start < run.standard_output.size(); ++lines) {
    size_t end = run.standard_output.find('\n', start);
    // Every line must end in a newline, the last one too; without it, end + 1 would wrap to 0 and
    // the loop would start over.
    ASSERT_NE(end, std::string::npos);
    std::string line = run.standard_output.substr(start, end - start);
    EXPECT_TRUE(provider::parse_say_voice_line(line).has_value()) << line;
    start = end + 1;
  }
  EXPECT_EQ(voices->size(), lines);

  // The library must be initialised in this process before it can list voices. The raw count then
  // shows that the tool skipped none, though its listing code passes over voices lacking a name or
  // language.
  ASSERT_GT(espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0), 0);
  size_t espeak_voices = 0;
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); *v != nullptr; ++v) ++espeak_voices;
  EXPECT_EQ(lines, espeak_voices);

  // The fallback is no valid language, so it fails the equality checks and also lets a check ask
  // only whether a voice is present.
  auto language_of = [&](const std::string& name) -> std::string {
    for (const VoiceSummary& v : *voices) {
      if (v.display_name == name) return v.language;
    }
    return "(missing)";
  };
  // A tag without a region, such as ms, gets its likely one, MY; a tag with its own, such as
  // es-419, keeps it. The tool prints an underscore between the parts and the provider returns a
  // hyphen.
  EXPECT_EQ(language_of("English (America)"), "en-US");
  EXPECT_EQ(language_of("Malay"), "ms-MY");
  EXPECT_EQ(language_of("Spanish (Latin America)"), "es-419");
  EXPECT_NE(language_of("Lang Belta"), "(missing)");  // espeak's "Lang_Belta"
}

TEST_F(SayTool, SpeaksSixteenBitMonoWaveSilently) {
  const fs::path out = dir / "out.wav";
  auto run = speak("English (America)", "180", out);
  ASSERT_EQ(exit_code(run), 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(audio::oracle::ffprobe_stream(out, "codec_name"), "pcm_s16le");
  EXPECT_EQ(audio::oracle::ffprobe_stream(out, "channels"), "1");
  auto layout = audio::read_wav_layout(out);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->data_offset, 44u);
  EXPECT_GT(layout->data_length, 0u);
  // The tool first writes a header with zero data bytes and rewrites it after synthesis. This
  // equality holds only if the final length reached the header and nothing follows the samples.
  EXPECT_EQ(fs::file_size(out), 44u + layout->data_length);
}

TEST_F(SayTool, AFasterRateIsShorter) {
  ASSERT_EQ(exit_code(speak("English (America)", "180", dir / "slow.wav")), 0);
  ASSERT_EQ(exit_code(speak("English (America)", "360", dir / "fast.wav")), 0);
  // Both files share one sample format and a 44-byte header, so file size stands in for duration.
  // Both rates lie within espeak's limits, so neither is clamped.
  EXPECT_LT(fs::file_size(dir / "fast.wav"), fs::file_size(dir / "slow.wav"));
}

TEST_F(SayTool, EmptyVoiceNameIsTheDefaultVoice) {
  // An empty name skips the voice lookup, whereas an unknown name ends with status 1.
  ASSERT_EQ(exit_code(speak("", "180", dir / "default.wav")), 0);
  EXPECT_TRUE(audio::validate_wav_file(dir / "default.wav").has_value());
}

TEST_F(SayTool, ExitCodes) {
  const std::string out = (dir / "x.wav").string();
  const std::string in = input().string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Names are compared in listed form, where underscores have become spaces, so English_(America)
  // matches no voice. The rate is parsed before the voice lookup, and a rate that isn't a number
  // counts as a usage error, 2, not a failure, 1.
  const Case cases[] = {
      {{"-v", "No Such Voice", "-r", "180", "--file-format", "WAVE", "-o", out, "-f", in}, 1},
      {{"-v", "English_(America)", "-r", "180", "--file-format", "WAVE", "-o", out, "-f", in}, 1},
      {{"-v", "English (America)", "-r", "180", "--file-format", "WAVE", "-o", out, "-f",
        (dir / "missing.txt").string()},
       1},
      {{"-v", "English (America)", "-r", "fast", "--file-format", "WAVE", "-o", out, "-f", in}, 2},
      {{"-v", "English (America)", "-r", "180", "--file-format", "AIFF", "-o", out, "-f", in}, 2},
      {{"-v", "English (America)", "-r", "180", "-o", out, "-f", in}, 2},
      {{"-r", "180", "-v", "English (America)", "--file-format", "WAVE", "-o", out, "-f", in}, 2},
      {{"-v", "English (America)", "-r", "180", "--file-format", "WAVE", "-o", out, "-f", in,
        "extra"},
       2},
      {{"-v"}, 2},
      {{}, 2},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep empty arguments and those with spaces apart in the failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(exit_code(run_say(c.args)), c.code);
  }
}

}  // namespace
}  // namespace quorlen
