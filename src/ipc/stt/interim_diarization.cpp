/*
 * Provides the diarization used when the state has none configured: each of its operations ends in
 * the same missing-model error. For a live session that error is recorded on the session, and then
 * the shared finishing step cleans up and announces the result.
 */
#include "ipc/stt/interim_diarization.h"

#include <system_error>

#include "infrastructure/database/annotation_store.h"
#include "ipc/stt/stt_sessions.h"

namespace quorlen::ipc {

AppError diarization_model_missing_error() {
  return make_error("diarization_model_missing", "stt.diarizationFailed", true);
}

Result<std::filesystem::path> InterimDiarization::models_dir() const {
  return fail(diarization_model_missing_error());
}

Result<std::vector<application::DiarizationTurn>> InterimDiarization::run(
    const whisper::WavSource&, const std::filesystem::path&, std::uint8_t) const {
  return fail(diarization_model_missing_error());
}

void InterimDiarization::diarize_live_session(application::AppHandle& app,
                                              const database::SttSession& session) const {
  finish_failed_live_diarization(app, session, diarization_model_missing_error());
}

const application::Diarization& diarization_of(const application::AppState& state) {
  // Being static, the fallback outlives the call, so returning a reference to it is valid.
  static const InterimDiarization interim;
  if (state.diarization) return *state.diarization;
  return interim;
}

void finish_failed_live_diarization(application::AppHandle& app,
                                    const database::SttSession& session, const AppError& error) {
  auto state = app.state();
  if (!state) return;
  auto updated =
      database::set_diarization_state(state->database_handle, session.id, "failed", error.code);
  // The finishing step needs the updated session, so a failed write ends here with no folder
  // removed and no event sent.
  if (!updated) return;
  finish_live_diarization(app, *updated);
}

void finish_live_diarization(application::AppHandle& app, const database::SttSession& updated) {
  auto state = app.state();
  if (!state) return;
  // Recordings are kept only if the session asked for them. Removal errors are ignored so that the
  // session is still announced.
  if (!updated.raw_recording_enabled) {
    if (auto folder = recording_dir(*state, updated)) {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    }
  }
  emit_stt_session(app, updated);
}

}  // namespace quorlen::ipc
