/*
 * Moves live sessions through their stored states and ends the recorder process and the recognizer
 * that belong to them. A command checks its request and the present state first, then writes the
 * new state, and after that stops the processes or writes the recovery manifest. Start, resume and
 * a device switch while recording store "recording" and call start_live_recognition, which answers
 * an error on each path, so they end in "failed" and give the caller that error. Stopping a
 * session with two or more speakers also queues its diarization. Recorders and recognizers are
 * found in the application state by session id.
 */
#include "ipc/stt/live_sessions.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/file_helpers.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/whisper/stt_capability.h"
#include "infrastructure/whisper/whisper_transcription.h"
#include "ipc/stt/interim_diarization.h"
#include "ipc/stt/stt_sessions.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using database::SttSession;

// The two input devices a request may name. The desktop one also needs a capability that supports
// desktop audio.
constexpr std::string_view kSystemDefault = "system-default";
constexpr std::string_view kDesktopDefault = "desktop-default";
constexpr std::string_view kWhisperPrefix = "whisper.cpp:";
constexpr auto kRecognizerPoll = std::chrono::milliseconds(20);
// Compared with > against seconds cut to whole numbers: 4.9 s counts as 4 and waits on, 5.0 s
// gives up.
constexpr std::int64_t kRecognizerWaitWholeSeconds = 4;

// The callers choose just the code. The message key, the not-retryable flag and the remediation
// are the same for each of them.
AppError not_available(std::string code) {
  AppError error = make_error(std::move(code), "error.nativeUnavailable", false);
  error.remediation = "open_os_speech_settings";
  return error;
}

bool is_input_device(std::string_view device) {
  return device == kSystemDefault || device == kDesktopDefault;
}

whisper::SttCapability capability_for(const application::AppState& state, std::string_view locale) {
  return whisper::build_stt_capability(state.stt_models, state.data_root, locale,
                                       whisper::default_stt_capability(locale));
}

// The session, when it passes the identifier check and is a live one.
Result<SttSession> live_session(application::AppState& state, std::string_view session_id) {
  if (auto valid = validate_identifier(session_id); !valid) return fail(valid.error());
  auto session = database::get_stt_session(state.database_handle, session_id);
  if (!session) return fail(session.error());
  // A session that exists but is not live is a validation error, unlike an id the store does not
  // answer.
  if (session->source_kind != "live") return fail(validation_error("stt_session"));
  return session;
}

// The session, when it is recoverable.
Result<SttSession> recoverable_session(application::AppState& state, std::string_view session_id) {
  if (auto valid = validate_identifier(session_id); !valid) return fail(valid.error());
  auto session = database::get_stt_session(state.database_handle, session_id);
  if (!session) return fail(session.error());
  if (session->state != "recoverable") return fail(validation_error("stt_recovery"));
  return session;
}

// The recording folder itself, its parents already made by recording_dir.
Result<void> make_recording_dir(application::AppState& state, const SttSession& session) {
  auto folder = recording_dir(state, session);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  // Makes just the last level. A directory that is already there is no error, so resuming a
  // session can use its folder again.
  fs::create_directory(*folder, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

// A recognizer that did not start leaves the session "failed" with its code
// (a failed write is ignored); answers that error.
AppError fail_session_start(application::AppState& state, const SttSession& session,
                            AppError error) {
  (void)set_stt_session_state(state.database_handle, session.id, "failed", error.code);
  return error;
}

void kill_recorder(application::LiveRecorder& recorder) {
  // Never a signal to a group or to every process.
  if (recorder.waited || recorder.pid <= 0) return;
  ::kill(recorder.pid, SIGKILL);
  // SIGKILL cannot be caught, so the wait ends soon. Without it the ended child would stay as a
  // zombie. A signal that interrupts the wait starts it again, and another error ends the loop.
  int status = 0;
  while (::waitpid(recorder.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once waited for, the process id may be given to a different process, so this keeps a later
  // call from signalling it.
  recorder.waited = true;
}

void stop_recognizer(const application::LiveRecognizer& recognizer) {
  // Both flags are needed, one to ask for the end and one to see it. Without them there is nothing
  // to wait for.
  if (!recognizer.stop || !recognizer.finished) return;
  recognizer.stop->store(true);
  // Wakes a thread that is blocked waiting on the flag; storing the value alone does not.
  recognizer.stop->notify_all();
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before the time and the sleep, so a recognizer that has already finished costs no
    // delay.
    if (recognizer.finished->load()) return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    // Giving up looks the same to the caller as a finished recognizer, so it must not conclude
    // that the recognizer has ended.
    if (waited.count() > kRecognizerWaitWholeSeconds) return;
    std::this_thread::sleep_for(kRecognizerPoll);
  }
}

}  // namespace

Result<void> list_audio_input_devices(application::AppState&, const std::string& locale) {
  // A bad locale gets its own error, and a valid one always ends in the missing adapter.
  if (auto valid = database::validate_locale(locale); !valid) return fail(valid.error());
  return fail(not_available("microphone_adapter_not_available"));
}

Result<void> test_audio_input(application::AppState& state, const std::string& locale) {
  return list_audio_input_devices(state, locale);
}

Result<SttSession> start_live_stt(application::AppState& state,
                                  const StartSttSessionRequest& request) {
  // The request and the capability are checked before the session is created, so a refused request
  // leaves no row behind.
  if (auto valid = validate_identifier(request.project_id); !valid) return fail(valid.error());
  if (auto valid = database::validate_locale(request.locale); !valid) return fail(valid.error());
  // One speaker is allowed and means that stopping starts no diarization.
  if (request.speaker_count < 1 || request.speaker_count > 10) {
    return fail(validation_error("speaker_count"));
  }
  if (!is_input_device(request.input_device_id)) return fail(validation_error("input_device"));
  const whisper::SttCapability capability = capability_for(state, request.locale);
  if (!capability.available || !capability.offline_guaranteed || !capability.supports_live) {
    return fail(not_available("offline_locale_not_installed"));
  }
  if (request.input_device_id == kDesktopDefault && !capability.supports_desktop_audio) {
    return fail(not_available("desktop_audio_capture_not_available"));
  }
  auto created = database::create_stt_session(
      state.database_handle, request.project_id, "live", request.locale, capability.engine_id,
      request.input_device_id, request.raw_recording_enabled, request.speaker_count);
  if (!created) return fail(created.error());
  // The state is stored before recognition is tried, so the failure below is written over
  // "recording".
  auto recording =
      set_stt_session_state(state.database_handle, created->id, "recording", std::nullopt);
  if (!recording) return fail(recording.error());
  return fail(fail_session_start(state, *recording, start_live_recognition(state, *recording)));
}

// The shared path of pause, stop and cancel, which differ in the target alone.
Result<SttSession> set_live_session_state(const std::shared_ptr<application::AppHandle>& app,
                                          application::AppState& state, std::string_view session_id,
                                          std::string_view target) {
  auto session = live_session(state, session_id);
  if (!session) return fail(session.error());
  // The target is not compared with the present state, so pausing a paused session passes this
  // check too.
  if (session->state != "recording" && session->state != "paused") {
    return fail(validation_error("stt_session"));
  }
  // Stored before the recognizer is stopped: when the write fails, recording goes on undisturbed.
  // When a later step fails, the caller gets an error but the new state stays stored.
  auto changed = set_stt_session_state(state.database_handle, session->id, target, std::nullopt);
  if (!changed) return fail(changed.error());
  if (auto stopped = stop_live_recognizer(state, changed->id); !stopped) {
    return fail(stopped.error());
  }
  if (auto manifest = write_recovery_manifest(state, *changed); !manifest) {
    return fail(manifest.error());
  }
  // Pause and cancel end here, and so does a stop with one speaker, as there is nobody to tell
  // apart.
  if (target != "completed" || changed->requested_speaker_count < 2) return changed;
  // Stored before the job is queued, so the answer already shows the diarization as running and
  // the job cannot finish first and be overwritten.
  auto running =
      database::set_diarization_state(state.database_handle, changed->id, "running", std::nullopt);
  if (!running) return fail(running.error());
  // The job can run after this call has returned, so it shares ownership of the handle and holds
  // its own copy of the session.
  app->spawn_blocking([app, copy = *running] {
    // The state is asked for again when the job runs. If it is gone by then, the job does nothing.
    if (auto current = app->state()) diarization_of(*current).diarize_live_session(*app, copy);
  });
  return running;
}

Result<SttSession> pause_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                  application::AppState& state, const SttSessionRequest& request) {
  return set_live_session_state(app, state, request.session_id, "paused");
}

Result<SttSession> stop_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                 application::AppState& state, const SttSessionRequest& request) {
  return set_live_session_state(app, state, request.session_id, "completed");
}

// Takes the same checks and steps as a stop, but the session is never diarized, whatever its
// speaker count.
Result<SttSession> cancel_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                   application::AppState& state, const SttSessionRequest& request) {
  return set_live_session_state(app, state, request.session_id, "cancelled");
}

Result<SttSession> resume_live_stt(application::AppState& state, const SttSessionRequest& request) {
  auto session = live_session(state, request.session_id);
  if (!session) return fail(session.error());
  // A recoverable session can be resumed directly, without going through recover_stt_session
  // first.
  if (session->state != "paused" && session->state != "recoverable") {
    return fail(validation_error("stt_session"));
  }
  auto recording =
      set_stt_session_state(state.database_handle, session->id, "recording", std::nullopt);
  if (!recording) return fail(recording.error());
  return fail(fail_session_start(state, *recording, start_live_recognition(state, *recording)));
}

Result<SttSession> switch_live_stt_source(const std::shared_ptr<application::AppHandle>& app,
                                          application::AppState& state,
                                          const SwitchSttSourceRequest& request) {
  if (auto valid = validate_identifier(request.session_id); !valid) return fail(valid.error());
  // Checked before the session is read, so a bad device is reported even when the session does not
  // exist.
  if (!is_input_device(request.input_device_id)) return fail(validation_error("input_device"));
  auto session = live_session(state, request.session_id);
  if (!session) return fail(session.error());
  if (session->state != "recording" && session->state != "paused" &&
      session->state != "recoverable") {
    return fail(validation_error("stt_session"));
  }
  // Choosing the present device again changes nothing: recording goes on, and no manifest is
  // written and no event sent.
  if (session->input_device_id == request.input_device_id) return session;
  // The capability is looked up for the locale stored with the session, as the request carries
  // none.
  if (request.input_device_id == kDesktopDefault &&
      !capability_for(state, session->locale).supports_desktop_audio) {
    return fail(not_available("desktop_audio_capture_not_available"));
  }
  const bool was_recording = session->state == "recording";
  // The recorder and recognizer on the old device are ended before the new device is stored. If
  // that fails, the session stays paused with its old device.
  if (was_recording) {
    auto paused = set_stt_session_state(state.database_handle, session->id, "paused", std::nullopt);
    if (!paused) return fail(paused.error());
    if (auto stopped = stop_live_recognizer(state, session->id); !stopped) {
      return fail(stopped.error());
    }
  }
  auto switched = database::switch_session_input_device(state.database_handle, session->id,
                                                        request.input_device_id);
  if (!switched) return fail(switched.error());
  // A session that was recording leaves here with the error of the new start. The manifest and the
  // event below are for paused and recoverable sessions.
  if (was_recording) {
    auto recording =
        set_stt_session_state(state.database_handle, session->id, "recording", std::nullopt);
    if (!recording) return fail(recording.error());
    return fail(fail_session_start(state, *recording, start_live_recognition(state, *recording)));
  }
  if (auto manifest = write_recovery_manifest(state, *switched); !manifest) {
    return fail(manifest.error());
  }
  // Sent last, so a failed manifest write announces nothing, although the new device is already
  // stored.
  emit_stt_session(*app, *switched);
  return switched;
}

Result<SttSession> recover_stt_session(application::AppState& state,
                                       const SttSessionRequest& request) {
  auto session = recoverable_session(state, request.session_id);
  if (!session) return fail(session.error());
  // Recovering does not start recording. It leaves the session paused, and resume_live_stt takes
  // it from there.
  auto paused = set_stt_session_state(state.database_handle, session->id, "paused", std::nullopt);
  if (!paused) return fail(paused.error());
  if (auto manifest = write_recovery_manifest(state, *paused); !manifest) {
    return fail(manifest.error());
  }
  return paused;
}

Result<void> delete_stt_recovery(application::AppState& state, const SttSessionRequest& request) {
  auto session = recoverable_session(state, request.session_id);
  if (!session) return fail(session.error());
  // Both ids become folder names in the path below, so they are checked here although they come
  // from the store.
  if (auto valid = validate_identifier(session->project_id); !valid) return fail(valid.error());
  if (auto valid = validate_identifier(session->id); !valid) return fail(valid.error());
  auto folder = database::resolve_relative_path(
      state.data_root, "projects/" + session->project_id + "/recovery/" + session->id);
  if (!folder) return fail(folder.error());
  // remove_all looks at the entry itself: a link goes, its target stays.
  std::error_code ec;
  // A folder that does not exist is no error, so a session without recovery files can still be
  // deleted.
  fs::remove_all(*folder, ec);
  if (ec) return fail(filesystem_error());
  // The row goes last: when the folder cannot be removed, the session stays recoverable and the
  // deletion can be tried again.
  return database::delete_stt_session(state.database_handle, session->id);
}

Result<void> stop_live_recognizer(application::AppState& state, std::string_view session_id) {
  const std::string key(session_id);
  {
    // The block lets go of the recorders before the recognizers are locked, so the two locks are
    // not held together.
    auto recorders = state.live_recorders.lock();
    if (!recorders) return fail(recorders.error());
    // Taking the entry out of the map means that a second call finds nothing and succeeds, as it
    // does for a session that never had a recorder.
    auto entry = (*recorders)->extract(key);
    if (entry) kill_recorder(entry.mapped());
  }
  auto recognizers = state.live_recognizers.lock();
  if (!recognizers) return fail(recognizers.error());
  auto entry = (*recognizers)->extract(key);
  // The recognizers stay locked during this wait, so a recognizer must be able to finish without
  // that lock, or the wait runs to its limit.
  if (entry) stop_recognizer(entry.mapped());
  return {};
}

// Answers an error on each path. What differs is the code and whether the recording folder is made
// first.
AppError start_live_recognition(application::AppState& state, const SttSession& session) {
  const std::string engine = session.engine_id.value_or("");
  if (engine.size() >= kWhisperPrefix.size() && engine.starts_with(kWhisperPrefix)) {
    // Resolved before the folder is made, so an engine without a usable model leaves no folder.
    auto model = whisper::resolve_whisper_engine(state.stt_models, state.data_root, engine);
    if (!model) return model.error();
    return prepare_live_session_dir(state, session, *model);
  }
  if (session.input_device_id == kDesktopDefault) {
    return prepare_live_session_dir(state, session, std::nullopt);
  }
  // The folder is made just for sessions whose audio is needed later: to be kept, or to tell two
  // or more speakers apart.
  if (session.raw_recording_enabled || session.requested_speaker_count > 1) {
    if (auto made = make_recording_dir(state, session); !made) return made.error();
  }
  return not_available("live_recognition_adapter_not_available");
}

AppError prepare_live_session_dir(application::AppState& state, const SttSession& session,
                                  const std::optional<fs::path>& model_path) {
  if (auto made = make_recording_dir(state, session); !made) return made.error();
  // The path is not used beyond being there or not. A whisper session on the desktop device has
  // one, so it gets the recognition code and not the desktop one.
  return not_available(model_path ? "live_recognition_adapter_not_available"
                                  : "desktop_audio_capture_not_available");
}

}  // namespace quorlen::ipc
