/*
 * Checks the speech-tool code at two levels: the pure helpers get tables of strings and numbers,
 * while voice listing and synthesis start a real child process, the programmable tool FakeSay sets
 * up. A test first sets how the tool behaves, then calls list_macos_voices or run_say, and finally
 * reads back the recorded arguments and pids and looks at the files left behind. Settings must
 * come before the call, since the tool reads them when it starts.
 */
#include "infrastructure/provider/system_voice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/testing/temp_dir.h"
#include "infrastructure/provider/testing/fake_say.h"

namespace quorlen::provider {
namespace {

using testing::FakeSay;
namespace fs = std::filesystem;

// Waits for a condition another process brings about, failing after 20 s.
template <typename F>
bool wait_until(F&& done) {
  // A steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SayVoiceLine, ParsesTheListingLines) {
  struct Case {
    std::string line;
    std::optional<std::string> name;  // none: no voice
    std::string language;
  };
  // The rows fix where the name ends: at the first later word holding "_" or "-", so "Jean-Pierre"
  // becomes the language and fr_FR is ignored. Unicode blanks separate words too, and the name is
  // joined again with plain spaces.
  const Case cases[] = {
      {"Alex                en_US    # Most people recognize me by my voice.", "Alex", "en-US"},
      {"Good News en_US # Singing", "Good News", "en-US"},
      {"Mary Jean-Pierre fr_FR # a hyphenated name word", "Mary", "Jean-Pierre"},
      {"Anna\tde_DE", "Anna", "de-DE"},
      {"Anna\u00a0Maria\u2003de_DE trailing words", "Anna Maria", "de-DE"},
      {"Alex en_US#no blank before the comment", "Alex", "en-US"},
      {"Zarvox en_US_POSIX", "Zarvox", "en-US-POSIX"},
      {"en-US first word is the locale", std::nullopt, ""},
      {"Alex English # no locale word", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"# only a comment en_US", std::nullopt, ""},
      {"Alex # en_US after the comment", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto voice = parse_say_voice_line(c.line);
    if (!c.name) {
      EXPECT_FALSE(voice.has_value());
      continue;
    }
    // ASSERT leaves the test before an empty optional is read, so the remaining rows are not tried
    // after such a failure.
    ASSERT_TRUE(voice.has_value());
    EXPECT_EQ(voice->id, "macos-native-tts:" + *c.name);
    EXPECT_EQ(voice->display_name, *c.name);
    EXPECT_EQ(voice->language, c.language);
  }
}

TEST(SayVoiceLine, FillsTheWholeSummary) {
  VoiceSummary expected;
  expected.id = "macos-native-tts:Good News";
  expected.display_name = "Good News";
  expected.language = "en-US";
  expected.engine_id = "macos-native-tts";
  expected.location = "local";
  expected.languages = {"en-US"};
  auto voice = parse_say_voice_line("Good News en_US # Singing");
  EXPECT_EQ(voice, expected);
  auto copy = clone_voice_summary(voice);
  EXPECT_EQ(copy, expected);
  EXPECT_FALSE(clone_voice_summary(std::nullopt).has_value());
}

TEST(SayRate, WordsPerMinute) {
  // 0.4 gives 72 and is raised to 90; 2.5 gives 450 and is cut to 360. The last two rows sit on
  // either side of a half: 180.45 becomes 180 and 180.504 becomes 181.
  const std::pair<float, std::string> cases[] = {
      {1.0f, "180"}, {0.5f, "90"},  {2.0f, "360"},    {1.25f, "225"},
      {0.4f, "90"},  {2.5f, "360"}, {1.0025f, "180"}, {1.0028f, "181"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(say_rate_wpm(rate), text) << rate;
}

TEST(SayInputFile, ReplacesTheExtension) {
  EXPECT_EQ(say_input_path("a/b.wav"), fs::path("a/b.input.txt"));
  EXPECT_EQ(say_input_path("a/b"), fs::path("a/b.input.txt"));
  // The leading dot belongs to the name; only the part from the last dot on is replaced.
  EXPECT_EQ(say_input_path("g/.quorlen-segment-0f1e.wav"),
            fs::path("g/.quorlen-segment-0f1e.input.txt"));
}

TEST(ListVoices, ParsesEveryLineInOrderAndDrainsStandardError) {
  FakeSay say;
  // Four lines give three voices: the line without a locale is skipped, the repeated voice is
  // kept, and neither "\r\n" nor a missing final line feed may cost a voice.
  say.set_listing(
      "Alex en_US # one\r\n"
      "not a voice line\n"
      "Alex en_US # the same voice again\n"
      "Siti ms_MY # last line without a line feed");
  // The tool writes this noise before its listing. It is more than a pipe usually holds, so a
  // caller that left standard error unread would keep the tool blocked and never get the list.
  say.set("stderr_bytes", "200000");
  auto voices = list_macos_voices(say.tool());
  ASSERT_TRUE(voices.has_value()) << voices.error().code;
  ASSERT_EQ(voices->size(), 3u);
  EXPECT_EQ((*voices)[0].id, "macos-native-tts:Alex");
  EXPECT_EQ((*voices)[1].id, "macos-native-tts:Alex");
  EXPECT_EQ((*voices)[2].language, "ms-MY");
  ASSERT_EQ(say.runs().size(), 1u);
  EXPECT_EQ(say.runs()[0], (std::vector<std::string>{"-v", "?"}));
}

TEST(ListVoices, Failures) {
  {
    FakeSay say;
    say.set("exit", "1");
    auto voices = list_macos_voices(say.tool());
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error().code, "macos_voice_catalog_failed");
    EXPECT_EQ(voices.error().message_key, "error.nativeUnavailable");
    EXPECT_EQ(voices.error().remediation, "open_os_speech_settings");
    EXPECT_FALSE(voices.error().retryable);
  }
  {
    FakeSay say;
    // A lone 0xE9 followed by a blank is not valid UTF-8. One such line fails the whole listing
    // instead of being skipped.
    say.set_listing("Caf\xe9 fr_FR\n");
    auto voices = list_macos_voices(say.tool());
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error(), make_error("macos_voice_catalog_invalid", "error.generic", false));
  }
  {
    // A tool that cannot be started is told apart from one that ran and failed: this is a
    // filesystem error, not a catalogue error.
    auto voices = list_macos_voices("/nonexistent/say");
    ASSERT_FALSE(voices.has_value());
    EXPECT_EQ(voices.error(), filesystem_error());
  }
  {
    FakeSay say;  // an empty list is a success
    auto voices = list_macos_voices(say.tool());
    ASSERT_TRUE(voices.has_value());
    EXPECT_TRUE(voices->empty());
  }
}

// Gives each test a fresh tool, output folder and cancel flag. Every job built here shares that
// one flag, so setting it cancels whichever job is running.
class RunSay : public ::testing::Test {
 protected:
  SayJob job(const std::string& text = "Hello there") {
    SayJob j;
    j.tool = say.tool();
    j.output_path = dir / "b.wav";
    j.text = text;
    j.voice_name = "Good News";
    j.rate = "225";
    j.cancel = cancel;
    return j;
  }

  FakeSay say;
  quorlen::testing::TempDir dir;
  CancelFlag cancel = make_cancel_flag();
};

TEST_F(RunSay, PassesTheArgumentsAndRemovesTheInputFile) {
  // The dash takes three bytes in UTF-8, so the text is 15 bytes long and the WAV file 44 + 200 ×
  // 15 = 3044 bytes. The size thus shows that the tool could read the whole text before the input
  // file was removed.
  auto done = run_say(job("Hello — there"));
  ASSERT_TRUE(done.has_value()) << done.error().code;
  ASSERT_EQ(say.runs().size(), 1u);
  const std::string out = (dir / "b.wav").string();
  const std::string in = (dir / "b.input.txt").string();
  EXPECT_EQ(say.runs()[0],
            (std::vector<std::string>{"-v", "Good News", "-r", "225", "--file-format", "WAVE", "-o",
                                      out, "-f", in}));
  EXPECT_TRUE(fs::exists(dir / "b.wav"));
  EXPECT_FALSE(fs::exists(dir / "b.input.txt"));
  // The fake writes 100 frames of 2 bytes per input byte.
  EXPECT_EQ(fs::file_size(dir / "b.wav"), 44u + 200u * std::string("Hello — there").size());
}

TEST_F(RunSay, AnEmptyVoiceNameIsPassedOn) {
  SayJob j = job();
  j.voice_name = "";
  ASSERT_TRUE(run_say(j).has_value());
  // Index 1 is the argument after "-v". It has to stay as an empty argument, or the tool would
  // take "-r" for the voice name.
  EXPECT_EQ(say.runs()[0][1], "");
}

TEST_F(RunSay, AFailedToolIsSynthesisFailed) {
  say.set("exit", "3");
  auto done = run_say(job());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "macos_synthesis_failed");
  EXPECT_EQ(done.error().message_key, "error.nativeUnavailable");
  EXPECT_EQ(done.error().remediation, "open_os_speech_settings");
  EXPECT_FALSE(fs::exists(dir / "b.input.txt"));
}

TEST_F(RunSay, AToolThatCannotStart) {
  SayJob j = job();
  j.tool = dir / "missing-say";
  auto done = run_say(j);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), filesystem_error());
  EXPECT_FALSE(fs::exists(dir / "b.input.txt"));
}

TEST_F(RunSay, AnInputFileThatCannotBeWritten) {
  SayJob j = job();
  // The input file goes beside the output, so a missing folder already stops the job there, before
  // any tool is started.
  j.output_path = dir / "no-such-folder" / "b.wav";
  auto done = run_say(j);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), filesystem_error());
  EXPECT_TRUE(say.runs().empty());
}

// The ASSERT leaves only this helper; the calling test goes on with its own checks.
void expect_cancelled(const Result<void>& done) {
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), make_error("job_cancelled", "queue.cancelled", false));
}

// With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended but was not
// reaped. Only -1 with ECHILD means that this process has no children at all.
void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunSay, CancellingWhileTheToolRunsKillsItAndRemovesBothFiles) {
  say.set("delay_ms", "60000");
  // The tool is killed during its delay, before it writes anything, so this file stands in for
  // partial output that the cancelled run must remove.
  quorlen::testing::write_text(dir / "b.wav", "left by the tool");
  // run_say blocks the test's thread, so the flag is set from another one. It is set even when the
  // wait for the start times out; otherwise run_say would sit through the full minute.
  std::thread canceller([&] {
    if (wait_until([&] { return say.started(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel->cancel();
  });
  auto done = run_say(job());
  // Joined before any ASSERT can leave the test, because destroying a joinable thread ends the
  // program.
  canceller.join();
  expect_cancelled(done);
  EXPECT_FALSE(fs::exists(dir / "b.wav"));
  EXPECT_FALSE(fs::exists(dir / "b.input.txt"));
  ASSERT_EQ(say.pids().size(), 1u);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so -1 also
  // shows that the child was waited for.
  EXPECT_EQ(kill(say.pids()[0], 0), -1);  // gone and reaped
  expect_no_child_left();
}

TEST_F(RunSay, AFlagSetBeforeTheStartIsSeenRightAfterIt) {
  // The long delay makes a missed flag show as a run of a minute. The tool may be killed before it
  // records anything, so runs() has no fixed answer here.
  say.set("delay_ms", "60000");
  cancel->cancel();
  expect_cancelled(run_say(job()));
  EXPECT_FALSE(fs::exists(dir / "b.input.txt"));
  expect_no_child_left();
}

TEST_F(RunSay, SpawnSayCarriesTheResultOrAnAbnormalEnd) {
  // The outer optional tells whether the run ended normally, the inner Result whether the job
  // succeeded. A throwing runner therefore gives an empty optional, not an error value.
  auto completion = spawn_say(job());
  ASSERT_TRUE(completion.has_value());
  EXPECT_TRUE(completion->has_value());
  auto thrown = spawn_say(
      job(), [](const SayJob&) -> Result<void> { throw std::runtime_error("torn down"); });
  EXPECT_FALSE(thrown.has_value());
}

}  // namespace
}  // namespace quorlen::provider
