#pragma once

#include <optional>
#include <string>

namespace quorlen::database {

// One row of `pronunciations` as the program sees it. `scope` is kept as the
// stored text ("global" or "project"); the times are not part of the record.
struct PronunciationEntry {
  std::string id;
  std::string source;
  std::string replacement;
  std::string scope;
  std::optional<std::string> project_id;
  std::optional<std::string> locale;
  std::optional<std::string> engine_id;
  bool case_sensitive = false;

  bool operator==(const PronunciationEntry&) const = default;
};

}  // namespace quorlen::database
