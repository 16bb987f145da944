#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/export_status.h"
#include "common/records/request_records.h"
#include "infrastructure/database/segment_store.h"

// A session's current text written to a file the user picks, in five
// formats. The content is rendered before the save dialog opens; an existing
// file is never written over without the user's choice: the export is parked
// under a conflict token until resolve_transcript_export answers it.
namespace quorlen::ipc {

// The format's wire name, which is also its file extension.
std::string_view transcript_export_extension(TranscriptExportFormat format);

// "HH:MM:SS<separator>mmm"; hours take as many digits as they need.
std::string format_cue_time(std::int64_t ms, char separator);

// The dialog's default name: the suggested name's stem (its last component,
// trailing "/" and "." ignored, without its last extension), trimmed, cut to
// 120 characters, with < > : " / \ | ? * made "_"; "transcript" when nothing
// is left; then "." and the extension.
std::string sanitize_export_file_name(std::string_view suggested, std::string_view extension);

// Over the kept segments in order: starts not negative and never decreasing,
// each end at or after its start, no blank text. Field "transcript_timeline".
Result<void> check_transcript_timeline(std::span<const database::TranscriptSegment> kept);

// A Markdown heading's label of a segment without a speaker, in the interface
// language locale ("en", "ms-MY", "zh-CN"; any other reads as "en").
std::string_view unnamed_speaker_label(std::string_view locale);

// The whole file for the kept (not deleted) segments, valid UTF-8 (other bytes
// as U+FFFD). Every format but JSON uses the trimmed edited text; Markdown
// names a segment without a speaker in locale; SubRip and WebVTT cue texts
// lose their blank lines (either format would end the cue there) and keep LF
// line ends. WebVTT writes "&", "<" and ">" as "&amp;",
// "&lt;" and "&gt;" and ends a cue of no length 1 ms after its start; SubRip
// writes a WORD JOINER into a text line that a reader could take for a cue's
// timing (before the ">" of an arrow between time stamps) or for a cue number
// (after a number followed by a line that starts with a time stamp).
std::string render_transcript(TranscriptExportFormat format,
                              std::span<const database::TranscriptSegment> kept,
                              std::string_view locale);

// Renders the session's export in the stored interface language, asks for a
// target in a save dialog (app's dialog service; call on the blocking pool)
// and writes it, or parks it when the chosen file exists. "cancelled" when
// the dialog was closed.
Result<ExportStatus> begin_transcript_export(application::AppState& state,
                                             const std::shared_ptr<application::AppHandle>& app,
                                             const ExportTranscriptRequest& request);

// Takes the parked export of the token (once; up to 600,000 ms after parking,
// on the state's clock) and acts on the choice.
Result<ExportStatus> resolve_transcript_export(application::AppState& state,
                                               const std::shared_ptr<application::AppHandle>& app,
                                               const ResolveTranscriptExportRequest& request);

// The writer of both commands: checks the target (absolute, the format's
// extension in any ASCII case, an existing parent folder), writes content to a
// hidden temporary file beside it, moves that into place by the choice
// (neither flag: never over an existing file), records the export and emits
// "stt-exported". No temporary file stays after a failure.
Result<ExportStatus> write_transcript_export(
    application::AppState& state, application::AppHandle& app, const std::filesystem::path& target,
    std::string_view extension, std::string_view content, std::string_view project_id,
    std::string_view session_id, bool replace, bool keep_both);

}  // namespace quorlen::ipc
