/*
 * Runs an export as one or two commands around a save dialog. The first checks the artifact, asks
 * for a target and exports at once if nothing exists there; otherwise it parks the request in the
 * state's pending exports and returns a token. The second trades that token and the user's choice
 * for the parked request and finishes it. Artifact, target and format stay as they were when
 * parked.
 */
#include "ipc/audio_export_commands.h"

#include <string>

#include "common/enum_text.h"
#include "common/export_files.h"
#include "infrastructure/audio/audio_format.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/database/validation.h"
#include "ipc/audio_export.h"

namespace quorlen::ipc {
namespace {

// The fallback handed to dialog_failure when the dialog itself reports an error.
AppError export_dialog_failed() {
  return make_error("export_dialog_failed", "error.generic", true);
}

// The source must exist and pass its format's test before a dialog is shown.
Result<void> check_artifact(application::AppState& state, std::string_view artifact_id) {
  // Nothing found here is kept. The export looks up and validates the artifact again, since its
  // file can change while the dialog is open or the request is parked.
  auto artifact = database::get_audio_artifact(state.database_handle, artifact_id);
  if (!artifact) return fail(artifact.error());
  auto source = database::resolve_relative_path(state.data_root, artifact->relative_path);
  if (!source) return fail(source.error());
  auto format = audio::detect_audio_format(artifact->relative_path);
  if (!format) return fail(format.error());
  return audio::validate_audio_file(*source, *format);
}

dialog::SaveFileOptions save_options(const BeginAudioExportRequest& request) {
  const std::string extension(enum_text(request.target_format));
  // Only the filter's label is in upper case ("wav" is shown as "WAV"); its pattern keeps the
  // lower-case extension.
  std::string filter_name = extension;
  for (char& c : filter_name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  dialog::SaveFileOptions options;
  options.filters.push_back({filter_name, {extension}});
  options.file_name = sanitize_audio_export_name(request.suggested_name, request.target_format);
  return options;
}

}  // namespace

Result<ExportStatus> begin_audio_export(application::AppState& state,
                                        const std::shared_ptr<application::AppHandle>& app,
                                        const BeginAudioExportRequest& request) {
  if (auto valid = check_artifact(state, request.artifact_id); !valid) return fail(valid.error());
  auto chosen = app->dialog().save_file(save_options(request));
  if (!chosen) return fail(dialog::dialog_failure(chosen.error(), export_dialog_failed()));
  // Two layers: an error above means the dialog failed, an empty value here that the user closed
  // it without choosing. The latter is a successful result with status "cancelled".
  if (!*chosen) return new_export_status("cancelled", std::nullopt, std::nullopt);
  const std::filesystem::path& target = **chosen;
  // Only an absolute path names one local file whatever the working folder.
  if (target.native().empty() || target.native().front() != '/') {
    return fail(validation_error("export_path"));
  }
  // This test only picks the path to take. A file that appears after it is still not overwritten,
  // because kCreate never replaces.
  if (!path_exists(target)) {
    return export_audio_artifact(state, request.artifact_id, target, ExportWriteMode::kCreate,
                                 request.target_format);
  }
  application::PendingAudioExport entry;
  entry.artifact_id = request.artifact_id;
  entry.target_path = target;
  entry.target_format = request.target_format;
  // Stamped with the same clock that is read when the token is redeemed, so the age is measured on
  // one scale.
  auto token = park_export(state.pending_audio_exports, std::move(entry), state.clock());
  if (!token) return fail(token.error());
  return new_export_status("conflict", std::move(*token), std::nullopt);
}

Result<ExportStatus> resolve_audio_export(application::AppState& state,
                                          const ResolveAudioExportRequest& request) {
  // Taken before the choice is looked at, so cancelling uses up the token too, as does an export
  // that fails later; another try starts with a new dialog.
  auto entry =
      take_parked_export(state.pending_audio_exports, request.conflict_token, state.clock());
  if (!entry) return fail(entry.error());
  if (request.choice == ExportConflictChoice::kCancel) {
    return new_export_status("cancelled", std::nullopt, std::nullopt);
  }
  // Cancel has already returned, and anything but an explicit replace becomes keep-both, which
  // leaves the existing file alone.
  const ExportWriteMode mode = request.choice == ExportConflictChoice::kReplace
                                   ? ExportWriteMode::kReplace
                                   : ExportWriteMode::kKeepBoth;
  return export_audio_artifact(state, entry->artifact_id, entry->target_path, mode,
                               entry->target_format);
}

}  // namespace quorlen::ipc
