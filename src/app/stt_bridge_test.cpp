// Media import and the live-session commands through the running program's
// bridge, with a scripted open dialog and seeded sessions.
#include <fstream>

#include "app/testing/bridge_fixture.h"
#include "infrastructure/whisper/stt_catalog.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "platform/dialog/dialog.h"

namespace quorlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using whisper::testing::wav_bytes;
using whisper::testing::write_bytes;

// Drives the speech-to-text commands through the bridge, each test on a project made in SetUp.
// Import answers depend on the script that next_dialog() appends to: each import that reaches the
// dialog uses up one line, so answers must be queued in the order of the calls. Starting a live
// session is refused here, so add_live() writes session rows straight into the store and the
// commands then move them from state to state, which makes the order of calls matter there too.
class SttBridgeTest : public testing::BridgeTest {
 protected:
  std::unique_ptr<dialog::DialogService> dialog_service() override {
    std::ofstream(script()).flush();
    return dialog::make_scripted_dialog_service(script());
  }
  void SetUp() override {
    BridgeTest::SetUp();
    project_ = ok("create_project", request({{"projectType", "stt_import"},
                                             {"title", "Interview"},
                                             {"locale", "en-US"}}))["id"];
  }

  fs::path script() const { return scratch_ / "dialogs"; }
  // The next open dialog answers this line ("cancel" or a path).
  void next_dialog(const std::string& answer) {
    // Appending keeps answers still waiting, and the temporary stream is closed at the end of the
    // statement, so the line is on file before the next call.
    std::ofstream(script(), std::ios::app) << "open " << answer << "\n";
  }
  json import_args(int speakers) const {
    return {
        {"request", {{"projectId", project_}}}, {"locale", "en-US"}, {"speakerCount", speakers}};
  }
  json import_refused(int speakers = 1) {
    return refused("import_media_for_transcription", import_args(speakers));
  }
  void exec(const std::string& sql) {
    auto guard = database::lock_database(state()->database_handle);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch(sql).has_value()) << sql;
  }
  void add_live(const std::string& id, const std::string& state, int speakers = 1) {
    // The values are joined into the SQL unescaped, so they must hold no quote. More than one
    // speaker seeds diarization as pending: add_live("two", "paused", 2) stores count 2 and
    // 'pending', while the default of 1 stores 'disabled'.
    exec(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, engine_id, "
        "input_device_id, raw_recording_enabled, requested_speaker_count, diarization_state, "
        "created_at, updated_at) VALUES ('" +
        id + "', '" + project_ + "', 'live', 'en-US', '" + state +
        "', 'macos-native-stt', 'system-default', 0, " + std::to_string(speakers) + ", '" +
        (speakers > 1 ? "pending" : "disabled") + "', 1, 1)");
  }
  fs::path source_folder() const { return data_root() / "projects" / project_ / "source"; }

  quorlen::testing::TempDir scratch_;
  std::string project_;
};

TEST_F(SttBridgeTest, ImportAnswersEveryFailureReachableWithoutWeights) {
  // 300 is turned away as an argument, with a JSON string as the body, hence the plain post(); 0
  // gets further and is refused with an error object naming the field.
  auto [status, body] = post("import_media_for_transcription", import_args(300).dump());
  EXPECT_EQ(status, 422);
  EXPECT_TRUE(body.starts_with(
      "\"invalid args `speakerCount` for command `import_media_for_transcription`: "))
      << body;
  EXPECT_EQ(import_refused(0)["safeDetails"]["field"], "speaker_count");
  // The script is still empty, and an empty script gives import_dialog_failed further down, so
  // this answer shows the model is looked for before the dialog opens.
  json no_model = import_refused();
  EXPECT_EQ(no_model["code"], "offline_locale_not_installed");
  EXPECT_EQ(no_model["remediation"], "open_os_speech_settings");

  // A model file of the right size whose content is not the model's.
  const whisper::SttModel& model = whisper::default_stt_catalog()[0];
  whisper::testing::write_sparse(whisper::testing::model_path(data_root(), model),
                                 model.size_bytes);
  write_bytes(data_root() / "models/stt/active-model", model.id);

  next_dialog("cancel");
  // A cancelled dialog is no error: the command answers null.
  EXPECT_TRUE(ok("import_media_for_transcription", import_args(1)).is_null());

  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    const char* key;
  };
  // 43 bytes is one short of the 44-byte header of a plain PCM wave file, and format tag 3 is IEEE
  // float. The last file passes the media checks and gets as far as the model, whose content is
  // wrong.
  const Case cases[] = {
      {"short.wav", std::string(43, 'x'), "media_invalid_or_corrupt", "stt.invalidMedia"},
      {"float.wav", wav_bytes({.format_tag = 3, .bits = 32, .data = "abcd"}),
       "media_codec_unsupported", "stt.unsupportedMedia"},
      {"good.wav", wav_bytes({.data = std::string(3200, 'x')}), "whisper_model_integrity_failed",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(scratch_ / c.name, c.bytes);
    next_dialog((scratch_ / c.name).string());
    json error = import_refused(2);
    EXPECT_EQ(error["code"], c.code);
    if (c.key != nullptr) {
      EXPECT_EQ(error["messageKey"], c.key);
    }
  }
  // Refused imports must leave no copy behind; the folder may also never have been made.
  EXPECT_TRUE(!fs::exists(source_folder()) || fs::is_empty(source_folder()));

  next_dialog("relative.wav");
  EXPECT_EQ(import_refused()["safeDetails"]["field"], "media_path");
  // The script has no line left: the dialog fails.
  EXPECT_EQ(import_refused()["code"], "import_dialog_failed");

  json workspace = ok("load_stt_workspace", request({{"projectId", project_}}));
  EXPECT_TRUE(workspace["session"].is_null());
}

TEST_F(SttBridgeTest, LiveAndRecoveryCommandsActOnSeededSessions) {
  json devices = refused("list_audio_input_devices", {{"locale", "en-US"}});
  EXPECT_EQ(devices["code"], "microphone_adapter_not_available");
  json start = refused("start_live_stt", request({{"projectId", project_},
                                                  {"locale", "en-US"},
                                                  {"inputDeviceId", "system-default"},
                                                  {"rawRecordingEnabled", false},
                                                  {"speakerCount", 1}}));
  EXPECT_EQ(start["code"], "offline_locale_not_installed");

  add_live("rec", "recording");
  add_live("lost", "recoverable");
  add_live("two", "paused", 2);
  json paused = ok("pause_live_stt", request({{"sessionId", "rec"}}));
  EXPECT_EQ(paused["state"], "paused");
  // The count of fields is fixed here, so adding or dropping one in the answer fails the test.
  EXPECT_EQ(paused.size(), 16u);
  json resumed = refused("resume_live_stt", request({{"sessionId", "rec"}}));
  EXPECT_EQ(resumed["code"], "live_recognition_adapter_not_available");
  json switched = refused("switch_live_stt_source",
                          request({{"sessionId", "lost"}, {"inputDeviceId", "desktop-default"}}));
  EXPECT_EQ(switched["code"], "desktop_audio_capture_not_available");
  // Two speakers were asked for, so stopping moves diarization from pending to running.
  json stopped = ok("stop_live_stt", request({{"sessionId", "two"}}));
  EXPECT_EQ(stopped["state"], "completed");
  EXPECT_EQ(stopped["diarizationState"], "running");
  // Already completed by the stop above, so there is nothing to cancel.
  EXPECT_EQ(refused("cancel_live_stt", request({{"sessionId", "two"}}))["safeDetails"]["field"],
            "stt_session");
  json recovered = ok("recover_stt_session", request({{"sessionId", "lost"}}));
  EXPECT_EQ(recovered["state"], "paused");
  // Recovering made the session paused, so its recovery can no longer be deleted until the update
  // below sets the state back.
  EXPECT_EQ(
      refused("delete_stt_recovery", request({{"sessionId", "lost"}}))["safeDetails"]["field"],
      "stt_recovery");
  exec("UPDATE stt_sessions SET state = 'recoverable' WHERE id = 'lost'");
  EXPECT_TRUE(ok("delete_stt_recovery", request({{"sessionId", "lost"}})).is_null());
  EXPECT_FALSE(fs::exists(data_root() / "projects" / project_ / "recovery/lost"));
  EXPECT_EQ(
      refused("recover_stt_session", request({{"sessionId", "lost"}}))["safeDetails"]["field"],
      "stt_session");
}

}  // namespace
}  // namespace quorlen::app
