#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/stt_session.h"

// The live-session and recovery commands. This build has no audio capture and
// no live recognizer: the device commands always fail, a start ends at its
// capability check, and every recognizer start fails after preparing the
// session's recording folder; pause, stop, cancel, recover and delete act
// fully on the sessions the store holds.
namespace quorlen::ipc {

// Both fail with "microphone_adapter_not_available" once the locale is valid.
Result<void> list_audio_input_devices(application::AppState& state, const std::string& locale);
Result<void> test_audio_input(application::AppState& state, const std::string& locale);

// Checks the request and the locale's capability; without live support
// "offline_locale_not_installed", and nothing is created.
Result<database::SttSession> start_live_stt(application::AppState& state,
                                            const StartSttSessionRequest& request);

// A recording or paused live session to "paused", "completed" or "cancelled",
// with its recognizer stopped and its manifest rewritten. A stop with two or
// more requested speakers marks the diarization "running" and starts the live
// diarization on the blocking pool without waiting for it.
Result<database::SttSession> set_live_session_state(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    std::string_view session_id, std::string_view target);

Result<database::SttSession> pause_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                            application::AppState& state,
                                            const SttSessionRequest& request);
Result<database::SttSession> stop_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                           application::AppState& state,
                                           const SttSessionRequest& request);
Result<database::SttSession> cancel_live_stt(const std::shared_ptr<application::AppHandle>& app,
                                             application::AppState& state,
                                             const SttSessionRequest& request);

// A paused or recoverable live session back to "recording"; the recognizer's
// failure leaves it "failed" with that code.
Result<database::SttSession> resume_live_stt(application::AppState& state,
                                             const SttSessionRequest& request);

// Moves a live session to the other input; an unchanged device answers the
// session as it is. Desktop audio is refused without capability support; a
// recording session is paused around the change and restarted after it.
// Emits "stt-session" after a change.
Result<database::SttSession> switch_live_stt_source(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const SwitchSttSourceRequest& request);

// A recoverable session to "paused", its error code cleared.
Result<database::SttSession> recover_stt_session(application::AppState& state,
                                                 const SttSessionRequest& request);

// Removes a recoverable session's recovery folder (a link there goes as a
// link), then the session with everything hanging off it. The recording
// folder stays.
Result<void> delete_stt_recovery(application::AppState& state, const SttSessionRequest& request);

// Takes the session's recorder and recognizer out of the live registries:
// the recorder is killed and waited for; the recognizer is told to stop and
// given up to 5 seconds, polled every 20 ms, to say it finished.
// "recognizer_lock_failed" when a registry's lock is poisoned.
Result<void> stop_live_recognizer(application::AppState& state, std::string_view session_id);

// Fails in every case in this build, after creating the session's recording
// folder when it has a whisper engine, desktop audio, raw recording or more
// than one requested speaker.
AppError start_live_recognition(application::AppState& state, const database::SttSession& session);

// Creates the session's recording folder, then fails:
// "live_recognition_adapter_not_available" with a model, else
// "desktop_audio_capture_not_available".
AppError prepare_live_session_dir(application::AppState& state, const database::SttSession& session,
                                  const std::optional<std::filesystem::path>& model_path);

}  // namespace quorlen::ipc
