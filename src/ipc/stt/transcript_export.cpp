/*
 * Turns a session's undeleted segments into one file and puts it where the user chose.
 * begin_transcript_export loads and checks the segments and renders the complete content in memory
 * before it asks for a target. A free path goes straight to write_transcript_export; a taken one
 * parks the content and ids in state.pending_transcript_exports, and resolve_transcript_export
 * later hands that entry to the same writer. The writer goes through a recorded temporary file,
 * then adds a row to exports, then emits an event. The helpers in the unnamed namespace build the
 * cues and keep their text from being read as cue structure.
 */
#include "ipc/stt/transcript_export.h"

#include <algorithm>
#include <vector>

#include "common/export_files.h"
#include "common/export_temporaries.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/settings_store.h"
#include "infrastructure/database/stt_session_store.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using database::TranscriptSegment;

// The six placeholders are bound by position in write_transcript_export: id, project, extension as
// the format, path text, real path text and time. A change to the columns needs the same change in
// that execute call.
constexpr std::string_view kInsertExportSql =
    "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, real_path, "
    "created_at)\n"
    "VALUES (?1, ?2, NULL, ?3, '{}', ?4, ?5, ?6)";

// Counted in characters (UTF-8 sequences), not bytes, by sanitize_export_file_name.
constexpr std::size_t kMaxNameStem = 120;
// A zero-width character: the line looks the same to a person, but a pattern that expects an
// unbroken arrow or a bare number no longer matches it.
constexpr std::string_view kWordJoiner = "\u2060";

// Pads on the left and never cuts: 7 gives "07" and 100 stays "100", which is how hours past 99
// come through.
std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

// Compares by range because std::isdigit is undefined for the negative char values that UTF-8
// bytes can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the time-stamp field delimiter ending at text[end - 1] (ASCII ":", ",", "." or
// a full-width comma, full stop, ideographic full stop or colon), 0 when there is none.
std::size_t delimiter_before(std::string_view text, std::size_t end) {
  if (end > 0 && std::string_view(":,.").find(text[end - 1]) != std::string_view::npos) return 1;
  // Each of these is three bytes long; starts_with_time_stamp relies on no delimiter being longer
  // than that.
  for (std::string_view wide : {"\xEF\xBC\x8C", "\xEF\xBC\x8E", "\xE3\x80\x82", "\xEF\xBC\x9A"}) {
    if (end >= wide.size() && text.substr(end - wide.size(), wide.size()) == wide) {
      return wide.size();
    }
  }
  return 0;
}

// True when text[0, end) ends in a time stamp: digits, and at least one delimiter with
// digits on both sides ("5:07", "00:00:05,000").
bool time_stamp_before(std::string_view text, std::size_t end) {
  // Walks backwards, one digit run and one delimiter at a time. For "5:07" it drops "07", finds
  // ":" with a digit before it, sets delimited, drops "5" and stops at the start of the text:
  // true. For "and 3" no delimiter stands before the "3", so delimited stays false.
  bool delimited = false;
  while (end > 0 && is_digit(text[end - 1])) {
    while (end > 0 && is_digit(text[end - 1])) --end;
    const std::size_t delimiter = delimiter_before(text, end);
    // When end == delimiter the delimiter opens the text; this has to be tested first, or the
    // index end - delimiter - 1 would wrap below zero.
    if (delimiter == 0 || end == delimiter || !is_digit(text[end - delimiter - 1])) break;
    end -= delimiter;
    delimited = true;
  }
  return delimited;
}

// True when the line starts, after spaces and tabs, with a time stamp.
bool starts_with_time_stamp(std::string_view line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos || !is_digit(line[at])) return false;
  while (at < line.size() && is_digit(line[at])) ++at;
  // Tries gaps of one to three bytes after the digit run. The delimiter must fill the whole gap,
  // so "1:2" matches at end 2 and the "2" found there decides.
  for (std::size_t end = at + 1; end <= std::min(line.size(), at + 3); ++end) {
    if (delimiter_before(line, end) == end - at) return end < line.size() && is_digit(line[end]);
  }
  return false;
}

// True when the line, spaces and tabs aside, is a number ("7", "-3", "2.5") that a
// reader could take for a cue number.
bool is_number_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  // The line is known to hold something other than spaces and tabs, so at least one character is
  // left and front() is valid.
  line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
  if (line.front() == '-' || line.front() == '+') line.remove_prefix(1);
  const std::size_t digits = line.find_first_not_of("0123456789");
  // A line such as ".5" has no digit before its point and does not count. "2.5" stops at index 1,
  // and only digits may follow the point.
  if (digits == 0) return false;
  if (digits == std::string_view::npos) return true;
  return line[digits] == '.' &&
         line.find_first_not_of("0123456789", digits + 1) == std::string_view::npos;
}

// A SubRip text line that no reader takes for a cue's timing or number. A WORD JOINER
// goes before the ">" of every arrow ("-", then spaces, tabs or "-", then ">") that has
// a time stamp before it and a digit (spaces and a sign aside) after it, and after a
// number line whose next line starts with a time stamp. Other lines stay as they are.
std::string subrip_line(std::string_view line, std::string_view next) {
  std::string out;
  std::size_t copied = 0;
  // Each ">" is judged by itself, and out takes the line in pieces, with copied as the first byte
  // not yet taken. In "5:07->5:09" the ">" is at 5 and start falls back to 4, so "5:07-" is
  // copied, the joiner follows, and the ">" opens the next piece.
  for (std::size_t at = line.find('>'); at != std::string_view::npos; at = line.find('>', at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::string_view(" \t-").find(line[start - 1]) != std::string_view::npos) {
      --start;
    }
    // Without a dash between start and the ">" there is no arrow, as in "3 > 2". When no dash is
    // left in the line, find gives npos, which is also past at.
    const std::size_t dash = line.find('-', start);
    if (dash >= at) continue;
    std::size_t after = at + 1;
    while (after < line.size() &&
           std::string_view(" \t+-").find(line[after]) != std::string_view::npos) {
      ++after;
    }
    if (after == line.size() || !is_digit(line[after]) || !time_stamp_before(line, start)) continue;
    out.append(line, copied, at - copied);
    out += kWordJoiner;
    copied = at;
  }
  out.append(line, copied);
  if (is_number_line(line) && starts_with_time_stamp(next)) out += kWordJoiner;
  return out;
}

// WebVTT cue text with "&", "<" and ">" as character references.
std::string webvtt_escaped(std::string_view text) {
  // An "&amp;" already in the text becomes "&amp;amp;", so a reader shows the text as it was
  // stored. Bytes of longer UTF-8 characters never equal these ASCII characters and pass through
  // unchanged.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A cue's text without the lines that would end the cue early (empty or only white
// space), its line ends as LF, each line made safe for the format.
std::string cue_text(std::string_view text, bool webvtt) {
  // The lines are gathered before any is written because subrip_line needs the next line that
  // stays. In "7", a blank line, "00:00:07,000", the blank is dropped and the time stamp then
  // follows the number directly.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!trim_white_space(line).empty()) lines.push_back(line);
    if (end == text.size()) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += webvtt ? webvtt_escaped(lines[i])
                  : subrip_line(lines[i], i + 1 < lines.size() ? lines[i + 1] : "");
  }
  return out;
}

// Gives one segment's block without a line end after it, since render_transcript puts the blank
// line between blocks. Only SubRip uses cue_number and only Markdown uses unnamed. JSON is
// finished in render_transcript before this is called.
std::string render_segment(TranscriptExportFormat format, const TranscriptSegment& segment,
                           std::size_t cue_number, std::string_view unnamed) {
  // text below is a view into this string, so it has to live until the return copies from it.
  const std::string valid = to_valid_utf8(segment.edited_text);
  const std::string_view text = trim_white_space(valid);
  switch (format) {
    case TranscriptExportFormat::kMd:
      return "**" +
             (segment.speaker_label ? to_valid_utf8(*segment.speaker_label)
                                    : std::string(unnamed)) +
             " \xC2\xB7 " + format_cue_time(segment.start_ms, '.') + "**\n\n" + std::string(text);
    case TranscriptExportFormat::kSrt:
      // The end is written as stored, even when it equals the start; only WebVTT moves it.
      return std::to_string(cue_number) + "\n" + format_cue_time(segment.start_ms, ',') + " --> " +
             format_cue_time(segment.end_ms, ',') + "\n" + cue_text(text, false);
    case TranscriptExportFormat::kVtt: {
      // A reader refuses a cue that ends where it starts.
      const std::int64_t end_ms = std::max(segment.end_ms, segment.start_ms + 1);
      return format_cue_time(segment.start_ms, '.') + " --> " + format_cue_time(end_ms, '.') +
             "\n" + cue_text(text, true);
    }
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

// 3,723,004 ms gives 1 hour, 123 / 60 = 2 minutes, 3 seconds and a 4 padded to "004":
// "01:02:03,004" with a comma.
std::string format_cue_time(std::int64_t ms, char separator) {
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t minutes = (ms / 1000 % 3600) / 60;
  const std::int64_t seconds = ms / 1000 % 60;
  std::string millis = std::to_string(ms % 1000);
  // ms must not be negative: "-123" has four characters, and 3 - size() would wrap to a huge
  // count. check_transcript_timeline refuses such times before begin_transcript_export renders.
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
    // Each pass takes one UTF-8 character: the inner loop adds its continuation bytes (10xxxxxx),
    // so the cut at kMaxNameStem does not split a character. The stem "a:b" becomes "a_b".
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
  // Covers a suggestion without a stem as well as one that trims to nothing.
  if (result.empty()) result = "transcript";
  result += '.';
  result += extension;
  return result;
}

Result<void> check_transcript_timeline(std::span<const TranscriptSegment> kept) {
  // Overlaps are allowed, as only the starts of neighbours are compared: 30000 to 34000 followed
  // by 31000 to 32000 passes. An empty list passes too.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const TranscriptSegment& s = kept[i];
    const bool ok = s.start_ms >= 0 && s.end_ms >= s.start_ms &&
                    (i == 0 || s.start_ms >= kept[i - 1].start_ms) &&
                    !trim_white_space(s.edited_text).empty();
    if (!ok) return fail(validation_error("transcript_timeline"));
  }
  return {};
}

std::string_view unnamed_speaker_label(std::string_view locale) {
  if (locale == "ms-MY") return "Penutur";
  if (locale == "zh-CN") return "\xE8\xAF\xB4\xE8\xAF\x9D\xE4\xBA\xBA";  // 说话人
  return "Speaker";
}

std::string render_transcript(TranscriptExportFormat format,
                              std::span<const TranscriptSegment> kept, std::string_view locale) {
  // JSON is built from the segment records themselves, so it skips the trimming and cue rules of
  // render_segment. Bad bytes are replaced once, in the finished text.
  if (format == TranscriptExportFormat::kJson) {
    json::Writer out;
    database::serialize_segment_list(out, kept);
    return to_valid_utf8(json::pretty(out.str()));
  }
  // With no segments this is the whole file: the WebVTT header, or nothing at all.
  std::string content = format == TranscriptExportFormat::kVtt ? "WEBVTT\n\n" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The blank line is what ends a cue in both subtitle formats, which is why cue_text removes
    // blank lines inside one.
    if (i > 0) content += "\n\n";
    content += render_segment(format, kept[i], i + 1, unnamed_speaker_label(locale));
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
    // Deleted segments go before the check and the rendering: the check compares neighbours, and
    // SubRip numbers cues by their place in kept, so the numbers run from 1 without gaps.
    if (!segment.deleted) kept.push_back(std::move(segment));
  }
  auto timeline = check_transcript_timeline(kept);
  if (!timeline) return fail(timeline.error());
  // The language the page is in; a settings record that cannot be read leaves English.
  auto settings = database::load_app_settings(state.database_handle);
  const std::string locale = settings ? settings->locale : "en";
  const std::string_view extension = transcript_export_extension(request.format);
  // This string is what gets written, so edits made while the dialog is open or the export is
  // parked do not reach the file.
  std::string content = render_transcript(request.format, kept, locale);

  dialog::SaveFileOptions options;
  std::string filter_name(extension);
  // Holds only for the letters a to z; a digit in a format name would turn into a control
  // character.
  for (char& c : filter_name) c = static_cast<char>(c - 'a' + 'A');
  options.filters.push_back({filter_name, {std::string(extension)}});
  options.file_name = sanitize_export_file_name(request.suggested_name, extension);
  // The result has two layers: an error means that the dialog failed, an empty value that the user
  // closed it, which is a normal outcome with its own status.
  auto chosen = app->dialog().save_file(options);
  if (!chosen) {
    return fail(dialog::dialog_failure(chosen.error(),
                                       make_error("export_dialog_failed", "error.generic", true)));
  }
  if (!*chosen) return new_export_status("cancelled", std::nullopt, std::nullopt);
  const fs::path& target = **chosen;
  // Only an absolute path names one local file whatever the working folder.
  if (target.native().empty() || target.native().front() != '/') {
    return fail(validation_error("export_path"));
  }

  // The entry owns all that the write needs, so resolving reads neither the session nor its
  // segments again. content may be moved away because this branch always returns.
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
  // The entry has already been taken, so cancelling uses up the token too and drops the parked
  // content.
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
  // Checked at write time, so a parked export is tested against the folder as it is when the user
  // answers.
  if (auto valid = check_export_target(target, extension); !valid) return fail(valid.error());
  // keep_both would win over replace, but the callers here derive both flags from one choice and
  // never set the two together.
  const ExportWriteMode mode = keep_both ? ExportWriteMode::kKeepBoth
                               : replace ? ExportWriteMode::kReplace
                                         : ExportWriteMode::kCreate;
  auto destination = choose_export_destination(target, mode, extension);
  if (!destination) return fail(destination.error());

  auto uuid = new_uuid_v4();
  if (!uuid) return fail(filesystem_error());
  // Beside the target, so the move into place need not cross file systems. The fresh UUID keeps
  // two exports into one folder apart.
  const fs::path temporary = target.parent_path() / (".quorlen-" + *uuid + ".tmp");
  // Recorded until the export ends, so that a start after a crash removes it.
  auto recorded = ExportTemporary::record(state.data_root, temporary);
  if (!recorded) return fail(recorded.error());
  // Written only once the record exists; the other way round, a crash in between would leave a
  // file that no record names.
  auto written = write_new_file(temporary, content);
  if (!written)
    return fail(at_storage_place(std::move(written.error()), StoragePlace::kChosenFolder));
  // The row, the status and the event use final_path rather than target, as keeping both files
  // gives the export another name.
  auto final_path = move_export_into_place(*recorded, target, *destination, mode, extension);
  if (!final_path) return fail(final_path.error());

  if (!enum_from_text<TranscriptExportFormat>(extension)) {
    return fail(validation_error("export_format"));
  }
  auto id = new_uuid_v4();
  if (!id) return fail(id.error());
  // The file is in place: its row waits out another program's lock.
  const std::string final_text = backup::path_text_lossy(*final_path);
  const std::string real_text = backup::path_text_lossy(real_export_path(*final_path));
  // Read before the wait for the database, so created_at does not include that wait.
  const std::int64_t now = state.clock();
  // A store that is still busy in the end is let pass: the file already exists, so the export is
  // reported as completed without its row. Any other error is returned. The name recorded here is
  // the row's result and hides the ExportTemporary above.
  if (auto recorded = database::write_when_free(
          [&]() -> Result<void> {
            // The guard lives inside the callback, so the lock is given up whenever the callback
            // returns and is not held between tries.
            auto guard = database::lock_database(state.database_handle);
            if (!guard) return fail(guard.error());
            auto inserted = (*guard)->execute(kInsertExportSql, *id, project_id, extension,
                                              final_text, real_text, now);
            if (!inserted) return fail(inserted.error());
            return {};
          },
          [&state] { return application::program_runs(state); });
      !recorded && !database::is_store_busy(recorded.error())) {
    return fail(recorded.error());
  }
  ExportStatus status = completed_export_status(*final_path);
  // Emitted last, after every step that can return an error.
  app.emit("stt-exported", exported_event(session_id, status));
  return status;
}

}  // namespace quorlen::ipc
