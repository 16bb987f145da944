/*
 * Turns the recorded chunks of a stopped session into speaker labels on its segments. The chunks
 * are mixed into one file, the given diarization answers turns for it, and the turns are matched
 * to the stored segments. Each step answers a Result, so a failure anywhere along the way reaches
 * the same failure ending with its own error. LibraryDiarization passes itself into this path,
 * which then calls back its models_dir and run.
 */
#include "ipc/stt/live_diarization.h"

#include <system_error>
#include <utility>

#include "common/uuid.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/segment_store.h"
#include "infrastructure/diarization/diarization_wav.h"
#include "infrastructure/diarization/live_chunks.h"
#include "infrastructure/diarization/run_diarization.h"
#include "ipc/stt/interim_diarization.h"
#include "ipc/stt/stt_sessions.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using application::DiarizationTurn;

// Steps up to the run: the mix lives only while the run reads it.
Result<std::vector<DiarizationTurn>> live_session_turns(
    application::AppState& state, const database::SttSession& session,
    const application::Diarization& diarization) {
  auto folder = recording_dir(state, session);
  if (!folder) return fail(folder.error());
  // Asked before the chunks are read, so missing models end the run before a mix is written.
  auto models = diarization.models_dir();
  if (!models) return fail(models.error());
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  const fs::path mix_path = *folder / ("diarization-" + *uuid + ".wav");

  auto chunks = diarization::list_live_chunks(*folder);
  if (!chunks) return fail(chunks.error());
  {
    // The block frees the mixed samples before the run, which reads them from the file.
    auto mix = diarization::mix_live_chunks(*chunks);
    if (!mix) return fail(mix.error());
    auto written = diarization::write_diarization_wav(mix_path, *mix);
    if (!written) {
      // A failed write can leave a partial file, and with raw recording on the folder stays, so it
      // has to go here.
      std::error_code ignored;
      fs::remove(mix_path, ignored);
      return fail(written.error());
    }
  }
  // The result is not looked at until the mix is removed, so the file goes after a failed run too.
  auto turns = diarization.run(mix_path, *models, session.requested_speaker_count);
  std::error_code ignored;
  fs::remove(mix_path, ignored);
  return turns;
}

}  // namespace

Result<database::SttSession> label_session_speakers(application::AppState& state,
                                                    std::string_view session_id,
                                                    std::span<const DiarizationTurn> turns) {
  auto segments = database::list_segments_for_export(state.database_handle, session_id);
  if (!segments) return fail(segments.error());
  const auto assignment = application::assign_speakers_to_segments(*segments, turns);
  // Checked before the store is touched, so the segments keep the labels they had.
  if (assignment.speaker_count == 0) {
    return fail(make_error("diarization_no_speech", "stt.diarizationNoSpeech", false));
  }
  return database::apply_speaker_labels(state.database_handle, session_id, assignment.speaker_count,
                                        assignment.pairs);
}

void diarize_live_session(application::AppHandle& app, const database::SttSession& session,
                          const application::Diarization& diarization) {
  const auto state = app.state();
  if (!state) return;
  auto turns = live_session_turns(*state, session, diarization);
  Result<database::SttSession> labelled = fail(AppError{});
  if (turns) {
    labelled = label_session_speakers(*state, session.id, *turns);
  } else {
    labelled = fail(turns.error());
  }
  if (!labelled) {
    finish_failed_live_diarization(app, session, labelled.error());
    return;
  }
  finish_live_diarization(app, *labelled);
}

Result<std::filesystem::path> LibraryDiarization::models_dir() const {
  return diarization::diarization_models_dir();
}

Result<std::vector<DiarizationTurn>> LibraryDiarization::run(
    const whisper::WavSource& audio, const std::filesystem::path& models_dir,
    std::uint8_t speaker_count) const {
  return diarization::run_diarization(audio, models_dir, speaker_count, expected_);
}

void LibraryDiarization::diarize_live_session(application::AppHandle& app,
                                              const database::SttSession& session) const {
  // The qualifier is needed: inside the class the plain name finds the member, which hides the
  // free function.
  ipc::diarize_live_session(app, session, *this);
}

}  // namespace quorlen::ipc
