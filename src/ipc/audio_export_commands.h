#pragma once

#include <memory>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/export_status.h"
#include "common/records/request_records.h"

// The commands that export a finished job's audio: a save dialog, then the
// export at once, or a conflict token while the chosen file exists.
namespace quorlen::ipc {

// Checks the artifact and its file, asks for a target in a save dialog (one
// filter of the format; blocks: call it on the pool for blocking work) and
// exports there, or parks the export when the target exists.
Result<ExportStatus> begin_audio_export(application::AppState& state,
                                        const std::shared_ptr<application::AppHandle>& app,
                                        const BeginAudioExportRequest& request);

// Takes the parked export of the token (once; up to 600,000 ms after parking,
// on the state's clock) and acts on the choice, the export included.
Result<ExportStatus> resolve_audio_export(application::AppState& state,
                                          const ResolveAudioExportRequest& request);

}  // namespace quorlen::ipc
