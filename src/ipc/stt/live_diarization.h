#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "application/diarization.h"
#include "common/app_error.h"
#include "infrastructure/database/stt_session.h"
#include "infrastructure/diarization/model_files.h"

// Speaker labels of a stopped live session, and the program's diarization.
namespace quorlen::ipc {

// Gives the session's segments the speakers of turns (the turn overlapping
// each most) and stores them; answers the updated session. No segment
// overlapping any turn: "diarization_no_speech".
Result<database::SttSession> label_session_speakers(
    application::AppState& state, std::string_view session_id,
    std::span<const application::DiarizationTurn> turns);

// Mixes the session's recorded chunks into a temporary file in its recording
// folder, runs diarization on it with the session's requested count, removes
// the file and labels the segments. Any failure is stored as the session's
// "failed" diarization state with the error's code; unless that store write
// fails, the recording folder is then removed (kept with raw recording on)
// and "stt-session" is emitted with the updated session. Blocking.
void diarize_live_session(application::AppHandle& app, const database::SttSession& session,
                          const application::Diarization& diarization);

// The program's diarization: the library on the two model files of the
// resource folder, checked against expected (the built-in sizes and digests
// unless a test gives its own).
class LibraryDiarization final : public application::Diarization {
 public:
  explicit LibraryDiarization(
      diarization::ExpectedModels expected = diarization::built_in_expected_models())
      : expected_(std::move(expected)) {}

  Result<std::filesystem::path> models_dir() const override;
  Result<std::vector<application::DiarizationTurn>> run(const whisper::WavSource& audio,
                                                        const std::filesystem::path& models_dir,
                                                        std::uint8_t speaker_count) const override;
  void diarize_live_session(application::AppHandle& app,
                            const database::SttSession& session) const override;

 private:
  diarization::ExpectedModels expected_;
};

}  // namespace quorlen::ipc
