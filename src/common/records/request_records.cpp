/*
 * Defines how each command argument record is read from JSON, and builds the text sent back when
 * one can't be read. A table of macro lines turns each record into a Decoder whose read hands a
 * fixed list of fields to read_record. That list ties a JSON member name to a struct member and
 * says whether it may be absent. UpdatePronunciationRequest has a handwritten read, because its
 * members lie flat in the JSON but nested in the struct. The id of a plain IdRequest goes through
 * the same path by way of read_id_request.
 */
#include "common/records/request_records.h"

namespace quorlen {

// The command comes first among the parameters but second in the text. Both are string views, so
// swapped arguments still compile and only the text shows it. With command "load_project",
// argument "request" and reason "missing field `id`" the result is "invalid args `request` for
// command `load_project`: missing field `id`".
std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view reason) {
  std::string text = "invalid args `";
  text += argument;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// Gives callers one plain function for the commonest record. The key is fixed to "request" by
// read_request, and a null arguments pointer is passed on as it is, since read_argument turns it
// into the bytes payload text.
std::expected<IdRequest, std::string> read_id_request(std::string_view command,
                                                      const json::Value* arguments) {
  return read_request<IdRequest>(command, arguments);
}

namespace json {
namespace {

// Short names that keep the field table below readable. kRequired refuses a missing member, while
// kOptional and kDefault let the object form omit it. They differ in the array form, where a
// kDefault field at the end may be left off.
constexpr Need kRequired = Need::kRequired;
constexpr Need kOptional = Need::kOptional;
constexpr Need kDefault = Need::kDefault;

}  // namespace

// Defines Decoder<Record>::read from a list of fields. The list is built at compile time, and
// std::array deduces a single element type from it, so field<> has to give the same type whatever
// the type of the member it points to. #Record puts the struct's own name into the error texts, as
// in "expected struct IdRequest", so renaming a struct changes what callers see.
#define QUORLEN_RECORD(Record, ...)                                                          \
  ReadResult<Record> Decoder<Record>::read(const Value& value, const ReadContext& context) { \
    static constexpr std::array kFields{__VA_ARGS__};                                        \
    return read_record<Record>(value, context, #Record, kFields);                            \
  }

// The order of the fields in each list is the order of the array form, so moving one changes which
// value lands in which member. For HistoryPageRequest, [null,50] gives no before and a limit of
// 50, and beforeId stays absent. A new field that older array callers don't send belongs at the
// end as kDefault, which is where the kDefault fields of these lists stand. The JSON names are
// camelCase and are matched as written, apart from the C++ member names.
QUORLEN_RECORD(IdRequest, field<&IdRequest::id>("id", kRequired))
QUORLEN_RECORD(TtsEngineRequest, field<&TtsEngineRequest::engine_id>("engineId", kRequired))
QUORLEN_RECORD(SttCapabilityRequest, field<&SttCapabilityRequest::locale>("locale", kRequired))
QUORLEN_RECORD(SttModelRequest, field<&SttModelRequest::model_id>("modelId", kRequired))
QUORLEN_RECORD(ProjectSttRequest, field<&ProjectSttRequest::project_id>("projectId", kRequired))
QUORLEN_RECORD(SttSessionRequest, field<&SttSessionRequest::session_id>("sessionId", kRequired))
QUORLEN_RECORD(ProviderRequest, field<&ProviderRequest::provider>("provider", kRequired))
QUORLEN_RECORD(StageRestoreRequest, field<&StageRestoreRequest::token>("token", kRequired))

QUORLEN_RECORD(CreateProjectRequest,
               field<&CreateProjectRequest::project_type>("projectType", kRequired),
               field<&CreateProjectRequest::title>("title", kRequired),
               field<&CreateProjectRequest::locale>("locale", kRequired),
               field<&CreateProjectRequest::text>("text", kOptional))
QUORLEN_RECORD(RenameProjectRequest, field<&RenameProjectRequest::id>("id", kRequired),
               field<&RenameProjectRequest::title>("title", kRequired))
QUORLEN_RECORD(UpdateProjectStatusRequest, field<&UpdateProjectStatusRequest::id>("id", kRequired),
               field<&UpdateProjectStatusRequest::status>("status", kRequired))
QUORLEN_RECORD(SaveDocumentRequest, field<&SaveDocumentRequest::project_id>("projectId", kRequired),
               field<&SaveDocumentRequest::original_text>("originalText", kRequired),
               field<&SaveDocumentRequest::normalized_text>("normalizedText", kRequired),
               field<&SaveDocumentRequest::expected_revision>("expectedRevision", kDefault))
QUORLEN_RECORD(SaveTtsProjectSettingsRequest,
               field<&SaveTtsProjectSettingsRequest::project_id>("projectId", kRequired),
               field<&SaveTtsProjectSettingsRequest::text>("text", kRequired),
               field<&SaveTtsProjectSettingsRequest::settings>("settings", kRequired))

QUORLEN_RECORD(MoveJobRequest, field<&MoveJobRequest::id>("id", kRequired),
               field<&MoveJobRequest::direction>("direction", kRequired))
// beforeId came later than the two others, so the array form may leave it off.
QUORLEN_RECORD(HistoryPageRequest, field<&HistoryPageRequest::before>("before", kOptional),
               field<&HistoryPageRequest::limit>("limit", kRequired),
               field<&HistoryPageRequest::before_id>("beforeId", kDefault))
QUORLEN_RECORD(AddPronunciationRequest,
               field<&AddPronunciationRequest::source>("source", kRequired),
               field<&AddPronunciationRequest::replacement>("replacement", kRequired),
               field<&AddPronunciationRequest::scope>("scope", kRequired),
               field<&AddPronunciationRequest::project_id>("projectId", kOptional),
               field<&AddPronunciationRequest::locale>("locale", kOptional),
               field<&AddPronunciationRequest::engine_id>("engineId", kOptional),
               field<&AddPronunciationRequest::case_sensitive>("caseSensitive", kRequired))
QUORLEN_RECORD(BeginAudioExportRequest,
               field<&BeginAudioExportRequest::artifact_id>("artifactId", kRequired),
               field<&BeginAudioExportRequest::suggested_name>("suggestedName", kRequired),
               field<&BeginAudioExportRequest::target_format>("targetFormat", kRequired))
QUORLEN_RECORD(ResolveAudioExportRequest,
               field<&ResolveAudioExportRequest::conflict_token>("conflictToken", kRequired),
               field<&ResolveAudioExportRequest::choice>("choice", kRequired))

QUORLEN_RECORD(TranscriptPageRequest,
               field<&TranscriptPageRequest::session_id>("sessionId", kRequired),
               field<&TranscriptPageRequest::after_position>("afterPosition", kOptional),
               field<&TranscriptPageRequest::limit>("limit", kRequired))
QUORLEN_RECORD(StartSttSessionRequest,
               field<&StartSttSessionRequest::project_id>("projectId", kRequired),
               field<&StartSttSessionRequest::locale>("locale", kRequired),
               field<&StartSttSessionRequest::input_device_id>("inputDeviceId", kRequired),
               field<&StartSttSessionRequest::raw_recording_enabled>("rawRecordingEnabled",
                                                                     kRequired),
               field<&StartSttSessionRequest::speaker_count>("speakerCount", kRequired))
QUORLEN_RECORD(SwitchSttSourceRequest,
               field<&SwitchSttSourceRequest::session_id>("sessionId", kRequired),
               field<&SwitchSttSourceRequest::input_device_id>("inputDeviceId", kRequired))
QUORLEN_RECORD(UpdateTranscriptSegmentRequest,
               field<&UpdateTranscriptSegmentRequest::id>("id", kRequired),
               field<&UpdateTranscriptSegmentRequest::edited_text>("editedText", kRequired),
               field<&UpdateTranscriptSegmentRequest::speaker_label>("speakerLabel", kOptional),
               field<&UpdateTranscriptSegmentRequest::uncertain>("uncertain", kRequired),
               field<&UpdateTranscriptSegmentRequest::expected_revision>("expectedRevision",
                                                                         kRequired))
QUORLEN_RECORD(SplitTranscriptSegmentRequest,
               field<&SplitTranscriptSegmentRequest::id>("id", kRequired),
               field<&SplitTranscriptSegmentRequest::split_ms>("splitMs", kRequired),
               field<&SplitTranscriptSegmentRequest::split_index>("splitIndex", kRequired),
               field<&SplitTranscriptSegmentRequest::expected_revision>("expectedRevision",
                                                                        kRequired))
QUORLEN_RECORD(MergeTranscriptSegmentRequest,
               field<&MergeTranscriptSegmentRequest::id>("id", kRequired),
               field<&MergeTranscriptSegmentRequest::next_id>("nextId", kDefault))
QUORLEN_RECORD(SaveSttNotesRequest, field<&SaveSttNotesRequest::session_id>("sessionId", kRequired),
               field<&SaveSttNotesRequest::notes>("notes", kRequired),
               field<&SaveSttNotesRequest::expected_notes>("expectedNotes", kDefault))
QUORLEN_RECORD(AddSttBookmarkRequest,
               field<&AddSttBookmarkRequest::session_id>("sessionId", kRequired),
               field<&AddSttBookmarkRequest::position_ms>("positionMs", kRequired),
               field<&AddSttBookmarkRequest::label>("label", kRequired))
QUORLEN_RECORD(ExportTranscriptRequest,
               field<&ExportTranscriptRequest::session_id>("sessionId", kRequired),
               field<&ExportTranscriptRequest::format>("format", kRequired),
               field<&ExportTranscriptRequest::suggested_name>("suggestedName", kRequired))
QUORLEN_RECORD(ResolveTranscriptExportRequest,
               field<&ResolveTranscriptExportRequest::conflict_token>("conflictToken", kRequired),
               field<&ResolveTranscriptExportRequest::choice>("choice", kRequired))
QUORLEN_RECORD(ProviderCredentialRequest,
               field<&ProviderCredentialRequest::provider>("provider", kRequired),
               field<&ProviderCredentialRequest::credential>("credential", kRequired),
               field<&ProviderCredentialRequest::secret>("secret", kOptional),
               field<&ProviderCredentialRequest::session_token>("sessionToken", kOptional),
               field<&ProviderCredentialRequest::region>("region", kOptional),
               field<&ProviderCredentialRequest::endpoint>("endpoint", kOptional),
               field<&ProviderCredentialRequest::routing_project>("routingProject", kOptional),
               field<&ProviderCredentialRequest::routing_organization>("routingOrganization",
                                                                       kOptional),
               field<&ProviderCredentialRequest::acknowledged>("acknowledged", kRequired))

#undef QUORLEN_RECORD

// Two steps and the object form only: `id` first, then every other member as
// an AddPronunciationRequest.
ReadResult<UpdatePronunciationRequest> Decoder<UpdatePronunciationRequest>::read(
    const Value& value, const ReadContext& context) {
  // Only id is listed, so this first step ignores the other members, and source or scope can't
  // fail here. It also means that a missing id is reported before a fault in the remaining
  // members.
  static constexpr std::array kIdField{field<&UpdatePronunciationRequest::id>("id", kRequired)};
  // kObjectOnly refuses an array such as ["e1","a","b",…] with "invalid type: sequence". The
  // second step could not take over from an array, because it finds id by its name and not by its
  // position.
  auto with_id = read_record<UpdatePronunciationRequest>(
      value, context, "UpdatePronunciationRequest", kIdField, Forms::kObjectOnly);
  // The error already carries the finished reason, so it is passed on without any wrapping.
  // read_argument later puts the command and the argument in front of it.
  if (!with_id) return std::unexpected(std::move(with_id.error()));
  // value is const and belongs to the caller, so id is removed from a copy. The step above let
  // only an object through, which is what erasing by key needs.
  Value rest = value;
  rest.erase("id");
  // Reuses the field list of AddPronunciationRequest, so a member added there is accepted by the
  // update command too. A nested form such as {"id":"e1","entry":{…}} fails here with "missing
  // field `source`", since entry is just an unknown member to this decoder.
  auto entry = Decoder<AddPronunciationRequest>::read(rest, context);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The first step filled in id alone. The entry joins it only after both steps succeed, so a
  // caller gets either a complete record or an error.
  with_id->entry = std::move(*entry);
  return with_id;
}

}  // namespace json
}  // namespace quorlen
