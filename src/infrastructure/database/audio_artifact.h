#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlen::database {

// An audio file a completed job produced. project_id is none once the job's
// project is gone.
struct AudioArtifact {
  std::string id;
  std::string job_id;
  std::optional<std::string> project_id;
  std::string relative_path;  // relative to the data folder
  std::int64_t byte_size = 0;
  std::int64_t created_at = 0;

  bool operator==(const AudioArtifact&) const = default;
};

}  // namespace quorlen::database
