#pragma once

#include <string>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/pronunciation_entry.h"

// The commands that change the pronunciation dictionary. Each writes at most
// one row in one statement; the answers echo the request as received.
namespace quorlen::ipc {

Result<database::PronunciationEntry> add_pronunciation(application::AppState& state,
                                                       const AddPronunciationRequest& request);
// The rule must exist (else field "pronunciation"); its created_at stays.
Result<database::PronunciationEntry> update_pronunciation(
    application::AppState& state, const UpdatePronunciationRequest& request);
Result<void> delete_pronunciation(application::AppState& state, const IdRequest& request);

std::string serialize_pronunciation_json(const database::PronunciationEntry& entry);

}  // namespace quorlen::ipc
