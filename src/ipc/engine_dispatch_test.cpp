/*
 * Runs segments through the dispatcher with a fake speech tool and checks the arguments the tool
 * receives, the progress indices and the errors that come back. Each test starts from a request
 * that is accepted and changes only what it is about. The tests cover the system voice path, where
 * the tool's record of runs shows whether a process was started at all.
 */
#include "ipc/engine_dispatch.h"

#include <gtest/gtest.h>

#include "infrastructure/provider/testing/fake_say.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;

class EngineDispatchTest : public testing::StateTest {
 protected:
  // Points the state at the fake tool before a test body runs, so no dispatch here reaches the
  // real one.
  EngineDispatchTest() { state().say_tool = say.tool(); }

  // A request that passes all the checks, so a refusal can be put down to the one value a test
  // changes.
  static SynthesisRequest segment(std::string text = "Hello there") {
    SynthesisRequest r;
    r.project_id = "p1";
    r.text = std::move(text);
    r.voice_id = "macos-native-tts:Good News";
    r.engine_id = "macos-native-tts";
    r.rate = 1.0f;
    r.pitch = 0.0f;
    r.volume = 1.0f;
    return r;
  }

  // Runs the dispatch, recording the progress indices it reports.
  Result<void> dispatch(const SynthesisRequest& request) {
    return synthesize_segment(state(), request, output(), cancel,
                              [this](std::uint32_t index) -> Result<void> {
                                indices.push_back(index);
                                return progress_answer;
                              });
  }
  fs::path output() const { return data_root() / "out.wav"; }

  provider::testing::FakeSay say;
  application::CancelFlag cancel = make_cancel_flag();
  std::vector<std::uint32_t> indices;
  // What the progress callback returns: success unless a test sets an error here.
  Result<void> progress_answer;
};

TEST_F(EngineDispatchTest, SpeaksWithTheSystemVoiceThenReportsOneUnit) {
  SynthesisRequest r = segment();
  r.rate = 1.25f;
  ASSERT_TRUE(dispatch(r).has_value());
  EXPECT_EQ(indices, std::vector<std::uint32_t>{0});
  ASSERT_EQ(say.runs().size(), 1u);
  // The rate of 1.25 arrives as 225, and the text travels in a file named after the output,
  // out.input.txt beside out.wav, rather than as an argument.
  EXPECT_EQ(say.runs()[0], (std::vector<std::string>{
                               "-v", "Good News", "-r", "225", "--file-format", "WAVE", "-o",
                               output().string(), "-f", (data_root() / "out.input.txt").string()}));
  EXPECT_TRUE(fs::exists(output()));
}

TEST_F(EngineDispatchTest, RefusedBeforeAnyProcessStarts) {
  struct Case {
    const char* name;
    void (*change)(SynthesisRequest&);
  };
  const Case cases[] = {
      {"pitch", [](SynthesisRequest& r) { r.pitch = 0.5f; }},
      {"volume", [](SynthesisRequest& r) { r.volume = 0.9f; }},
      {"empty text", [](SynthesisRequest& r) { r.text.clear(); }},
      {"long text", [](SynthesisRequest& r) { r.text.assign(1'000'001, 'a'); }},
      {"voice of another engine", [](SynthesisRequest& r) { r.voice_id = "Good News"; }},
      {"prefix without colon", [](SynthesisRequest& r) { r.voice_id = "macos-native-ttsX"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesisRequest r = segment();
    c.change(r);
    auto done = dispatch(r);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), validation_error("synthesis"));
  }
  // Checked once after the loop, since a single run or index from any of the cases would remain in
  // these records.
  EXPECT_TRUE(say.runs().empty());
  EXPECT_TRUE(indices.empty());
}

TEST_F(EngineDispatchTest, TheBarePrefixGivesTheDefaultVoice) {
  SynthesisRequest r = segment();
  r.voice_id = "macos-native-tts:";
  ASSERT_TRUE(dispatch(r).has_value());
  // Argument 1 is the value after "-v". Nothing follows the colon in the voice id, so the tool is
  // given an empty name.
  EXPECT_EQ(say.runs()[0][1], "");
}

TEST_F(EngineDispatchTest, ErrorsOfTheVoiceAndOfTheProgressPassThrough) {
  say.set("exit", "1");
  auto failed = dispatch(segment());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "macos_synthesis_failed");
  // Progress is reported only after a successful run, so a failing tool leaves no index.
  EXPECT_TRUE(indices.empty());

  say.set("exit", "0");
  progress_answer = fail(validation_error("progress"));
  auto refused = dispatch(segment());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), validation_error("progress"));

  // The error set in progress_answer is still in place, yet the cancellation is what comes back,
  // so it ends the segment before progress is asked. This part has to come last because the flag
  // stays set for the rest of the test.
  cancel->cancel();
  auto cancelled = dispatch(segment());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), make_error("job_cancelled", "queue.cancelled", false));
}

TEST_F(EngineDispatchTest, PreviewsReportNoProgress) {
  ASSERT_TRUE(synthesize_with_engine(state(), segment(), output(), cancel).has_value());
  EXPECT_TRUE(fs::exists(output()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
}

}  // namespace
}  // namespace quorlen::ipc
