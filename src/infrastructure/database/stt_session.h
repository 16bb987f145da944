#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlen::database {

// One row of `stt_sessions` as the program sees it (sixteen columns). The
// enumeration texts are kept as stored; the table's CHECKs keep them valid.
struct SttSession {
  std::string id;
  std::string project_id;
  std::string source_kind;  // "live" or "import"
  std::string locale;
  std::string state;
  std::optional<std::string> engine_id;
  std::optional<std::string> input_device_id;
  std::int64_t elapsed_ms = 0;
  bool raw_recording_enabled = false;
  std::optional<std::string> last_error_code;
  std::uint8_t requested_speaker_count = 1;
  std::uint8_t detected_speaker_count = 0;
  std::string diarization_state;
  std::optional<std::string> diarization_error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const SttSession&) const = default;
};

// A session the user can recover, with its segment count (deleted ones included).
struct RecoverableSession {
  std::string id;
  std::string project_id;
  std::string locale;
  std::int64_t segment_count = 0;
  std::int64_t updated_at = 0;

  bool operator==(const RecoverableSession&) const = default;
};

}  // namespace quorlen::database
