/*
 * Calls the command that saves a project's speech settings through the dispatcher, without a
 * bridge or window, and looks at the rows it leaves. The save helper builds the arguments, invokes
 * the command and reduces its answer to one string, which the tests compare while counting blocks
 * in the store. They cover refused input, projects that cannot take settings, and repeated saves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/manual_app_handle.h"
#include "ipc/testing/state_fixture.h"

namespace quorlen::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::ManualAppHandle;

// The handle shares its state with the fixture, so the SQL helpers see what the command stored.
// "p1" is the project whose saves succeed.
class TtsSettingsCommandTest : public ipc::testing::StateTest {
 protected:
  TtsSettingsCommandTest() : app_(std::make_shared<ManualAppHandle>(shared_state())) {
    add_project("p1");
  }

  // A complete, valid set of settings; tests copy it and change single fields, so that a refusal
  // can be put down to that change.
  static json settings() {
    return {{"engineId", "macos-native-tts"},
            {"voiceId", "macos-native-tts:Alex"},
            {"localeFilter", "en"},
            {"rate", 1},
            {"pitch", 0},
            {"volume", 100},
            {"wordPauseMs", 0},
            {"exportFormat", "wav"},
            {"style", nullptr},
            {"styleDegree", 1},
            {"voiceEffect", nullptr},
            {"sayAs", "cardinal"},
            {"emphasis", "none"},
            {"textEffects", json::array()}};
  }

  // The answer: "null" on success, else the failed field (or the code).
  std::string save(const std::string& project, const std::string& text, const json& s) {
    json args = {{"request", {{"projectId", project}, {"text", text}, {"settings", s}}}};
    auto call = invoke(app_, "save_tts_project_settings", args.dump());
    EXPECT_TRUE(call.known);
    // The answer is expected as soon as invoke returns: no queued job is run here, so a command
    // that answered from a task would fail this check.
    EXPECT_EQ(call.log->size(), 1u);
    if (call.log->size() != 1) return "(no answer)";
    auto [resolved, answer] = call.log->answers[0];
    if (resolved) return answer;
    json error = json::parse(answer);
    // Refusals with details are told apart by their field; the others have only the code.
    if (error["safeDetails"].is_object()) return error["safeDetails"]["field"];
    return error["code"];
  }

  std::int64_t blocks() { return count("SELECT COUNT(*) FROM tts_blocks"); }

  std::shared_ptr<ManualAppHandle> app_;
};

TEST_F(TtsSettingsCommandTest, ChecksInOrderAndStoresNothingOnFailure) {
  struct Case {
    const char* name;
    std::string project;
    std::string text;
    json settings;
    std::string answer;
  };
  // Overwrites the named fields in a fresh copy, leaving the shared defaults as they are.
  auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
    json s = settings();
    for (const auto& [key, value] : changes) s[key] = value;
    return s;
  };
  // "Hello" has 5 characters, so an effect that ends at 6 reaches one past the text.
  const json past_end = json::array({{{"start", 0}, {"end", 6}, {"kind", "mute"}}});
  // Each case departs from a valid call in one thing. The answers show which check refused it: an
  // empty engine fails as "tts_settings", while an empty voice fails as "synthesis".
  const Case cases[] = {
      {"bad identifier", "../p1", "Hello", settings(), "identifier"},
      {"blank text", "p1", " \n\t ", settings(), "tts_settings"},
      {"empty engine", "p1", "Hello", with({{"engineId", ""}}), "tts_settings"},
      {"long voice", "p1", "Hello", with({{"voiceId", std::string(257, 'v')}}), "tts_settings"},
      {"long locale filter", "p1", "Hello", with({{"localeFilter", std::string(36, 'l')}}),
       "tts_settings"},
      {"say-as case", "p1", "Hello", with({{"sayAs", "Digits"}}), "tts_settings"},
      {"long style", "p1", "Hello", with({{"style", std::string(65, 's')}}), "tts_settings"},
      {"long voice effect", "p1", "Hello", with({{"voiceEffect", std::string(65, 'e')}}),
       "tts_settings"},
      {"empty voice", "p1", "Hello", with({{"voiceId", ""}}), "synthesis"},
      {"volume over 100", "p1", "Hello", with({{"volume", 100.5}}), "synthesis"},
      {"rate", "p1", "Hello", with({{"rate", 2.5}}), "synthesis"},
      {"effect past the text", "p1", "Hello", with({{"textEffects", past_end}}), "tts_text_effect"},
      {"missing project", "p9", "Hello", settings(), "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.project, c.text, c.settings), c.answer);
  }
  // Counted once after all the cases, so a block left by any of them shows up.
  EXPECT_EQ(blocks(), 0);
}

// Each project misses one condition: the first is archived, the second is active but of type
// stt_live. Both are refused like a project that does not exist.
TEST_F(TtsSettingsCommandTest, OnlyActiveSpeechProjectsTakeSettings) {
  add_project("archived", "archived");
  add_project("live", "active", "stt_live");
  EXPECT_EQ(save("archived", "Hello", settings()), "project");
  EXPECT_EQ(save("live", "Hello", settings()), "project");
  EXPECT_EQ(blocks(), 0);
}

TEST_F(TtsSettingsCommandTest, SavingReplacesTheBlockAndKeepsTheExportFormat) {
  json mp3 = settings();
  mp3["exportFormat"] = "mp3";
  EXPECT_EQ(save("p1", "Hello", mp3), "null");
  const std::int64_t first = count("SELECT updated_at FROM projects WHERE id = 'p1'");
  EXPECT_GT(first, 1);
  // Remembered to show that the next save updates the same row and does not delete and insert one.
  const std::string block_id = text("SELECT id FROM tts_blocks").value_or("");

  EXPECT_EQ(save("p1", "Hello again", settings()), "null");
  EXPECT_EQ(blocks(), 1);
  EXPECT_EQ(text("SELECT id FROM tts_blocks"), block_id);
  EXPECT_EQ(text("SELECT text FROM tts_blocks"), "Hello again");
  // Equality is allowed because two saves can fall within the same millisecond.
  EXPECT_GE(count("SELECT updated_at FROM projects WHERE id = 'p1'"), first);

  // The save before this one stored "wav", so finding "mp3" shows that the format follows the
  // latest save.
  EXPECT_EQ(save("p1", "Hello", mp3), "null");
  json stored = json::parse(text("SELECT settings_json FROM tts_blocks").value_or("{}"));
  EXPECT_EQ(stored["exportFormat"], "mp3");
  // Sent as the integer 100; the JSON library compares numbers by value, so an integer or a float
  // passes.
  EXPECT_EQ(stored["volume"], 100.0);
}

}  // namespace
}  // namespace quorlen::app
