/*
 * Plain aggregates that carry the arguments of requests as text, numbers, flags and enums. They
 * have no methods and check nothing, so ranges, known ids and empty texts are left to the code
 * that uses them. Optional fields keep an absent value apart from an empty one, while the other
 * scalar and enum fields start from a fixed default, so a freshly made record has no indeterminate
 * values.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlen::ipc {

enum class MoveDirection { kUp, kDown };
enum class ExportConflictChoice { kReplace, kKeepBoth, kCancel };
enum class TranscriptExportFormat { kTxt, kMd, kJson, kSrt, kVtt };

// Records with a single text field.
struct IdRequest {
  std::string id;
};
struct TtsEngineRequest {
  std::string engine_id;
};
struct SttCapabilityRequest {
  std::string locale;
};
struct SttModelRequest {
  std::string model_id;
};
struct ProjectSttRequest {
  std::string project_id;
};
struct SttSessionRequest {
  std::string session_id;
};
struct ProviderRequest {
  std::string provider;
};
struct StageRestoreRequest {
  std::string token;
};

struct RenameProjectRequest {
  std::string id;
  std::string title;
};
struct SaveDocumentRequest {
  std::string project_id;
  std::string original_text;
  std::string normalized_text;
};

struct MoveJobRequest {
  std::string id;
  MoveDirection direction = MoveDirection::kUp;
};
// Together, before and before_id can mark a place inside a group of events with equal times. If h1
// and h2 both happened at 8, a before of 8 alone can't tell which of them the last page ended on.
struct HistoryPageRequest {
  std::optional<std::int64_t> before;
  std::uint16_t limit = 0;
  // Tie-breaker for events sharing the millisecond of `before`.
  std::optional<std::string> before_id;
};
struct AddPronunciationRequest {
  std::string source;
  std::string replacement;
  std::string scope;
  std::optional<std::string> project_id;
  std::optional<std::string> locale;
  std::optional<std::string> engine_id;
  bool case_sensitive = false;
};
// The new content reuses the add record, so a field added there becomes part of updates as well.
struct UpdatePronunciationRequest {
  std::string id;
  AddPronunciationRequest entry;
};
struct ResolveAudioExportRequest {
  std::string conflict_token;
  // Starting from kCancel means that a record whose choice was never filled in asks for neither a
  // replacement nor a second copy.
  ExportConflictChoice choice = ExportConflictChoice::kCancel;
};

struct TranscriptPageRequest {
  std::string session_id;
  std::optional<std::int64_t> after_position;
  std::uint16_t limit = 0;
};
struct StartSttSessionRequest {
  std::string project_id;
  std::string locale;
  std::string input_device_id;
  bool raw_recording_enabled = false;
  // Eight unsigned bits hold 0 to 255, so a larger number has to be rejected before it is narrowed
  // into this field.
  std::uint8_t speaker_count = 0;
};
struct SwitchSttSourceRequest {
  std::string session_id;
  std::string input_device_id;
};
struct UpdateTranscriptSegmentRequest {
  std::string id;
  std::string edited_text;
  std::optional<std::string> speaker_label;
  bool uncertain = false;
  std::int64_t expected_revision = 0;
};
struct SplitTranscriptSegmentRequest {
  std::string id;
  std::int64_t split_ms = 0;
  std::uint64_t split_index = 0;
  std::int64_t expected_revision = 0;
};
struct SaveSttNotesRequest {
  std::string session_id;
  std::string notes;
};
struct AddSttBookmarkRequest {
  std::string session_id;
  std::int64_t position_ms = 0;
  std::string label;
};
struct ExportTranscriptRequest {
  std::string session_id;
  TranscriptExportFormat format = TranscriptExportFormat::kTxt;
  std::string suggested_name;
};
struct ResolveTranscriptExportRequest {
  std::string conflict_token;
  ExportConflictChoice choice = ExportConflictChoice::kCancel;
};

// Fields in declaration order, which fixes the array form.
struct ProviderCredentialRequest {
  // Counting from 0, provider is position 0, secret 2 and acknowledged 8. Inserting or moving a
  // field shifts the positions behind it.
  std::string provider;
  std::string credential;
  std::optional<std::string> secret;
  std::optional<std::string> session_token;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  bool acknowledged = false;
};

}  // namespace quorlen::ipc
