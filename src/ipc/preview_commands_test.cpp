/*
 * Exercises preview speech and its discarding against a fake voice program and a folder of
 * temporary data, with no real engine. The fixture holds the state, the clock and the fake's
 * settings, and the fixture class here adds helpers that list the preview folder and count spoken
 * runs. Each test builds a request, sends it through the command, then reads the WAV file back and
 * judges pauses, sample rate, loudness or length from its frames. The refusal and failure tests
 * look at the folder afterwards, because a preview that fails must leave nothing of its own there.
 */
#include "ipc/preview_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "infrastructure/audio/wav.h"
#include "infrastructure/database/engine_profile_store.h"
#include "ipc/pronunciation_commands.h"
#include "ipc/testing/speech_fixture.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using testing::field_of;

// One millisecond is 48 frames, so the pause is 14,400 frames. The number holds only for files
// written at 48 kHz.
constexpr std::uint32_t kPauseFrames = 300 * 48;  // 300 ms at 48 kHz

// Rate, pitch and volume are neutral and no text effect is set, so a test that changes one field
// knows that field caused the outcome. The engine and the project keep the defaults of the record.
PreviewRequest request(std::string text, std::uint32_t pause = 0) {
  PreviewRequest r;
  r.text = std::move(text);
  r.voice_id = "macos-native-tts:Alex";
  r.locale = "en-US";
  r.rate = 1.0f;
  r.pitch = 0.0f;
  r.volume = 1.0f;
  r.word_pause_ms = pause;
  return r;
}

// Lengths of the runs of silent and sounding samples, in order; silent runs negative.
std::vector<long> runs_of(const std::vector<float>& samples) {
  // Samples 0.1, 0.2, 0, 0, 0 give {2, -3}. A sample counts as silent only when it is exactly
  // zero, so a pause must be written as true zeros to be seen as one run.
  std::vector<long> runs;
  for (float s : samples) {
    const bool sounding = s != 0.0f;
    // A new run starts at 0 and is changed by the very next statement, so no run is left at 0 and
    // its sign always tells its kind.
    if (runs.empty() || (runs.back() > 0) != sounding) runs.push_back(0);
    runs.back() += sounding ? 1 : -1;
  }
  return runs;
}

// Reads the rate from bytes 4 to 7 of the fmt chunk, lowest byte first: 0x80, 0xBB, 0, 0 is 128 +
// 187 * 256 = 48000. An unreadable or short chunk fails the expectation or answers 0, which no
// test expects as a rate.
std::uint32_t sample_rate_of(const fs::path& wav) {
  auto layout = audio::read_wav_layout(wav);
  EXPECT_TRUE(layout.has_value());
  if (!layout || layout->fmt.size() < 8) return 0;
  const auto& f = layout->fmt;
  return f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<std::uint32_t>(f[7]) << 24);
}

class PreviewTest : public testing::SpeechTest {
 protected:
  // The folder must exist before the first preview, since listing a missing folder throws and some
  // tests list it after a refused request.
  PreviewTest() { fs::create_directories(previews()); }

  fs::path previews() const { return data_root() / "temp/previews"; }
  std::vector<std::string> preview_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(previews())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to make comparison with a fixed list
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A failure is reported with its error code but does not stop the test; the caller then goes on
  // with an empty record.
  JobAudio made(const PreviewRequest& r) {
    auto audio = preview_voice(state(), r);
    EXPECT_TRUE(audio.has_value()) << (audio ? "" : audio.error().code);
    return audio.value_or(JobAudio{});
  }
  // Runs of the fake voice that spoke (the others listed the voices).
  size_t spoken() const {
    const auto runs = say_.runs();
    return std::count_if(runs.begin(), runs.end(), [](const std::vector<std::string>& args) {
      return args != std::vector<std::string>{"-v", "?"};
    });
  }
};

TEST_F(PreviewTest, ThreeWordsGetThreePausesFromOnePauseFile) {
  // With the fake speaking at 48 kHz, words and pauses share the rate that the expected pause
  // length assumes.
  say_.set("rate", "48000");
  const JobAudio audio = made(request("one two three", 300));

  // Each word is spoken by a run of its own. Only the finished file may remain, so the word and
  // pause pieces must be gone by now.
  EXPECT_EQ(spoken(), 3u);
  EXPECT_EQ(preview_files(), std::vector<std::string>{audio.id + ".wav"});
  auto pcm = audio::read_pcm_wav(previews() / (audio.id + ".wav"));
  ASSERT_TRUE(pcm.has_value());
  const std::vector<long> runs = runs_of(pcm->samples);
  // Three words and three pauses alternate, beginning with a word; the last word is followed by a
  // pause as well.
  ASSERT_EQ(runs.size(), 6u);
  for (size_t i = 0; i < runs.size(); i += 2) {
    EXPECT_GT(runs[i], 0) << i;
    EXPECT_EQ(runs[i + 1], -static_cast<long>(kPauseFrames)) << i;
  }

  EXPECT_EQ(audio.id.size(), 36u);
  EXPECT_EQ(audio.job_id, std::nullopt);
  EXPECT_EQ(audio.project_id, std::nullopt);
  // The answered path goes through the canonical data root, so the expected one must resolve links
  // too or the two could differ on a system whose temporary folder is a link.
  EXPECT_EQ(audio.absolute_path,
            (fs::canonical(data_root()) / "temp/previews" / (audio.id + ".wav")).string());
  EXPECT_EQ(audio.byte_size,
            static_cast<std::int64_t>(fs::file_size(previews() / (audio.id + ".wav"))));
  EXPECT_EQ(audio.created_at, now_.load());
  EXPECT_EQ(audio.format, AudioFormat::kWav);
  EXPECT_EQ(audio.waveform_peaks.size(), 96u);
}

TEST_F(PreviewTest, OneWordPassesThroughTheEffectsWithoutAPause) {
  // The fake speaks at 22,050 Hz; the effects step writes 48,000 Hz.
  const JobAudio paused = made(request("hello", 300));
  // One run means one unbroken stretch of sound: a single word gets no pause after it, even though
  // the request asks for 300 ms.
  const fs::path file = previews() / (paused.id + ".wav");
  EXPECT_EQ(sample_rate_of(file), 48000u);
  auto pcm = audio::read_pcm_wav(file);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(runs_of(pcm->samples).size(), 1u);

  // Without a pause or an effect the file keeps the rate at which the voice spoke, which shows
  // that the effects step was skipped.
  const JobAudio plain = made(request("hello"));
  EXPECT_EQ(sample_rate_of(previews() / (plain.id + ".wav")), 22050u);
  EXPECT_EQ(spoken(), 2u);
}

TEST_F(PreviewTest, ALocalEffectSendsEverySegmentThroughTheEffects) {
  auto r = request("Hello brave world");
  // The range 6 to 11 covers "brave", which cuts the text into "Hello ", "brave" and " world",
  // hence three spoken runs.
  r.text_effects = {{6, 11, TtsTextEffectKind::kSoft, std::nullopt, std::nullopt}};
  const JobAudio audio = made(r);
  EXPECT_EQ(spoken(), 3u);
  const fs::path file = previews() / (audio.id + ".wav");
  // Pieces of one layout only are joined: all three were rewritten at 48 kHz.
  EXPECT_EQ(sample_rate_of(file), 48000u);
  auto pcm = audio::read_pcm_wav(file);
  ASSERT_TRUE(pcm.has_value());
  // "Hello " is 600 frames at 22,050 Hz (about 1,306 at 48 kHz), "brave" the next 500.
  auto loudest = [&](size_t from, size_t to) {
    float peak = 0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(pcm->samples[i]));
    return peak;
  };
  // The soft word takes up about frames 1,306 to 2,394. Both windows keep clear of the joins, so a
  // small shift from resampling cannot mix the two words.
  EXPECT_LT(loudest(1500, 2200), loudest(100, 1200));
  EXPECT_EQ(preview_files(), std::vector<std::string>{audio.id + ".wav"});
}

TEST_F(PreviewTest, FailureAtTheSecondSegmentLeavesThePreviewFolderAsItWas) {
  // A file of an earlier preview shows that the cleanup removes only what the failed preview made,
  // not the whole folder.
  quorlen::testing::write_text(previews() / "earlier.wav", "kept");
  say_.set("fail_run", "3");  // the voice listing, the first segment, then this one
  auto audio = preview_voice(state(), request("one two three", 300));
  ASSERT_FALSE(audio.has_value());
  // The failing run is counted too: one word that was spoken and one that was not. The third word
  // is never tried.
  EXPECT_EQ(spoken(), 2u);
  EXPECT_EQ(preview_files(), std::vector<std::string>{"earlier.wav"});
}

TEST_F(PreviewTest, RefusedBeforeAnyFileIsMade) {
  add_project("archived", "archived");
  add_project("active");
  // Takes the request by value, so each row changes its own copy and breaks one rule only.
  auto with = [](PreviewRequest r, auto change) {
    change(r);
    return r;
  };
  // The field is empty for an error that names none, as with the voice that is not installed.
  struct Case {
    const char* name;
    PreviewRequest request;
    const char* code;
    const char* field;
  };
  // The ideographic space U+3000 counts as blank. An empty project id is not the same as no
  // project: it is checked as an identifier and refused.
  const Case cases[] = {
      {"blank text", request(" \n\t\u3000 "), "validation_failed", "preview_text"},
      {"10,001 characters", request(std::string(10'001, 'a')), "validation_failed", "preview_text"},
      {"bad locale", with(request("hi"), [](auto& r) { r.locale = "en US"; }), "validation_failed",
       "locale"},
      {"empty project id", with(request("hi"), [](auto& r) { r.project_id = ""; }),
       "validation_failed", "identifier"},
      {"archived project", with(request("hi"), [](auto& r) { r.project_id = "archived"; }),
       "validation_failed", "project"},
      {"unknown project", with(request("hi"), [](auto& r) { r.project_id = "nope"; }),
       "validation_failed", "project"},
      {"rate out of range", with(request("hi"), [](auto& r) { r.rate = 3.0f; }),
       "validation_failed", "synthesis"},
      {"pitch on the system voice", with(request("hi"), [](auto& r) { r.pitch = 0.5f; }),
       "validation_failed", "unsupported_tts_control"},
      {"voice not installed",
       with(request("hi"), [](auto& r) { r.voice_id = "macos-native-tts:Nobody"; }),
       "voice_not_installed", ""},
  };
  for (const Case& c : cases) {
    auto audio = preview_voice(state(), c.request);
    ASSERT_FALSE(audio.has_value()) << c.name;
    EXPECT_EQ(audio.error().code, c.code) << c.name;
    EXPECT_EQ(field_of(audio.error()), c.field) << c.name;
  }
  // Checked after the whole table: none of the refused requests got as far as speaking or writing
  // a file.
  EXPECT_EQ(spoken(), 0u);
  EXPECT_TRUE(preview_files().empty());

  // Exactly 10,000 characters, counted as characters rather than bytes, pass.
  std::string longest;
  // Each character takes two bytes in UTF-8, so the text is 20,000 bytes long and would be refused
  // if bytes were counted.
  for (int i = 0; i < 10'000; ++i) longest += "\u00e9";
  const JobAudio audio = made(with(request(longest), [](auto& r) { r.project_id = "active"; }));
  EXPECT_EQ(audio.project_id, "active");
}

TEST_F(PreviewTest, WithoutAProjectOnlyGlobalRulesApply) {
  add_project("p1");
  say_.set("rate", "48000");
  // One frame for each character turns the length of the file into the length of the spoken text,
  // which tells which replacements were made.
  say_.set("frames_per_char", "1");
  ASSERT_TRUE(add_pronunciation(
      state(), {"QL", "Quorlen", "global", std::nullopt, std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(add_pronunciation(
      state(), {"PR", "press release", "project", "p1", std::nullopt, std::nullopt, false}));
  auto frames_of = [&](const JobAudio& audio) {
    return audio::read_pcm_wav(previews() / (audio.id + ".wav"))->frame_count();
  };
  // Only the global rule applies: "Quorlen PR" has 10 characters. With the project set, both rules
  // apply and "Quorlen press release" has 21.
  EXPECT_EQ(frames_of(made(request("QL PR"))), std::string("Quorlen PR").size());
  auto in_project = request("QL PR");
  in_project.project_id = "p1";
  EXPECT_EQ(frames_of(made(in_project)), std::string("Quorlen press release").size());
}

TEST_F(PreviewTest, CloudVoiceWithoutTheAcknowledgementLeavesNoFile) {
  connect("azure");
  VoiceSummary voice;
  voice.id = "azure:en-US-GuyNeural";
  voice.display_name = "Guy";
  voice.language = "en-US";
  voice.engine_id = "azure";
  voice.location = "cloud";
  voice.languages = {"en-US"};
  // The voice has to be known to the store, so that the request is refused for the missing
  // acknowledgement and not for an unknown voice.
  ASSERT_TRUE(database::store_voice_cache(state().database_handle, "azure",
                                          std::vector<VoiceSummary>{voice}, now_ + 1'000'000));
  auto r = request("hello there", 300);
  r.engine_id = "azure";
  r.voice_id = voice.id;
  auto audio = preview_voice(state(), r);
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().code, "cloud_acknowledgement_required");
  EXPECT_TRUE(preview_files().empty());
}

TEST_F(PreviewTest, DiscardIsIdempotentAndStaysInTheFolder) {
  const JobAudio audio = made(request("hello"));
  EXPECT_TRUE(discard_preview(state(), {audio.id}).has_value());
  EXPECT_TRUE(preview_files().empty());
  // The second call finds no file and still succeeds, so a caller may repeat a discard without
  // harm.
  EXPECT_TRUE(discard_preview(state(), {audio.id}).has_value());

  // This is the file that "../x" would reach if the id were joined to the preview folder
  // unchecked, as previews/../x.wav. It must still exist at the end.
  quorlen::testing::write_text(data_root() / "temp/x.wav", "outside");
  // A path step, a dot inside, a leading dot and an empty id are all refused as identifiers,
  // before the file system is asked.
  for (const char* id : {"../x", "x.wav", ".quorlen-segment-a", ""}) {
    auto refused = discard_preview(state(), {id});
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error(), validation_error("identifier")) << id;
  }
  EXPECT_TRUE(fs::exists(data_root() / "temp/x.wav"));
}

}  // namespace
}  // namespace quorlen::ipc
