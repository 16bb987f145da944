#pragma once

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "common/records/synthesis_request.h"
#include "ipc/job_audio.h"

// Short samples of a voice, spoken at once into temp/previews and answered as
// playable audio; nothing is stored and no job is made.
namespace quorlen::ipc {

// Checks the request as a job's would be checked, speaks it into
// "temp/previews/<new uuid>.wav" and answers that file. Blocks while the engine
// runs: call it on the pool for blocking work. After a failure no file of the
// preview is left.
Result<JobAudio> preview_voice(application::AppState& state, const PreviewRequest& request);

// Removes the preview file of that id; an absent one is no error.
Result<void> discard_preview(application::AppState& state, const IdRequest& request);

}  // namespace quorlen::ipc
