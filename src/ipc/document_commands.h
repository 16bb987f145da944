#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/database/audio_artifact.h"
#include "infrastructure/database/database.h"

namespace quorlen::ipc {

// Texts longer than this many characters are refused with field "document".
inline constexpr std::size_t kMaxDocumentChars = 1000000;

// Creates the project's document at revision 1, or replaces its normalised
// text and raises its revision; the project must be active (field "project").
// The document and the project's time change in one transaction. With an
// expected revision the save stores nothing unless the document is still at
// it (0: no document yet), refusing with document_changed_error, and answers
// the revision it stored; without one it answers none.
Result<std::optional<std::int64_t>> save_document(application::AppState& state,
                                                  const SaveDocumentRequest& request);

// Creates the project's document at revision 1, or replaces its normalised text and raises
// its revision, inside the caller's transaction; the project is not touched.
Result<void> store_document(database::Connection& connection, std::string_view project_id,
                            std::string_view original_text, std::string_view normalized_text,
                            std::int64_t now);

// The document was saved by another window since the caller read it.
AppError document_changed_error();

// The answer of save_document: {"revision": n}, or null.
std::string serialize_saved_document(const std::optional<std::int64_t>& revision);

// The newest audio artifact of a completed job; none for an unknown job, a job
// that has not completed or one without audio.
Result<std::optional<database::AudioArtifact>> find_job_audio_artifact(database::Database& database,
                                                                       std::string_view job_id);

}  // namespace quorlen::ipc
