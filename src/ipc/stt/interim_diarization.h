#pragma once

#include <filesystem>
#include <vector>

#include "application/app_handle.h"
#include "application/diarization.h"
#include "common/app_error.h"
#include "infrastructure/database/stt_session.h"

namespace quorlen::ipc {

// "diarization_model_missing", "stt.diarizationFailed", retryable: the model
// files are not there.
AppError diarization_model_missing_error();

// Speaker labelling for a state given none (the program always sets the
// library's): every run ends as it does without model files.
class InterimDiarization final : public application::Diarization {
 public:
  Result<std::filesystem::path> models_dir() const override;
  Result<std::vector<application::DiarizationTurn>> run(const whisper::WavSource& audio,
                                                        const std::filesystem::path& models_dir,
                                                        std::uint8_t speaker_count) const override;
  void diarize_live_session(application::AppHandle& app,
                            const database::SttSession& session) const override;
};

// The state's speaker labelling, or the interim one when none was set.
const application::Diarization& diarization_of(const application::AppState& state);

// How a stopped live session's diarization ends after error: the session's
// diarization becomes "failed" with the error's code; unless raw recording is
// on, its recording folder goes with everything in it (errors ignored); then
// "stt-session" carries the updated session. When the store write fails
// nothing is removed and nothing is sent.
void finish_failed_live_diarization(application::AppHandle& app,
                                    const database::SttSession& session, const AppError& error);

// How every stopped live session's diarization ends once its outcome is
// stored: unless raw recording is on, the recording folder goes with
// everything in it (a link in its place is removed, not followed; errors
// ignored); then "stt-session" carries the updated session.
void finish_live_diarization(application::AppHandle& app, const database::SttSession& updated);

}  // namespace quorlen::ipc
