/*
 * Builds the process state around an already opened database, with empty registries, the real
 * clock and the built-in model catalogue.
 */
#include "application/app_state.h"

#include "common/clock.h"

namespace quorlen::application {
namespace {

AppError lock_error(const char* code) { return make_error(code, "error.generic", true); }

}  // namespace

// Each registry gets its poison error here, so a caller can pass it on unchanged. Members are
// initialised in the order the header declares them, not the order of this list.
AppState::AppState(std::filesystem::path data_root_in, std::filesystem::path database_path_in,
                   database::Database database)
    : data_root(std::move(data_root_in)),
      database_path(std::move(database_path_in)),
      database_handle(std::move(database)),
      cancel_flags({}, lock_error("job_lock_failed")),
      pending_audio_exports({}, lock_error("export_lock_failed")),
      pending_transcript_exports({}, lock_error("export_lock_failed")),
      restore_candidates({}, lock_error("restore_lock_failed")),
      live_recorders({}, lock_error("recognizer_lock_failed")),
      live_recognizers({}, lock_error("recognizer_lock_failed")),
      clock(now_millis),
      stt_models(whisper::default_stt_catalog()) {}

// Only joins the path and does not touch the disk.
std::filesystem::path database_path_in(const std::filesystem::path& data_root) {
  return data_root / "quorlen.sqlite3";
}

}  // namespace quorlen::application
