/*
 * Turns a stored artifact into a file of the requested format. The source is looked up, its format
 * detected and its content validated before a destination is chosen. The audio is then made under
 * a temporary name in the destination's folder by copying, converting or encoding, and that result
 * is validated too. Only then is it moved to its final name, and the database row comes last. A
 * failure at one step returns before the next begins, so the order decides what can be left on
 * disk.
 */
#include "ipc/audio_export.h"

#include <unistd.h>

#include <cerrno>

#include "common/enum_text.h"
#include "common/export_temporaries.h"
#include "common/storage_space.h"
#include "common/uuid.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/audio_format.h"
#include "infrastructure/audio/ogg_writer.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/audio/webm_writer.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/artifact_store.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/provider/unicode_text.h"
#include "ipc/text_rules.h"
#include "platform/process.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;

// Counts decoded code points, not bytes, and leaves out the dot and extension added after the cut.
constexpr std::size_t kMaxProposedChars = 196;
constexpr std::string_view kFallbackName = "Quorlen";
constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";

// Changes only a to z; other bytes, those of multi-byte UTF-8 characters included, pass through.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// For a converter that ran and failed without a full disk. It shares its message key with the
// unsupported-format error below but has its own code.
AppError conversion_unavailable() {
  return make_error("audio_conversion_unavailable", "error.audioConversionFormat", false);
}

// Both name the same existing file.
bool same_existing_file(const fs::path& a, const fs::path& b) {
  // canonical follows symbolic links and needs an existing path. A link to the source therefore
  // counts as the source, while a destination that does not exist yet gives an error and so "not
  // the same".
  std::error_code ec_a, ec_b;
  const fs::path canonical_a = fs::canonical(a, ec_a);
  const fs::path canonical_b = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && canonical_a == canonical_b;
}

// The file of the target format at temporary, made from source.
Result<void> produce_export_file(const application::AppState& state, const fs::path& source,
                                 AudioFormat source_format, const fs::path& temporary,
                                 AudioFormat format) {
  // Equal formats are copied without encoding again, which is also how an MP3 artifact can be
  // exported as MP3.
  if (source_format == format) return copy_audio_file(source, temporary);
  // Conversions start from WAV alone: Ogg to WebM, for example, is refused here.
  if (source_format != AudioFormat::kWav) {
    return fail(
        make_error("audio_conversion_source_unsupported", "error.audioConversionSource", false));
  }
  switch (format) {
    case AudioFormat::kMp4:
      return convert_wav_to_aac(state.afconvert_tool, source, temporary);
    case AudioFormat::kOgg:
      return audio::encode_ogg_opus(source, temporary);
    case AudioFormat::kWebm:
      return audio::encode_webm_opus(source, temporary);
    case AudioFormat::kMp3:
    // WAV to WAV has already left through the copy above, so of these two only MP3 arrives here.
    case AudioFormat::kWav:
      break;
  }
  // There is no MP3 encoder.
  return fail(
      make_error("audio_conversion_format_unsupported", "error.audioConversionFormat", false));
}

}  // namespace

std::string sanitize_audio_export_name(std::string_view suggested, AudioFormat format) {
  const std::string extension(enum_text(format));
  std::string_view name = trim_white_space(suggested);
  // At most one suffix goes, and mixed case is kept: with extension "wav", "Talk.WAV" ends as
  // "Talk.wav" but "Talk.Wav" as "Talk.Wav.wav".
  for (const std::string& suffix : {"." + extension, "." + upper_ascii(extension)}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  std::vector<char32_t> chars = provider::decode_utf8(name);
  // Cutting after decoding cannot split a UTF-8 sequence. It comes before the trimming below, so a
  // space or full stop that the cut leaves at the end is removed as well.
  if (chars.size() > kMaxProposedChars) chars.resize(kMaxProposedChars);
  for (char32_t& c : chars) {
    if (provider::is_control(c) || kForbidden.find(c) != std::u32string_view::npos) c = U'-';
  }
  // The kept range is [begin, end). For an empty name or one of only spaces and full stops the two
  // meet, which selects the fallback.
  size_t begin = 0;
  size_t end = chars.size();
  auto trimmed = [](char32_t c) { return c == U' ' || c == U'.'; };
  while (begin < end && trimmed(chars[begin])) ++begin;
  while (end > begin && trimmed(chars[end - 1])) --end;
  std::string out =
      begin == end ? std::string(kFallbackName) : provider::encode_utf8(chars, begin, end);
  return out + "." + extension;
}

Result<void> copy_audio_file(const fs::path& source, const fs::path& destination) {
  auto in = audio::open_for_reading(source);
  if (!in) return fail(filesystem_error());
  auto out = audio::create_new_file(destination);
  // Returning here skips the unlink below, so a file that already stood at destination is not
  // deleted.
  if (!out) return fail(out.error());
  auto copied = audio::copy_file_data(in->get(), out->get());
  Result<void> done = copied ? Result<void>() : fail(filesystem_error(copied.error().value()));
  // Runs after a failed copy too, so that the file is closed either way. The copy's error wins; a
  // sync or close error counts only when the copy succeeded.
  if (auto synced = audio::sync_and_close(*out); done && !synced) done = synced;
  if (!done) ::unlink(destination.c_str());
  return done;
}

Result<void> convert_wav_to_aac(const fs::path& tool, const fs::path& source,
                                const fs::path& destination) {
  // An empty path means there is no converter to start.
  if (tool.empty()) return fail(filesystem_error());
  const pid_t pid = platform::spawn_process({tool.string(), "-f", "m4af", "-d", "aac", "-q", "127",
                                             "-b", "128000", source.string(), destination.string()},
                                            -1, -1, platform::ChildLifetime::kEndsWithProgram);
  if (pid < 0) return fail(filesystem_error());
  const auto status = platform::wait_process(pid);
  // A wait that yields no status is handled like a failed exit.
  if (!status || !platform::exited_successfully(*status)) {
    // The converter reports no cause; one that failed with the folder it
    // writes full (what it wrote is still there) met the full disk.
    if (has_no_room(destination.parent_path())) return fail(filesystem_error(ENOSPC));
    return fail(conversion_unavailable());
  }
  return {};
}

Result<ExportStatus> export_audio_artifact(application::AppState& state,
                                           std::string_view artifact_id, const fs::path& target,
                                           ExportWriteMode mode, AudioFormat format) {
  auto artifact = database::get_audio_artifact(state.database_handle, artifact_id);
  if (!artifact) return fail(artifact.error());
  // The export row written at the end needs a project id, so an artifact without one is refused
  // before any file is made.
  if (!artifact->project_id) return fail(validation_error("artifact"));
  auto source = database::resolve_relative_path(state.data_root, artifact->relative_path);
  if (!source) return fail(source.error());
  auto source_format = audio::detect_audio_format(artifact->relative_path);
  if (!source_format) return fail(source_format.error());
  if (auto valid = audio::validate_audio_file(*source, *source_format); !valid) {
    return fail(valid.error());
  }

  const std::string extension(enum_text(format));
  if (auto valid = check_export_target(target, extension); !valid) return fail(valid.error());
  // Numbered names keep the extension as the user typed it.
  const std::string typed_extension =
      file_name_extension(target.filename().native()).value_or(extension);
  auto destination = choose_export_destination(target, mode, typed_extension);
  if (!destination) return fail(destination.error());
  // An export never writes over its own artifact.
  if (same_existing_file(*source, destination->path)) return fail(validation_error("export_path"));

  // The fresh id keeps temporary names apart, which matters because the copy needs a destination
  // that does not exist.
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  const fs::path temporary =
      destination->path.parent_path() / (".quorlen-" + *uuid + ".tmp." + extension);
  // Recorded until the export ends, so that a start after a crash removes it.
  auto recorded = ExportTemporary::record(state.data_root, temporary);
  // Stopping here, before the temporary is created, means none can be left behind unrecorded.
  if (!recorded) return fail(recorded.error());
  Result<void> made = produce_export_file(state, *source, *source_format, temporary, format);
  // A producer's success is not enough: its output must pass the test of the target format before
  // it may take the final name.
  if (made) made = audio::validate_audio_file(temporary, format);
  if (!made) {
    ::unlink(temporary.c_str());
    return fail(at_storage_place(std::move(made.error()), StoragePlace::kChosenFolder));
  }
  // The path returned here, not the one planned earlier, goes into the row and the status;
  // destination is moved from and must not be read afterwards.
  auto final_path =
      move_export_into_place(*recorded, target, std::move(*destination), mode, typed_extension);
  if (!final_path) return fail(final_path.error());

  // The file is in place: its row waits out another program's lock, and
  // the file stays when the row cannot be written.
  const std::string final_text = backup::path_text_lossy(*final_path);
  const std::string real_text = backup::path_text_lossy(real_export_path(*final_path));
  // A store still busy when the wait ends does not fail the export: the completed status is
  // returned without a row. Other database errors are returned, although the file is already in
  // place.
  if (auto recorded = database::write_when_free(
          [&] {
            return database::insert_export_record(state.database_handle, *artifact->project_id,
                                                  artifact->job_id, final_text, real_text,
                                                  extension);
          },
          [&state] { return application::program_runs(state); });
      !recorded && !database::is_store_busy(recorded.error())) {
    return fail(recorded.error());
  }
  return completed_export_status(*final_path);
}

}  // namespace quorlen::ipc
