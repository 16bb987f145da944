#include "ipc/stt/transcript_export.h"

#include <vector>

#include "common/export_files.h"
#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using database::TranscriptSegment;

constexpr std::string_view kInsertExportSql =
    "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, created_at)\n"
    "VALUES (?1, ?2, NULL, ?3, '{}', ?4, ?5)";

constexpr std::size_t kMaxNameStem = 120;

std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

// A cue's text without the lines that would end the cue early (empty or only
// white space), its line ends as LF.
std::string cue_text(std::string_view text, bool webvtt) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!trim_white_space(line).empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == text.size()) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  if (!webvtt) return out;
  std::string escaped;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "-->") == 0) {
      escaped += "--&gt;";
      i += 2;
    } else {
      escaped += out[i];
    }
  }
  return escaped;
}

std::string render_segment(TranscriptExportFormat format, const TranscriptSegment& segment,
                           std::size_t cue_number) {
  const std::string_view text = trim_white_space(segment.edited_text);
  switch (format) {
    case TranscriptExportFormat::kMd:
      return "**" + segment.speaker_label.value_or("Speaker") + " \xC2\xB7 " +
             format_cue_time(segment.start_ms, '.') + "**\n\n" + std::string(text);
    case TranscriptExportFormat::kSrt:
      return std::to_string(cue_number) + "\n" + format_cue_time(segment.start_ms, ',') + " --> " +
             format_cue_time(segment.end_ms, ',') + "\n" + cue_text(text, false);
    case TranscriptExportFormat::kVtt:
      return format_cue_time(segment.start_ms, '.') + " --> " +
             format_cue_time(segment.end_ms, '.') + "\n" + cue_text(text, true);
    case TranscriptExportFormat::kTxt:
    case TranscriptExportFormat::kJson:
      break;
  }
  return std::string(text);
}

std::string exported_event(std::string_view session_id, const ExportStatus& status) {
  json::Writer out;
  out.begin_object();
  out.member("sessionId", session_id);
  out.member("fileName", status.file_name);
  out.end_object();
  return out.take();
}

}  // namespace

std::string_view transcript_export_extension(TranscriptExportFormat format) {
  return enum_text(format);
}

std::string format_cue_time(std::int64_t ms, char separator) {
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t minutes = (ms / 1000 % 3600) / 60;
  const std::int64_t seconds = ms / 1000 % 60;
  std::string millis = std::to_string(ms % 1000);
  millis.insert(0, 3 - millis.size(), '0');
  return two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds) + separator +
         millis;
}

std::string sanitize_export_file_name(std::string_view suggested, std::string_view extension) {
  auto name = last_path_component(suggested);
  auto stem = name ? file_name_stem(*name) : std::nullopt;
  std::string result;
  if (stem) {
    const std::string_view trimmed = trim_white_space(*stem);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trimmed.size() && kept < kMaxNameStem;) {
      std::size_t length = 1;
      while (i + length < trimmed.size() &&
             (static_cast<unsigned char>(trimmed[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
      const std::string_view scalar = trimmed.substr(i, length);
      if (scalar.size() == 1 &&
          std::string_view("<>:\"/\\|?*").find(scalar[0]) != std::string_view::npos) {
        result += '_';
      } else {
        result += scalar;
      }
      ++kept;
      i += length;
    }
  }
  if (result.empty()) result = "transcript";
  result += '.';
  result += extension;
  return result;
}

Result<void> check_transcript_timeline(std::span<const TranscriptSegment> kept) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const TranscriptSegment& s = kept[i];
    const bool ok = s.start_ms >= 0 && s.end_ms >= s.start_ms &&
                    (i == 0 || s.start_ms >= kept[i - 1].start_ms) &&
                    !trim_white_space(s.edited_text).empty();
    if (!ok) return fail(validation_error("transcript_timeline"));
  }
  return {};
}

std::string render_transcript(TranscriptExportFormat format,
                              std::span<const TranscriptSegment> kept) {
  if (format == TranscriptExportFormat::kJson) {
    json::Writer out;
    database::serialize_segment_list(out, kept);
    return json::pretty(out.str());
  }
  std::string content = format == TranscriptExportFormat::kVtt ? "WEBVTT\n\n" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) content += "\n\n";
    content += render_segment(format, kept[i], i + 1);
  }
  return content;
}

Result<ExportStatus> begin_transcript_export(application::AppState& state,
                                             const std::shared_ptr<application::AppHandle>& app,
                                             const ExportTranscriptRequest& request) {
  auto valid = validate_identifier(request.session_id);
  if (!valid) return fail(valid.error());
  auto session = database::get_stt_session(state.database_handle, request.session_id);
  if (!session) return fail(session.error());
  auto segments = database::list_segments_for_export(state.database_handle, request.session_id);
  if (!segments) return fail(segments.error());
  std::vector<TranscriptSegment> kept;
  for (TranscriptSegment& segment : *segments) {
    if (!segment.deleted) kept.push_back(std::move(segment));
  }
  auto timeline = check_transcript_timeline(kept);
  if (!timeline) return fail(timeline.error());
  const std::string_view extension = transcript_export_extension(request.format);
  std::string content = render_transcript(request.format, kept);

  dialog::SaveFileOptions options;
  std::string filter_name(extension);
  for (char& c : filter_name) c = static_cast<char>(c - 'a' + 'A');
  options.filters.push_back({filter_name, {std::string(extension)}});
  options.file_name = sanitize_export_file_name(request.suggested_name, extension);
  auto chosen = app->dialog().save_file(options);
  if (!chosen) return fail(make_error("export_dialog_failed", "error.generic", true));
  if (!*chosen) return new_export_status("cancelled", std::nullopt, std::nullopt);
  const fs::path& target = **chosen;
  // Only an absolute path names one local file whatever the working folder.
  if (target.native().empty() || target.native().front() != '/') {
    return fail(validation_error("export_path"));
  }

  if (path_exists(target)) {
    application::PendingTranscriptExport entry;
    entry.target_path = target;
    entry.extension = std::string(extension);
    entry.content = std::move(content);
    entry.project_id = session->project_id;
    entry.session_id = session->id;
    auto token = park_export(state.pending_transcript_exports, std::move(entry), state.clock());
    if (!token) return fail(token.error());
    return new_export_status("conflict", std::move(*token), std::nullopt);
  }
  return write_transcript_export(state, *app, target, extension, content, session->project_id,
                                 session->id, false, false);
}

Result<ExportStatus> resolve_transcript_export(application::AppState& state,
                                               const std::shared_ptr<application::AppHandle>& app,
                                               const ResolveTranscriptExportRequest& request) {
  auto entry =
      take_parked_export(state.pending_transcript_exports, request.conflict_token, state.clock());
  if (!entry) return fail(entry.error());
  if (request.choice == ExportConflictChoice::kCancel) {
    return new_export_status("cancelled", std::nullopt, std::nullopt);
  }
  return write_transcript_export(state, *app, entry->target_path, entry->extension, entry->content,
                                 entry->project_id, entry->session_id,
                                 request.choice == ExportConflictChoice::kReplace,
                                 request.choice == ExportConflictChoice::kKeepBoth);
}

Result<ExportStatus> write_transcript_export(application::AppState& state,
                                             application::AppHandle& app, const fs::path& target,
                                             std::string_view extension, std::string_view content,
                                             std::string_view project_id,
                                             std::string_view session_id, bool replace,
                                             bool keep_both) {
  if (auto valid = check_export_target(target, extension); !valid) return fail(valid.error());
  const ExportWriteMode mode = keep_both ? ExportWriteMode::kKeepBoth
                               : replace ? ExportWriteMode::kReplace
                                         : ExportWriteMode::kCreate;
  auto destination = choose_export_destination(target, mode, extension);
  if (!destination) return fail(destination.error());

  auto uuid = new_uuid_v4();
  if (!uuid) return fail(filesystem_error());
  const fs::path temporary = target.parent_path() / (".quorlen-" + *uuid + ".tmp");
  // Recorded until the export ends, so that a start after a crash removes it.
  auto recorded = ExportTemporary::record(state.data_root, temporary);
  if (!recorded) return fail(recorded.error());
  auto written = write_new_file(temporary, content);
  if (!written) return fail(written.error());
  auto final_path = move_export_into_place(temporary, target, *destination, mode, extension);
  if (!final_path) return fail(final_path.error());

  if (!enum_from_text<TranscriptExportFormat>(extension)) {
    return fail(validation_error("export_format"));
  }
  {
    auto id = new_uuid_v4();
    if (!id) return fail(id.error());
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return fail(guard.error());
    auto recorded = (*guard)->execute(kInsertExportSql, *id, project_id, extension,
                                      backup::path_text_lossy(*final_path), state.clock());
    if (!recorded) return fail(recorded.error());
  }
  ExportStatus status = completed_export_status(*final_path);
  app.emit("stt-exported", exported_event(session_id, status));
  return status;
}

}  // namespace quorlen::ipc
