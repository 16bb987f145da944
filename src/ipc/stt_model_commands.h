#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/whisper/stt_capability.h"
#include "infrastructure/whisper/stt_models.h"

namespace quorlen::ipc {

// The three models' statuses; the active model's file is verified (hashed
// unless unchanged since its last check): run on the blocking pool, like the
// two commands below, which answer the list too.
Result<std::vector<whisper::SttModelStatus>> list_stt_models(application::AppState& state);

// Verifies the model's file (hashing all of it), writes the marker, and
// answers the statuses after it.
Result<std::vector<whisper::SttModelStatus>> select_stt_model(application::AppState& state,
                                                              const SttModelRequest& request);

// Deletes the model's file, partial file and, when it names the model, the
// marker; answers the statuses after it. Running downloads are not consulted.
Result<std::vector<whisper::SttModelStatus>> remove_stt_model(application::AppState& state,
                                                              const SttModelRequest& request);

// The capability of the active model for request.locale, which must pass
// validate_locale.
Result<whisper::SttCapability> get_stt_capability(application::AppState& state,
                                                  const SttCapabilityRequest& request);

// Registers the download under "stt-model:<modelId>" in the cancel flags
// (refused with "model_download_in_progress" while that name is there), runs
// it on the calling thread, which must be the pool for blocking work, with
// progress as "stt-model-download" events, and removes the entry when it
// ends. Answers the statuses after a successful download.
Result<std::vector<whisper::SttModelStatus>> download_stt_model(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const SttModelRequest& request);

// Sets the cancel flag of a running download of that id, if there is one; the
// id is not looked up. Does not wait for the download to stop.
Result<void> cancel_stt_model_download(application::AppState& state,
                                       const SttModelRequest& request);

}  // namespace quorlen::ipc
