/*
 * Runs the live-session commands against a real store and data folder and checks what they leave
 * behind: the stored row, the recovery manifest, the recording folders and the emitted events.
 * Sessions are seeded in a chosen state, one command is called, and the row is read back, so a
 * refused command can be shown to have changed nothing. Background work sits in a queue until a
 * test runs it, which separates what a command answers from what happens afterwards. The last two
 * tests put entries into the live registries, or poison one, to check how a recognizer is stopped.
 */
#include "ipc/stt/live_sessions.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/testing/manual_app_handle.h"
#include "common/testing/temp_dir.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/stt/testing/transcript_fixture.h"

// POSIX has the program declare this itself; posix_spawn is given it so that the child inherits
// the test's environment.
extern char** environ;

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::field_of;

// Joins the transcript fixture's state to an app handle that shares it. Work queued by a command
// runs only when a test calls run_queued, and events pile up in events() over the whole test, so
// later size checks count earlier events too.
class LiveSessionsTest : public testing::TranscriptTest {
 protected:
  LiveSessionsTest() : app_(std::make_shared<app::testing::ManualAppHandle>(shared_state())) {}

  fs::path manifest_path(const std::string& id) const {
    return data_root() / "projects/p1/recovery" / id / "manifest.json";
  }
  // Parsing with exceptions off turns a missing or malformed file into a discarded value instead
  // of a parse error thrown from here.
  json manifest(const std::string& id) {
    std::ifstream in(manifest_path(id));
    return json::parse(in, nullptr, false);
  }
  // A missing row is recorded as a failure, and an empty session is returned so that the caller
  // can go on without reading an empty result.
  database::SttSession stored(const std::string& id) {
    auto session = database::get_stt_session(state().database_handle, id);
    EXPECT_TRUE(session.has_value()) << id;
    return session.value_or(database::SttSession{});
  }
  // Raw recording decides between the two folders: without it the audio goes to this cache folder,
  // with it to the project's recordings folder below.
  fs::path cache_folder(const std::string& id) const { return data_root() / "cache/stt-live" / id; }
  fs::path kept_folder(const std::string& id) const {
    return data_root() / "projects/p1/recordings" / id;
  }
  SttSessionRequest req(const std::string& id) { return {id}; }

  std::shared_ptr<app::testing::ManualAppHandle> app_;
};

// Leaving out the field is itself a check: the error must then name none. The ASSERT leaves only
// this helper, so the calling test carries on after a failure.
void expect_error(const Result<database::SttSession>& result, const std::string& code,
                  const std::string& field = "") {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(field_of(result.error()), field);
}

TEST_F(LiveSessionsTest, DeviceCommandsAlwaysSayThereIsNoMicrophone) {
  // Both commands have the same signature, so one loop over function pointers covers them. The
  // empty locale shows that validation comes before the refusal.
  for (auto command : {list_audio_input_devices, test_audio_input}) {
    auto bad = command(state(), "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(field_of(bad.error()), "locale");
    auto refused = command(state(), "en-US");
    ASSERT_FALSE(refused.has_value());
    AppError expected =
        make_error("microphone_adapter_not_available", "error.nativeUnavailable", false);
    expected.remediation = "open_os_speech_settings";
    // Compares the whole error, remediation included, not only its code.
    EXPECT_EQ(refused.error(), expected);
  }
}

TEST_F(LiveSessionsTest, StartChecksInOrderAndEndsAtTheCapabilityWithNothingMade) {
  struct Case {
    StartSttSessionRequest request;
    const char* code;
    const char* field;
  };
  // The order of the checks shows in rows with two faults: speaker count 0 comes with the unknown
  // device "nowhere", yet the error names speaker_count. Counts 0 and 11 are refused, while 1 and
  // 2 get through to the capability check.
  const Case cases[] = {
      {{"p1", "en-US", "nowhere", false, 0}, "validation_failed", "speaker_count"},
      {{"p1", "en-US", "nowhere", false, 11}, "validation_failed", "speaker_count"},
      {{"p1", "en-US", "usb-mic", false, 1}, "validation_failed", "input_device"},
      {{"p 1", "en-US", "system-default", false, 1}, "validation_failed", "identifier"},
      {{"p1", "en_US", "system-default", false, 1}, "validation_failed", "locale"},
      {{"p1", "en-US", "system-default", true, 2}, "offline_locale_not_installed", ""},
      {{"p1", "en-US", "desktop-default", false, 1}, "offline_locale_not_installed", ""},
  };
  // The second pass has a model installed and must end the same way, since live support is what is
  // lacking, not the model.
  for (bool installed : {false, true}) {
    if (installed) install_model();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " " + c.request.input_device_id);
      expect_error(start_live_stt(state(), c.request), c.code, c.field);
    }
  }
  // Covers all calls above at once: neither a row nor a folder may be left by any of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
  EXPECT_FALSE(fs::exists(data_root() / "cache/stt-live"));
  EXPECT_FALSE(fs::exists(data_root() / "projects"));
}

TEST_F(LiveSessionsTest, PauseStopAndCancelChangeLiveSessionsAndRewriteTheirManifests) {
  struct Case {
    const char* id;
    testing::LiveSeed seed;
    const char* target;
    const char* code;  // "" for success
    const char* field;
  };
  // The "recording" row carries an old error to show that a change of state clears it. The
  // "cancelled" row has three speakers because only a stop may start the diarization. The last
  // three rows start from states that must be refused.
  const Case cases[] = {
      {"paused", {.state = "paused"}, "paused", "", ""},
      {"recording", {.state = "recording", .last_error = "x"}, "paused", "", ""},
      {"stopped", {.state = "recording", .speakers = 1}, "completed", "", ""},
      {"cancelled", {.state = "paused", .speakers = 3}, "cancelled", "", ""},
      {"recoverable", {.state = "recoverable"}, "paused", "validation_failed", "stt_session"},
      {"ready", {.state = "ready"}, "completed", "validation_failed", "stt_session"},
      {"done", {.state = "completed"}, "cancelled", "validation_failed", "stt_session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    add_live_session(c.id, c.seed);
    auto result = set_live_session_state(app_, state(), c.id, c.target);
    if (*c.code != '\0') {
      expect_error(result, c.code, c.field);
      // A refusal must come before any write: the row keeps its seeded state and no manifest
      // appears.
      EXPECT_EQ(stored(c.id).state, c.seed.state);
      EXPECT_FALSE(fs::exists(manifest_path(c.id)));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_EQ(result->state, c.target);
    EXPECT_EQ(result->last_error_code, std::nullopt);
    // Seeded sessions carry the update time 100, so a larger value proves that the row was
    // touched.
    EXPECT_GT(result->updated_at, 100);
    EXPECT_EQ(*result, stored(c.id));
    // With several speakers the state stays "pending" here, since none of these cases is a stop
    // with more than one.
    EXPECT_EQ(result->diarization_state, c.seed.speakers > 1 ? "pending" : "disabled");
    json written = manifest(c.id);
    EXPECT_EQ(written["state"], c.target);
    EXPECT_EQ(written["updatedAt"], result->updated_at);
    EXPECT_EQ(*text("SELECT recovery_manifest_path FROM stt_sessions WHERE id = '" +
                    std::string(c.id) + "'"),
              "projects/p1/recovery/" + std::string(c.id) + "/manifest.json");
  }
  // Neither the stop with one speaker nor the cancel with three may have queued work for the pool.
  EXPECT_EQ(app_->run_queued(), 0);
  EXPECT_TRUE(app_->events().empty());

  // The wrappers are tried on three bad ids: a session made by add_session, one that does not
  // exist, and "a/b", which fails as an identifier instead of being looked up.
  add_session("imported", "completed");
  expect_error(pause_live_stt(app_, state(), req("imported")), "validation_failed", "stt_session");
  expect_error(stop_live_stt(app_, state(), req("missing")), "validation_failed", "stt_session");
  expect_error(cancel_live_stt(app_, state(), req("a/b")), "validation_failed", "identifier");
}

TEST_F(LiveSessionsTest, StopWithSpeakersRunsTheLiveDiarizationAfterAnswering) {
  add_live_session("s2", {.state = "recording", .speakers = 2});
  // Stands in for captured audio, so that the removal of the cache folder can be observed.
  fs::create_directories(cache_folder("s2"));
  std::ofstream(cache_folder("s2") / "chunk-0.wav") << "RIFF";

  auto stopped = stop_live_stt(app_, state(), req("s2"));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code;
  EXPECT_EQ(stopped->state, "completed");
  // The answer already says "running" although the job has not begun; the folder must survive
  // until then because the job still needs it.
  EXPECT_EQ(stopped->diarization_state, "running");
  EXPECT_EQ(manifest("s2")["state"], "completed");
  EXPECT_TRUE(fs::exists(cache_folder("s2")));
  EXPECT_TRUE(app_->events().empty());

  // Exactly one job was queued. It ends in failure for want of a model, and the cache folder goes
  // even so.
  EXPECT_EQ(app_->run_queued(), 1);
  EXPECT_FALSE(fs::exists(cache_folder("s2")));
  database::SttSession after = stored("s2");
  EXPECT_EQ(after.diarization_state, "failed");
  EXPECT_EQ(after.diarization_error_code, "diarization_model_missing");
  auto events = app_->events();
  // The one event comes from the job and carries its outcome; the stop itself emitted nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "stt-session");
  EXPECT_EQ(json::parse(events[0].second)["diarizationState"], "failed");
}

TEST_F(LiveSessionsTest, ResumeFailsAtTheRecognizerAfterPreparingItsFolder) {
  struct Case {
    const char* id;
    testing::LiveSeed seed;
    const char* code;
    const char* folder;  // the recording folder made, "" for none
  };
  // The whisper row has no model installed, so it fails before a folder is made. Desktop audio and
  // a second speaker each call for the cache folder, raw recording for the kept one, and the last
  // two rows need none.
  const Case cases[] = {
      {"whisper", {.engine = "whisper.cpp:base-en-q5"}, "whisper_model_not_installed", ""},
      {"desktop", {.device = "desktop-default"}, "desktop_audio_capture_not_available", "cache"},
      {"raw", {.raw_recording = true}, "live_recognition_adapter_not_available", "kept"},
      {"speakers", {.speakers = 2}, "live_recognition_adapter_not_available", "cache"},
      {"plain", {.state = "recoverable"}, "live_recognition_adapter_not_available", ""},
      {"none", {.engine = std::nullopt}, "live_recognition_adapter_not_available", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    add_live_session(c.id, c.seed);
    expect_error(resume_live_stt(state(), req(c.id)), c.code);
    database::SttSession after = stored(c.id);
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.last_error_code, c.code);
    // Comparing two booleans checks absence as well as presence, so a folder made in the wrong
    // place fails the row too.
    EXPECT_EQ(fs::is_directory(cache_folder(c.id)), std::string(c.folder) == "cache");
    EXPECT_EQ(fs::is_directory(kept_folder(c.id)), std::string(c.folder) == "kept");
    EXPECT_FALSE(fs::exists(manifest_path(c.id)));
  }
  // States that resume does not accept. "failed" is among them, so a session whose resume failed
  // cannot simply be resumed again.
  for (const char* state_text : {"recording", "completed", "failed"}) {
    const std::string id = std::string("r-") + state_text;
    add_live_session(id, {.state = state_text});
    expect_error(resume_live_stt(state(), req(id)), "validation_failed", "stt_session");
    EXPECT_EQ(stored(id).state, state_text);
  }
}

TEST_F(LiveSessionsTest, SwitchingTheSource) {
  add_live_session("same", {.state = "paused"});
  add_live_session("to-desktop", {.state = "paused"});
  add_live_session("to-system", {.state = "paused", .device = "desktop-default"});
  add_live_session("live-switch", {.state = "recording", .device = "desktop-default"});
  add_live_session("finished", {.state = "completed", .device = "desktop-default"});

  // Asking for the device already in use is a success that writes nothing: the seeded update time
  // stays and no manifest appears.
  auto same = switch_live_stt_source(app_, state(), {"same", "system-default"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->updated_at, 100);
  EXPECT_FALSE(fs::exists(manifest_path("same")));

  expect_error(switch_live_stt_source(app_, state(), {"to-desktop", "desktop-default"}),
               "desktop_audio_capture_not_available");
  // The refusal for desktop audio comes before the device is stored.
  EXPECT_EQ(stored("to-desktop").input_device_id, "system-default");
  expect_error(switch_live_stt_source(app_, state(), {"to-desktop", "line-in"}),
               "validation_failed", "input_device");
  expect_error(switch_live_stt_source(app_, state(), {"finished", "system-default"}),
               "validation_failed", "stt_session");
  EXPECT_TRUE(app_->events().empty());

  auto switched = switch_live_stt_source(app_, state(), {"to-system", "system-default"});
  ASSERT_TRUE(switched.has_value()) << switched.error().code;
  EXPECT_EQ(switched->state, "paused");
  EXPECT_EQ(switched->input_device_id, "system-default");
  EXPECT_EQ(manifest("to-system")["state"], "paused");
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "stt-session");
  EXPECT_EQ(json::parse(events[0].second)["inputDeviceId"], "system-default");

  // A recording session is paused, switched and restarted; the restart fails.
  expect_error(switch_live_stt_source(app_, state(), {"live-switch", "system-default"}),
               "live_recognition_adapter_not_available");
  // The new device is kept although the restart failed, and the failure is stored on the session.
  database::SttSession after = stored("live-switch");
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.input_device_id, "system-default");
  EXPECT_EQ(after.last_error_code, "live_recognition_adapter_not_available");
  // Still the single event from the "to-system" switch: a switch that ends in an error emits none.
  EXPECT_EQ(app_->events().size(), 1u);
}

TEST_F(LiveSessionsTest, RecoverPausesARecoverableSessionOfAnyKind) {
  add_live_session("lost", {.state = "recoverable", .last_error = "recording_interrupted"});
  // Recovery looks only at the state, so a session that is not live is accepted here, unlike in
  // pause, stop and cancel.
  add_session("imported", "recoverable");
  add_live_session("paused", {.state = "paused"});
  for (const char* id : {"lost", "imported"}) {
    SCOPED_TRACE(id);
    auto recovered = recover_stt_session(state(), req(id));
    ASSERT_TRUE(recovered.has_value()) << recovered.error().code;
    EXPECT_EQ(recovered->state, "paused");
    EXPECT_EQ(recovered->last_error_code, std::nullopt);
    EXPECT_EQ(manifest(id)["state"], "paused");
  }
  expect_error(recover_stt_session(state(), req("paused")), "validation_failed", "stt_recovery");
  expect_error(recover_stt_session(state(), req("missing")), "validation_failed", "stt_session");
}

TEST_F(LiveSessionsTest, DeleteRecoveryRemovesTheFolderThenTheRow) {
  // Lies outside the data root and is the target of the link below; its file shows whether a
  // removal followed the link.
  quorlen::testing::TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "keep";
  add_live_session("with-folder", {.state = "recoverable"});
  add_live_session("no-folder", {.state = "recoverable"});
  add_live_session("linked", {.state = "recoverable"});
  add_live_session("paused", {.state = "paused"});
  // Gives the row something that hangs off it, so that the count of zero segments further down
  // proves that dependants went too.
  add_segment("with-folder", {.id = "g1", .text = "hello"});
  fs::create_directories(manifest_path("with-folder").parent_path() / "sub");
  std::ofstream(manifest_path("with-folder")) << "{}";
  fs::create_directories(cache_folder("with-folder"));
  fs::create_directories(manifest_path("linked").parent_path().parent_path());
  // The recovery folder itself is the link, which is why only its parent was created beforehand.
  fs::create_directory_symlink(outside.path(), manifest_path("linked").parent_path());

  for (const char* id : {"with-folder", "no-folder", "linked"}) {
    SCOPED_TRACE(id);
    auto deleted = delete_stt_recovery(state(), req(id));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().code;
    // symlink_status looks at the link itself; a plain exists would follow it and miss a link left
    // behind with no target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifest_path(id).parent_path())));
    EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE id = '" + std::string(id) + "'"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 0);
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  // Only the recovery folder goes; recorded audio is left in place.
  EXPECT_TRUE(fs::is_directory(cache_folder("with-folder")));

  auto refused = delete_stt_recovery(state(), req("paused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(field_of(refused.error()), "stt_recovery");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 1);
}

TEST_F(LiveSessionsTest, StopTakesRegisteredRecorderAndRecognizerOut) {
  // A real process is needed to prove that the recorder is both killed and reaped. It sleeps for
  // 60 seconds, far longer than the test should take, so it will not end by itself in time.
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The recognizer stops once it is told to.
  std::thread recognizer([stop, finished] {
    // Blocks until the flag is changed and a waiter is notified, so whoever stops the recognizer
    // has to notify as well as store.
    stop->wait(false);
    finished->store(true);
  });
  (*state().live_recorders.lock())->emplace("s1", application::LiveRecorder{child, false});
  (*state().live_recognizers.lock())
      ->emplace("s1", application::LiveRecognizer{"partial", stop, finished, nullptr});
  add_live_session("s1", {.state = "recording"});

  auto paused = pause_live_stt(app_, state(), req("s1"));
  recognizer.join();
  ASSERT_TRUE(paused.has_value()) << paused.error().code;
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(finished->load());
  errno = 0;
  // A child that was killed but not waited for would still be a zombie, and waitpid would return
  // its pid. Getting -1 with ECHILD means it has already been reaped.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE((*state().live_recorders.lock())->empty());
  EXPECT_TRUE((*state().live_recognizers.lock())->empty());
}

TEST_F(LiveSessionsTest, PoisonedRegistryFailsAfterTheStateChanged) {
  // Leaving the scope by an exception while the guard is held is what poisons the lock.
  try {
    auto held = state().live_recognizers.lock();
    throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
  add_live_session("s1", {.state = "recording"});
  expect_error(pause_live_stt(app_, state(), req("s1")), "recognizer_lock_failed");
  // Shows the order of the steps: the new state is stored first, then the recognizer is stopped,
  // and the manifest is written last. A failure in the middle therefore leaves "paused" in the
  // store and no manifest.
  EXPECT_EQ(stored("s1").state, "paused");
  EXPECT_FALSE(fs::exists(manifest_path("s1")));
}

}  // namespace
}  // namespace quorlen::ipc
