#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/voice_summary.h"
#include "infrastructure/database/audio_artifact.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

// The audio artifact with that id whose job is completed; field "artifact"
// otherwise.
Result<AudioArtifact> get_audio_artifact(Database& database, std::string_view artifact_id);

// A path one row names, as the start's sweep reads it.
struct StoredPath {
  std::int64_t row = 0;                   // the row's rowid, to name it
  std::optional<std::string> project_id;  // none when unknown or not text
  std::optional<std::string> path;        // none when the stored value is not text
  // An exports row's real_path: its folder with links resolved when it was
  // written; none in older rows and when not text.
  std::optional<std::string> real_path;
};

// Every artifact row's relative_path, as stored, with its job's project.
Result<std::vector<StoredPath>> list_artifact_paths(Database& database);

// Every exports row's final_path and real_path, as stored, with its project.
Result<std::vector<StoredPath>> list_export_paths(Database& database);

// Records a finished audio export at final_path, the path as chosen, and
// real_path, the same file through its folder's real path. format_name must be
// "wav", "mp3", "mp4", "ogg" or "webm" (field "export_format" otherwise,
// nothing written).
Result<void> insert_export_record(Database& database, std::string_view project_id,
                                  std::string_view job_id, std::string_view final_path,
                                  std::string_view real_path, std::string_view format_name);

// Keeps the voice a job was queued with: its engine and voice ids and, as
// metadata, displayName, effects, gender, language, languages, quality, styles.
Result<void> insert_voice_snapshot(Database& database, std::string_view job_id,
                                   const VoiceSummary& voice);

// The snapshot's metadata JSON text for voice.
std::string voice_snapshot_metadata(const VoiceSummary& voice);

}  // namespace quorlen::database
