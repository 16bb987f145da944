/*
 * Turns the JSON arguments of a command into typed records, or into a text that says why this
 * failed. A handler calls read_request or read_argument, which finds the named member and passes
 * it to json::read_value. For a record that leads to its Decoder, declared at the end here and
 * defined in request_records.cpp, and for an enumeration to the texts in EnumTexts. Reading checks
 * shape, type and range only. Whether an id exists or a combination of fields makes sense is not
 * decided here.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/enum_text.h"
#include "common/json_reader.h"
#include "common/records/store_enums.h"
#include "common/records/tts_enums.h"
#include "common/records/tts_project_settings.h"

// The records that command arguments are read into, and the reading of one
// argument with the shell's invalid-arguments text.
namespace quorlen {

// Nothing but position ties an enumerator to its text in EnumTexts below, so an enumerator that is
// added or moved needs the same change in kTexts.
enum class MoveDirection { kUp, kDown };
enum class ExportConflictChoice { kReplace, kKeepBoth, kCancel };
enum class TranscriptExportFormat { kTxt, kMd, kJson, kSrt, kVtt };

// The texts are matched exactly: "up" reads, while "UP" is refused with "unknown variant `UP`,
// expected `up` or `down`". The list of accepted values in that message shows the texts in this
// order.
template <>
struct EnumTexts<MoveDirection> {
  static constexpr std::string_view kName = "MoveDirection";
  static constexpr std::array<std::string_view, 2> kTexts{"up", "down"};
};
// The values are snake_case although the JSON member names are camelCase, so "keep_both" reads and
// "keepBoth" is refused.
template <>
struct EnumTexts<ExportConflictChoice> {
  static constexpr std::string_view kName = "ExportConflictChoice";
  static constexpr std::array<std::string_view, 3> kTexts{"replace", "keep_both", "cancel"};
};
template <>
struct EnumTexts<TranscriptExportFormat> {
  static constexpr std::string_view kName = "TranscriptExportFormat";
  // The size is written out and must equal the number of enumerators. One text too many fails to
  // compile, but one too few compiles and leaves an empty view at the end.
  static constexpr std::array<std::string_view, 5> kTexts{"txt", "md", "json", "srt", "vtt"};
};

// Records with a single text field.
struct IdRequest {
  // Reads from {"id":"p1"} or from ["p1"]. Unknown members beside id are ignored, and an empty
  // array is refused for its length.
  std::string id;
  bool operator==(const IdRequest&) const = default;
};
struct TtsEngineRequest {
  std::string engine_id;
  bool operator==(const TtsEngineRequest&) const = default;
};
struct SttCapabilityRequest {
  std::string locale;
  bool operator==(const SttCapabilityRequest&) const = default;
};
struct SttModelRequest {
  std::string model_id;
  bool operator==(const SttModelRequest&) const = default;
};
struct ProjectSttRequest {
  std::string project_id;
  bool operator==(const ProjectSttRequest&) const = default;
};
struct SttSessionRequest {
  std::string session_id;
  bool operator==(const SttSessionRequest&) const = default;
};
struct ProviderRequest {
  std::string provider;
  bool operator==(const ProviderRequest&) const = default;
};
struct StageRestoreRequest {
  std::string token;
  bool operator==(const StageRestoreRequest&) const = default;
};

// projectType is required, so the default of project_type never survives a successful read. The
// same holds for the other enumeration, number and bool defaults in these records, whose fields
// are required as well; they only keep a hand-built record from holding an indeterminate value.
struct CreateProjectRequest {
  ProjectType project_type = ProjectType::kTtsDocument;
  std::string title;
  std::string locale;
  // A speech document's first text, stored with the project in one transaction.
  std::optional<std::string> text = std::nullopt;
  bool operator==(const CreateProjectRequest&) const = default;
};
struct RenameProjectRequest {
  std::string id;
  std::string title;
  bool operator==(const RenameProjectRequest&) const = default;
};
struct UpdateProjectStatusRequest {
  std::string id;
  ProjectStatus status = ProjectStatus::kActive;
  bool operator==(const UpdateProjectStatusRequest&) const = default;
};
struct SaveDocumentRequest {
  std::string project_id;
  std::string original_text;
  std::string normalized_text;
  // The revision the caller last read (0: no document yet); absent, the save is not compared.
  std::optional<std::int64_t> expected_revision = std::nullopt;
  bool operator==(const SaveDocumentRequest&) const = default;
};
// The settings are a record of their own with their own required fields. A failure inside them
// names just the inner field, so "settings":{} gives "missing field `engineId`" with no hint of
// the outer member.
struct SaveTtsProjectSettingsRequest {
  std::string project_id;
  std::string text;
  TtsProjectSettings settings;
  bool operator==(const SaveTtsProjectSettingsRequest&) const = default;
};

struct MoveJobRequest {
  std::string id;
  MoveDirection direction = MoveDirection::kUp;
  bool operator==(const MoveJobRequest&) const = default;
};
// before may be null or missing, and both read as no value. before_id is the last field and may
// also be left off the array form, so [null,50] is a full request.
struct HistoryPageRequest {
  std::optional<std::int64_t> before;
  // The type sets the range: 70000 is refused because it exceeds 65535, and 50.0 because it is a
  // floating point number. A limit of 0 passes the reading.
  std::uint16_t limit = 0;
  // Tie-breaker for events sharing the millisecond of `before`.
  std::optional<std::string> before_id;
  bool operator==(const HistoryPageRequest&) const = default;
};
// scope is plain text and not an enumeration, and the reading doesn't compare it with the ids
// below. A scope of "project" without a projectId therefore still reads, and it is up to the code
// that uses the record to judge it.
struct AddPronunciationRequest {
  std::string source;
  std::string replacement;
  std::string scope;
  std::optional<std::string> project_id;
  std::optional<std::string> locale;
  std::optional<std::string> engine_id;
  // Must be sent even when false. A request without caseSensitive is refused instead of falling
  // back to this default.
  bool case_sensitive = false;

  bool operator==(const AddPronunciationRequest&) const = default;
};
// Read only from an object: `id`, then the other members as an AddPronunciationRequest.
struct UpdatePronunciationRequest {
  std::string id;
  // Nested here but flat in the JSON, where source, replacement and the rest stand next to id. A
  // JSON member called entry is not read.
  AddPronunciationRequest entry;
  bool operator==(const UpdatePronunciationRequest&) const = default;
};
struct BeginAudioExportRequest {
  std::string artifact_id;
  std::string suggested_name;
  AudioFormat target_format = AudioFormat::kWav;
  bool operator==(const BeginAudioExportRequest&) const = default;
};
struct ResolveAudioExportRequest {
  std::string conflict_token;
  ExportConflictChoice choice = ExportConflictChoice::kCancel;
  bool operator==(const ResolveAudioExportRequest&) const = default;
};

struct TranscriptPageRequest {
  std::string session_id;
  // Signed and not range checked, so a negative position such as -5 reads as it stands. A missing
  // or null value reads as no position.
  std::optional<std::int64_t> after_position;
  std::uint16_t limit = 0;
  bool operator==(const TranscriptPageRequest&) const = default;
};
struct StartSttSessionRequest {
  std::string project_id;
  std::string locale;
  std::string input_device_id;
  bool raw_recording_enabled = false;
  // Values up to 255 fit, and 256 is refused. All five fields are required, so an array of four
  // elements fails for its length.
  std::uint8_t speaker_count = 0;
  bool operator==(const StartSttSessionRequest&) const = default;
};
struct SwitchSttSourceRequest {
  std::string session_id;
  std::string input_device_id;
  bool operator==(const SwitchSttSourceRequest&) const = default;
};
struct UpdateTranscriptSegmentRequest {
  std::string id;
  std::string edited_text;
  std::optional<std::string> speaker_label;
  bool uncertain = false;
  // Required here, unlike expected_revision in SaveDocumentRequest: a segment can't be updated
  // without naming a revision.
  std::int64_t expected_revision = 0;
  bool operator==(const UpdateTranscriptSegmentRequest&) const = default;
};
// split_ms is signed and split_index is not, so a negative time passes the reading and has to be
// dealt with by the code that splits. Neither value is compared with the segment here.
struct SplitTranscriptSegmentRequest {
  std::string id;
  std::int64_t split_ms = 0;
  std::uint64_t split_index = 0;
  std::int64_t expected_revision = 0;
  bool operator==(const SplitTranscriptSegmentRequest&) const = default;
};
struct MergeTranscriptSegmentRequest {
  std::string id;
  // The next live segment the caller shows; absent, whichever is next is joined.
  std::optional<std::string> next_id = std::nullopt;
  bool operator==(const MergeTranscriptSegmentRequest&) const = default;
};
// expected_notes keeps two cases apart that a plain string would merge: an absent member gives no
// value, while "" gives an empty string that is compared.
struct SaveSttNotesRequest {
  std::string session_id;
  std::string notes;
  // The notes the caller last read ("" for none); absent, the save is not compared.
  std::optional<std::string> expected_notes = std::nullopt;
  bool operator==(const SaveSttNotesRequest&) const = default;
};
struct AddSttBookmarkRequest {
  std::string session_id;
  std::int64_t position_ms = 0;
  std::string label;
  bool operator==(const AddSttBookmarkRequest&) const = default;
};
struct ExportTranscriptRequest {
  std::string session_id;
  TranscriptExportFormat format = TranscriptExportFormat::kTxt;
  std::string suggested_name;
  bool operator==(const ExportTranscriptRequest&) const = default;
};
// Has the same members as ResolveAudioExportRequest but stays a separate type, so each has its own
// Decoder and its own name in the error texts.
struct ResolveTranscriptExportRequest {
  std::string conflict_token;
  ExportConflictChoice choice = ExportConflictChoice::kCancel;
  bool operator==(const ResolveTranscriptExportRequest&) const = default;
};

// Fields in declaration order, which fixes the array form.
struct ProviderCredentialRequest {
  std::string provider;
  std::string credential;
  // This and the five fields after it may be missing or null in an object. In the array form a
  // null has to hold the place of an unused one, or the later values would move into the wrong
  // members.
  std::optional<std::string> secret;
  std::optional<std::string> session_token;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  // The member must be present, but its value isn't judged here: false reads just as true does.
  bool acknowledged = false;
  bool operator==(const ProviderCredentialRequest&) const = default;
};

// "invalid args `ARGUMENT` for command `COMMAND`: REASON", the shell's answer
// when an argument cannot be read.
std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view reason);

// The value of one named argument, or the invalid-arguments text. arguments
// is the call's argument object; nullptr stands for a call whose payload was
// raw bytes. A missing member, null where a value is needed and every read
// failure of the reading rules are refused.
template <typename T>
std::expected<T, std::string> read_argument(std::string_view command, const json::Value* arguments,
                                            std::string_view argument) {
  // Has to come first, because the lookup below dereferences arguments.
  if (arguments == nullptr) {
    return std::unexpected(
        invalid_args_text(command, argument,
                          "command " + std::string(command) + " expected a value for key " +
                              std::string(argument) + " but the IPC call used a bytes payload"));
  }
  // Points into the caller's arguments and copies nothing. It stays null both when the key is
  // missing and when arguments isn't an object, so the two cases share one error text. Keys are
  // case sensitive: "Request" does not answer for "request".
  const json::Value* member = nullptr;
  if (arguments->is_object()) {
    auto it = arguments->find(argument);
    if (it != arguments->end()) member = &*it;
  }
  if (member == nullptr) {
    return std::unexpected(invalid_args_text(
        command, argument,
        "command " + std::string(command) + " missing required key " + std::string(argument)));
  }
  // A member that is present but null gets this far, so for a record the reason is "invalid type:
  // null, expected struct IdRequest" and not the missing key text.
  auto read = json::read_value<T>(*member);
  if (!read) return std::unexpected(invalid_args_text(command, argument, read.error()));
  // The value is moved out of the reader's result, so large texts such as a document aren't copied
  // on the way to the caller.
  return std::move(*read);
}

// The `request` argument, which most commands take.
template <typename T>
std::expected<T, std::string> read_request(std::string_view command, const json::Value* arguments) {
  return read_argument<T>(command, arguments, "request");
}

// Reads the command's IdRequest from its `request` argument; shape only, the
// id itself is not checked.
std::expected<IdRequest, std::string> read_id_request(std::string_view command,
                                                      const json::Value* arguments);

namespace json {
// Each specialization must be visible wherever a record is read, so it is declared in the header
// while its read is defined once in request_records.cpp. A new record needs a line in both places;
// one that is declared and used but not defined there fails at link time.
#define QUORLEN_DECLARE_DECODER(Record)                                             \
  template <>                                                                       \
  struct Decoder<Record> {                                                          \
    static ReadResult<Record> read(const Value& value, const ReadContext& context); \
  };
// UpdatePronunciationRequest is declared like the others even though its read is written by hand,
// so callers see no difference between them.
QUORLEN_DECLARE_DECODER(IdRequest)
QUORLEN_DECLARE_DECODER(TtsEngineRequest)
QUORLEN_DECLARE_DECODER(SttCapabilityRequest)
QUORLEN_DECLARE_DECODER(SttModelRequest)
QUORLEN_DECLARE_DECODER(ProjectSttRequest)
QUORLEN_DECLARE_DECODER(SttSessionRequest)
QUORLEN_DECLARE_DECODER(ProviderRequest)
QUORLEN_DECLARE_DECODER(StageRestoreRequest)
QUORLEN_DECLARE_DECODER(CreateProjectRequest)
QUORLEN_DECLARE_DECODER(RenameProjectRequest)
QUORLEN_DECLARE_DECODER(UpdateProjectStatusRequest)
QUORLEN_DECLARE_DECODER(SaveDocumentRequest)
QUORLEN_DECLARE_DECODER(SaveTtsProjectSettingsRequest)
QUORLEN_DECLARE_DECODER(MoveJobRequest)
QUORLEN_DECLARE_DECODER(HistoryPageRequest)
QUORLEN_DECLARE_DECODER(AddPronunciationRequest)
QUORLEN_DECLARE_DECODER(UpdatePronunciationRequest)
QUORLEN_DECLARE_DECODER(BeginAudioExportRequest)
QUORLEN_DECLARE_DECODER(ResolveAudioExportRequest)
QUORLEN_DECLARE_DECODER(TranscriptPageRequest)
QUORLEN_DECLARE_DECODER(StartSttSessionRequest)
QUORLEN_DECLARE_DECODER(SwitchSttSourceRequest)
QUORLEN_DECLARE_DECODER(UpdateTranscriptSegmentRequest)
QUORLEN_DECLARE_DECODER(SplitTranscriptSegmentRequest)
QUORLEN_DECLARE_DECODER(MergeTranscriptSegmentRequest)
QUORLEN_DECLARE_DECODER(SaveSttNotesRequest)
QUORLEN_DECLARE_DECODER(AddSttBookmarkRequest)
QUORLEN_DECLARE_DECODER(ExportTranscriptRequest)
QUORLEN_DECLARE_DECODER(ResolveTranscriptExportRequest)
QUORLEN_DECLARE_DECODER(ProviderCredentialRequest)
#undef QUORLEN_DECLARE_DECODER
}  // namespace json

}  // namespace quorlen
