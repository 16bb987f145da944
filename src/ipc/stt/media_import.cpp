/*
 * Imports a WAV file the user picks: it is checked, copied into the project, hashed, transcribed
 * and stored as a session with segments, then optionally labelled by speaker. import_media_with
 * leads the way and holds a process-wide flag, so that one import runs at a time. A small record
 * naming the copy is written before the copy is made, and scope guards remove the copy and then
 * the record when a step fails. If the process dies in between, settle_import_records uses the
 * leftover record to clear away files that no stored session names.
 */
#include "ipc/stt/media_import.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "common/clock.h"
#include "common/file_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/storage_space.h"
#include "common/uuid.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/wav_walk.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/backup/unfinished_work.h"
#include "infrastructure/database/annotation_store.h"
#include "infrastructure/database/segment_store.h"
#include "infrastructure/database/stt_session_store.h"
#include "infrastructure/database/validation.h"
#include "infrastructure/whisper/stt_capability.h"
#include "infrastructure/whisper/wav_reader.h"
#include "ipc/records/response_records.h"
#include "ipc/stt/interim_diarization.h"
#include "ipc/stt/stt_sessions.h"
#include "ipc/text_rules.h"

namespace quorlen::ipc {
namespace {

namespace fs = std::filesystem;
using audio::UniqueFd;
using database::SttSession;

// ?6 is bound twice, so the edited text starts out equal to the recognized one. Revision 1 must
// match the number given to insert_segment_revision in store_import_run. The speaker label stays
// NULL until a diarization assigns one.
constexpr std::string_view kInsertSegmentSql =
    "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, "
    "edited_text, confidence, speaker_label, uncertain, revision, deleted_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, NULL, ?8, 1, NULL)";

// MAX keeps the elapsed time from ever going down, whatever end a segment brings.
constexpr std::string_view kRaiseElapsedSql =
    "UPDATE stt_sessions SET elapsed_ms = MAX(elapsed_ms, ?2), updated_at = ?3 WHERE id = ?1";

// Counted in Unicode scalars after trimming, not in bytes: 10,000 pass and 10,001 are refused.
constexpr std::size_t kMaxSegmentChars = 10'000;
// Below this a segment is marked uncertain; exactly 0.75 counts as certain.
constexpr double kCertainConfidence = 0.75;
constexpr std::string_view kWhisperPrefix = "whisper.cpp:";
// Removes the import record at path when it goes, once what it names is
// stored or gone.
class EndRecord {
 public:
  explicit EndRecord(fs::path path) : path_(std::move(path)) {}
  // Not copyable, as a second owner would remove the record while the first still relies on it.
  EndRecord(const EndRecord&) = delete;
  EndRecord& operator=(const EndRecord&) = delete;
  ~EndRecord() {
    // An empty path names no record. A failed unlink is ignored; a record left behind can still be
    // dealt with by settle_import_records.
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Held while an import runs anywhere in the process.
std::atomic<bool> import_in_progress{false};

// One answer for a source that is not a regular file, has an unusable size or is broken inside.
AppError invalid_media() {
  return make_error("media_invalid_or_corrupt", "stt.invalidMedia", false);
}
// Names the sample size found: only 16-bit integer PCM can be transcribed.
AppError unsupported_codec(std::uint16_t bits_per_sample) {
  AppError error = make_error("media_codec_unsupported", "stt.unsupportedMedia", false);
  error.safe_details =
      std::map<std::string, std::string>{{"bitsPerSample", std::to_string(bits_per_sample)}};
  return error;
}
// refused_bits matters only for kFormat, where the format check has set it. A read failure says
// nothing about the media, so it is reported as a file system error rather than as a bad file.
AppError header_walk_error(whisper::WavWalkError error, std::uint16_t refused_bits) {
  switch (error) {
    case whisper::WavWalkError::kRead:
      return filesystem_error();
    case whisper::WavWalkError::kFormat:
      return unsupported_codec(refused_bits);
    // The structural faults are listed one by one instead of under a default, so that a compiler
    // can warn when a new value is not handled.
    case whisper::WavWalkError::kNotWave:
    case whisper::WavWalkError::kChunkPastEnd:
    case whisper::WavWalkError::kNoData:
    case whisper::WavWalkError::kNoFormat:
      break;
  }
  return invalid_media();
}
AppError remediable(std::string code) {
  AppError error = make_error(std::move(code), "error.nativeUnavailable", false);
  error.remediation = "open_os_speech_settings";
  return error;
}

// Guards the upper end only, which is enough because both callers pass values that are not
// negative. Adding 10 to a number 5 below the maximum gives the maximum instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

// Removes the file it names when it goes, unless kept.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The bytes from in to out after a clone was refused: the kernel's copy,
// plain reads and writes where it cannot copy between these files. 0, or the
// errno of the step that failed.
int copy_bytes(int in, int out) {
  // Once cleared it stays cleared, so the kernel copy is not tried again for the rest of the file.
  bool kernel_copy = true;
  std::array<char, 65536> buffer;
  for (;;) {
    if (kernel_copy) {
      // With null offsets both descriptors' own positions move along, so the reads and writes
      // below can take over exactly where this stopped. One call copies at most 1 GiB; larger
      // files take several rounds until 0 marks the end.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) return 0;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // Other file systems, or none of the kernel's: the rest goes by hand.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
        return errno;
      }
      kernel_copy = false;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int error = write_fully(out, buffer.data(), static_cast<std::size_t>(n));
        error != 0) {
      return error;
    }
  }
}

void write_media_metadata(json::Writer& out, const ImportRunResult& run) {
  out.begin_object();
  serialize_channels_field(out, run.channels);
  out.member("codec", run.codec);
  out.member("container", "WAVE");
  out.key("durationMs").value_u64(run.duration_ms);
  out.key("sampleRate").value_u64(run.sample_rate);
  out.end_object();
}

// Linux file names are plain bytes, but this one ends up in a JSON answer, so a name that is not
// valid UTF-8 is replaced by a fixed one.
std::string chosen_file_name(const fs::path& chosen) {
  const std::string name = chosen.filename().native();
  return json::is_valid_utf8(name) ? name : "audio.wav";
}

// Resolves the engine id to a model file, loads it and transcribes; the first step that fails ends
// the run with its own error. It has no state of its own, so one shared instance serves all calls.
class WhisperImportRecognizer final : public ImportRecognizer {
 public:
  Result<std::vector<whisper::RecognizedSegment>> recognize(
      const application::AppState& state, std::string_view engine_id, const whisper::WavSource& wav,
      std::string_view locale) const override {
    auto model_path = whisper::resolve_whisper_engine(state.stt_models, state.data_root, engine_id);
    if (!model_path) return fail(model_path.error());
    auto model = whisper::load_whisper_model(state.stt_models, *model_path);
    if (!model) return fail(model.error());
    return whisper::transcribe_wav(*model, wav, locale);
  }
};

// Diarizes the copy and stores the outcome: completed with labels, or failed
// with the run's code (the import goes on). A store failure, or a run that
// threw, is answered as the error that ends the import.
Result<SttSession> diarize_import(application::AppState& state, const std::string& session_id,
                                  const whisper::WavSource& audio, std::uint8_t speaker_count) {
  const application::Diarization& diarization = diarization_of(state);
  auto& database = state.database_handle;
  // Puts finding the models and running them behind one call, so that the try below covers both.
  auto turns = [&]() -> Result<std::vector<application::DiarizationTurn>> {
    auto models = diarization.models_dir();
    if (!models) return fail(models.error());
    return diarization.run(audio, *models, speaker_count);
  };
  std::optional<Result<std::vector<application::DiarizationTurn>>> found;
  try {
    found.emplace(turns());
  } catch (...) {
    return fail(make_error("diarization_worker_failed", "stt.diarizationFailed", true));
  }
  // A diarization that fails is an outcome to store, not an error to return: the caller gets a
  // session and the import still completes.
  if (!*found) {
    return database::set_diarization_state(database, session_id, "failed", found->error().code);
  }
  // Reads the segments back from the store because store_import_run may have shifted their times
  // and has given them the ids that the labels refer to.
  auto segments = database::list_segments_for_export(database, session_id);
  if (!segments) return fail(segments.error());
  auto assigned = application::assign_speakers_to_segments(*segments, **found);
  // No speaker could be assigned to a segment, so there is nothing to label; this too is stored as
  // a failed diarization.
  if (assigned.speaker_count == 0) {
    return database::set_diarization_state(database, session_id, "failed",
                                           std::string("diarization_no_speech"));
  }
  return database::apply_speaker_labels(database, session_id, assigned.speaker_count,
                                        assigned.pairs);
}

// Marks the session's diarization running, runs it and announces both.
Result<void> label_speakers(application::AppHandle& app, application::AppState& state,
                            const std::string& session_id, const whisper::WavSource& audio,
                            std::uint8_t speaker_count) {
  // Stored and announced before the slow part begins, so that listeners see the work while it
  // runs.
  auto running =
      database::set_diarization_state(state.database_handle, session_id, "running", std::nullopt);
  if (!running) return fail(running.error());
  emit_stt_session(app, *running);
  auto finished = diarize_import(state, session_id, audio, speaker_count);
  if (!finished) {
    // A session left "running" would keep its speaker controls locked for
    // good; the write is best effort.
    (void)database::set_diarization_state(state.database_handle, session_id, "failed",
                                          finished.error().code);
    return fail(finished.error());
  }
  // The session announced here may carry a failed diarization; only errors that end the import
  // return before this.
  emit_stt_session(app, *finished);
  return {};
}

// Finds the asset through the session row, so it has to run before kDeleteSessionSql; afterwards
// the subquery would find nothing and the asset row would stay.
constexpr std::string_view kDeleteSessionAssetSql =
    "DELETE FROM media_assets WHERE id = (SELECT media_asset_id FROM stt_sessions WHERE id = ?1)";
constexpr std::string_view kDeleteSessionSql = "DELETE FROM stt_sessions WHERE id = ?1";

// Removes a stored import's rows (the session's segments, revisions and
// speakers by cascade) and its recovery folder; false when the rows stay.
bool discard_import(application::AppState& state, const std::string& project_id,
                    const std::string& session_id) {
  {
    auto guard = database::lock_database(state.database_handle);
    if (!guard) return false;
    database::Connection& conn = **guard;
    auto transaction = database::begin_transaction(conn);
    // The chain stops at the first failure, and without a commit neither deletion counts, so false
    // means that the stored rows still name the copy.
    if (!transaction || !conn.execute(kDeleteSessionAssetSql, session_id) ||
        !conn.execute(kDeleteSessionSql, session_id) || !transaction->commit()) {
      return false;
    }
  }
  // Done after the database lock is released, and best effort: the rows are gone by now, so a
  // folder that cannot be removed does not change the answer.
  std::error_code ec;
  fs::remove_all(state.data_root / "projects" / project_id / "recovery" / session_id, ec);
  return true;
}

}  // namespace

// Opens the file once and takes its type, size and layout from that descriptor, so all three
// describe the same file even if the path is replaced meanwhile. Nothing is written.
Result<ImportWavHeader> check_import_wav_header(const fs::path& path) {
  // Without waiting: a named pipe would hold the open until something writes to it.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return fail(filesystem_error());
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(filesystem_error());
  if (!S_ISREG(info.st_mode)) return fail(invalid_media());
  ImportWavHeader header;
  header.file_size = static_cast<std::uint64_t>(info.st_size);
  // 44 bytes is the smallest plain PCM file: 12 for the RIFF header, 24 for the fmt chunk and 8
  // for the data chunk's header.
  if (info.st_size < 44 || header.file_size > kMaxImportBytes) return fail(invalid_media());
  std::uint16_t refused_bits = 0;
  // Tells the walker whether a fmt chunk is acceptable and remembers the sample size of a refused
  // one for the error message. Refusing a byte rate of zero also protects the division that yields
  // the duration.
  auto pcm = [&refused_bits](const whisper::WavFmtFields& fmt) {
    const std::uint16_t bits = fmt.bits_per_sample;
    // WAVE_FORMAT_EXTENSIBLE naming PCM is PCM.
    const bool integer = fmt.format_tag == 1 || (fmt.format_tag == 0xFFFE && fmt.sub_format == 1);
    const bool ok = fmt.byte_rate != 0 && fmt.sample_rate != 0 && integer && fmt.channels != 0 &&
                    (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!ok) refused_bits = bits;
    return ok;
  };
  auto layout = audio::walk_wav_file(fd.get(), header.file_size, pcm);
  if (!layout) return fail(header_walk_error(layout.error(), refused_bits));
  // The fmt that describes the data: recognition reads 16-bit samples alone,
  // so any other size is refused here, before anything is copied.
  if (layout->fmt.bits_per_sample != 16) {
    return fail(unsupported_codec(layout->fmt.bits_per_sample));
  }
  header.layout = *layout;
  // Only empty data chunks: no data at all.
  if (layout->data_size == 0) return fail(invalid_media());
  header.channels = layout->fmt.channels;
  header.sample_rate = layout->fmt.sample_rate;
  header.byte_rate = layout->fmt.byte_rate;
  header.bits_per_sample = layout->fmt.bits_per_sample;
  header.data_length = layout->data_size;
  // Multiplying first keeps the part below a second: 80,000 bytes at 32,000 bytes per second give
  // 2,500 ms, where dividing first would give 2,000. What remains below a millisecond is dropped.
  header.duration_ms = header.data_length * 1000 / header.byte_rate;
  return header;
}

// Creates target, which must not exist yet, and leaves a complete, flushed copy there or nothing
// of its own. The source is opened anew, so the check for a regular file is made again.
Result<void> copy_media_file(const fs::path& source, const fs::path& target) {
  const int in_raw = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in_raw < 0) return fail(filesystem_error());
  UniqueFd in(in_raw);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(filesystem_error());
  if (!S_ISREG(info.st_mode)) return fail(invalid_media());
  // A hook through which a storage failure can be simulated; 0 means that the real call goes
  // ahead.
  if (const int injected = storage_fault(StorageCall::kCreate, target); injected != 0) {
    return fail(filesystem_error(injected));
  }
  // O_EXCL makes an existing target an error. The guard below is created only after this has
  // succeeded, so a file that was already there is never removed by it.
  const int out_raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out_raw < 0) return fail(filesystem_error(errno));
  UniqueFd out(out_raw);
  RemoveUnlessKept created(target);
  int error = storage_fault_fd(StorageCall::kWrite, out.get());
  // A clone shares the data blocks and costs almost nothing, but only some file systems offer it
  // and only within one of them. Any refusal falls back to copying the bytes.
  if (error == 0 && ::ioctl(out.get(), FICLONE, in.get()) != 0) {
    error = copy_bytes(in.get(), out.get());
  }
  if (error != 0) return fail(filesystem_error(error));
  // Write errors may surface only at the flush or the close, so both are checked before the copy
  // is kept.
  if (error = flush_file(out.get()); error != 0) return fail(filesystem_error(error));
  if (!out.close()) return fail(filesystem_error(errno));
  created.keep();
  return {};
}

// Built on first use, which the language makes safe across threads, and alive until the process
// ends, so the reference may be held.
const ImportRecognizer& whisper_import_recognizer() {
  static const WhisperImportRecognizer recognizer;
  return recognizer;
}

// Does the file work and the recognition without touching the database. On success the copy and
// its record are both left in place and become the caller's to keep or remove; on failure the
// guards take them away before the error is returned.
Result<ImportRunResult> run_import_transcription(
    const application::AppState& state, const fs::path& chosen, std::string_view project_id,
    std::string_view engine_id, std::string_view locale, const ImportRecognizer& recognizer) {
  auto header = check_import_wav_header(chosen);
  if (!header) return fail(header.error());
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(uuid.error());
  ImportRunResult run;
  run.codec = "PCM";
  run.duration_ms = header->duration_ms;
  run.byte_size = header->file_size;
  run.sample_rate = header->sample_rate;
  run.channels = header->channels;
  // The fresh id makes the name unique, so importing the same file twice yields two separate
  // copies.
  run.relative_path = "projects/" + std::string(project_id) + "/source/" + *uuid + ".wav";
  auto target = database::resolve_relative_path(state.data_root, run.relative_path);
  if (!target) return fail(target.error());
  run.absolute_path = *target;
  run.layout = header->layout;
  // Named in its record before it is made, so that a kill at any step
  // leaves nothing a start keeps; under a hidden name of its own until whole
  // and hashed.
  run.record = backup::import_records_folder(state.data_root) / (*uuid + ".json");
  if (auto recorded = write_file_atomic(run.record, backup::import_record_text(project_id));
      !recorded) {
    return fail(recorded.error());
  }
  // Declared first, so it goes after the files it names.
  EndRecord record(run.record);
  // In the same folder as the final name, so the move is a rename within one file system and the
  // final name never shows a partial file.
  const fs::path temporary = run.absolute_path.parent_path() / import_temporary_name(*uuid);
  auto copied = copy_media_file(chosen, temporary);
  if (!copied) return fail(copied.error());
  RemoveUnlessKept partial(temporary);
  // Hashes the copy rather than the chosen file, which its owner could change at any time.
  auto hashed = backup::hash_file_sha256(temporary);
  if (!hashed) return fail(filesystem_error());
  run.sha256 = hashed->sha256;
  auto placed = rename_no_replace(temporary, run.absolute_path);
  if (!placed) return fail(placed.error());
  // The rename has three outcomes: an error, true when moved, and false when the name was already
  // taken. The last is reported as EEXIST and the temporary file is removed.
  if (!*placed) return fail(filesystem_error(EEXIST));
  // After the rename the temporary name is gone, so responsibility passes to a guard on the final
  // name.
  partial.keep();
  RemoveUnlessKept copy(run.absolute_path);
  // The copy already exists here, so refusing an engine without the prefix also relies on the
  // guards to clear up. This holds for whichever recognizer was passed in.
  if (engine_id.size() < kWhisperPrefix.size() || !engine_id.starts_with(kWhisperPrefix)) {
    return fail(remediable("import_recognition_adapter_not_available"));
  }
  // Works on the copy, with the layout found by the header check handed along.
  auto segments = recognizer.recognize(state, engine_id, {run.absolute_path, run.layout}, locale);
  if (!segments) return fail(segments.error());
  run.segments = std::move(*segments);
  copy.keep();
  record.keep();
  return run;
}

// Goes through the import records left from earlier runs and removes the files of those whose copy
// was never stored. A record goes only once nothing is left to do for it; one that cannot be
// settled now stays for another attempt.
void settle_import_records(const fs::path& data_root, const backup::UnfinishedWork& work) {
  for (const fs::path& leftover : work.interrupted_import_writes()) ::unlink(leftover.c_str());
  for (const backup::UnfinishedWork::ImportRecordState& state : work.import_records()) {
    const fs::path& record_file = state.record.file;
    // Without a readable project there is no folder to look in, so only the record itself is
    // removed, with a note on stderr.
    if (!state.record.project) {
      std::fprintf(stderr,
                   "Quorlen: refused the import record %s (not in the form written); "
                   "it is removed and no file was touched.\n",
                   record_file.c_str());
      std::fflush(stderr);
      ::unlink(record_file.c_str());
      continue;
    }
    // Whether the copy is stored could not be told, so both the files and the record stay. A
    // stored copy skips the block below and loses only its record.
    if (state.copy == backup::UnfinishedWork::CopyState::kUnknown) continue;
    if (state.copy == backup::UnfinishedWork::CopyState::kNotStored) {
      const std::string& project = *state.record.project;
      // Only through real folders: a link in the way leaves the files alone.
      const int open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      const UniqueFd projects(::open((data_root / "projects").c_str(), open_flags));
      // Each folder is opened relative to the one before, so no link can slip in between. A failed
      // step passes -1 on without another system call, which keeps errno for the check further
      // down; calls added in between could spoil it.
      const UniqueFd project_folder(
          projects.get() < 0 ? -1 : ::openat(projects.get(), project.c_str(), open_flags));
      const UniqueFd source(
          project_folder.get() < 0 ? -1 : ::openat(project_folder.get(), "source", open_flags));
      bool settled = true;
      if (source.get() >= 0) {
        const std::string& uuid = state.record.uuid;
        // The process may have died before or after the rename, so both names are looked for.
        for (const std::string& name : {backup::import_temporary_name(uuid), uuid + ".wav"}) {
          struct stat info {};
          if (::fstatat(source.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // A file that is not there is as good as removed; any other error leaves the question
            // open and keeps the record.
            settled = settled && errno == ENOENT;
            continue;
          }
          // A file is unlinked only when the work's own findings match this path and the details
          // just read. One that does not match is left alone and does not hold back the record.
          if (work.names("projects/" + project + "/source/" + name, info) &&
              ::unlinkat(source.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            settled = false;
          }
        }
      } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        // A permission problem, say, tells nothing about the files. A missing folder, a link or
        // something that is no folder counts as settled, and the record goes.
        settled = false;  // perhaps readable at the next start
      }
      if (!settled) continue;
    }
    ::unlink(record_file.c_str());
  }
}

// Checks and normalizes all segments before taking the lock, then writes the session, its asset,
// the segments and their first revisions in one transaction. Any early return leaves the
// transaction uncommitted, so a session is stored whole or not at all.
Result<std::string> store_import_run(database::Database& database, std::string_view project_id,
                                     std::string_view locale, std::string_view engine_id,
                                     std::uint8_t speaker_count, const ImportRunResult& run) {
  struct Checked {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;
    double confidence = 0.0;
  };
  std::vector<Checked> segments;
  segments.reserve(run.segments.size());
  for (const whisper::RecognizedSegment& segment : run.segments) {
    // A negative start is raised to 0 and the duration counts from there: start -50 with duration
    // 200 becomes 0 to 200, not 0 to 150. A duration of zero or less gives an end equal to the
    // start.
    const std::int64_t start = std::max<std::int64_t>(segment.start_ms, 0);
    const std::int64_t end =
        segment.duration_ms > 0 ? saturating_add(start, segment.duration_ms) : start;
    std::string text(trim_white_space(segment.text));
    // One bad segment refuses the whole import. The confidence test is written as a negated range
    // so that NaN, for which each comparison is false, is refused too.
    if (text.empty() || count_scalars(text) > kMaxSegmentChars || end < 0 ||
        !(segment.confidence >= 0.0 && segment.confidence <= 1.0)) {
      return fail(validation_error("transcript_segment"));
    }
    segments.push_back({start, end, std::move(text), segment.confidence});
  }
  json::Writer metadata;
  write_media_metadata(metadata, run);
  // Taken once, so all rows of the import carry the same time.
  const std::int64_t now = now_millis();

  std::string session_id;
  {
    auto guard = database::lock_database(database);
    if (!guard) return fail(guard.error());
    database::Connection& conn = **guard;
    auto transaction = database::begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    // Comes first because the asset and the segments refer to the session's id.
    auto session = database::insert_stt_session(conn, project_id, "import", locale, engine_id,
                                                std::nullopt, false, speaker_count);
    if (!session) return fail(session.error());
    session_id = std::move(*session);
    auto asset = database::insert_media_asset(conn, session_id, project_id, run.relative_path,
                                              static_cast<std::int64_t>(run.byte_size), run.sha256,
                                              metadata.str());
    if (!asset) return fail(asset.error());
    for (const Checked& segment : segments) {
      auto id = new_uuid_v4();
      if (!id) return fail(id.error());
      // Each segment starts no earlier than the ones before it end.
      auto latest_end = database::max_segment_end_ms(conn, session_id);
      if (!latest_end) return fail(latest_end.error());
      // An overlapping segment is moved, not shortened: if the previous one ends at 1,500, then
      // 1,200 to 2,000 becomes 1,500 to 2,300 and keeps its 800 ms.
      const std::int64_t start = std::max(segment.start, *latest_end);
      const std::int64_t end = saturating_add(start, segment.end - segment.start);
      auto position = database::next_segment_position(conn, session_id);
      if (!position) return fail(position.error());
      const bool uncertain = segment.confidence < kCertainConfidence;
      auto inserted = conn.execute(kInsertSegmentSql, *id, session_id, *position, start, end,
                                   segment.text, segment.confidence, uncertain);
      if (!inserted) return fail(inserted.error());
      auto raised = conn.execute(kRaiseElapsedSql, session_id, end, now);
      if (!raised) return fail(raised.error());
      auto revision = database::insert_segment_revision(conn, *id, 1, segment.text, std::nullopt,
                                                        uncertain, now);
      if (!revision) return fail(revision.error());
    }
    auto committed = transaction->commit();
    if (!committed) return fail(committed.error());
  }
  return session_id;
}

// The empty result, which stands for a dialog the user cancelled, becomes the JSON null.
std::string serialize_media_import_result(const std::optional<MediaImportResult>& result) {
  if (!result) return "null";
  json::Writer out;
  out.begin_object();
  out.member("sessionId", result->session_id);
  out.member("fileName", result->file_name);
  out.member("container", "WAVE");
  out.member("codec", "PCM");
  out.key("durationMs").value_u64(result->duration_ms);
  out.key("sampleRate").value_u64(result->sample_rate);
  serialize_channels_field(out, result->channels);
  out.key("byteSize").value_u64(result->byte_size);
  out.key("segmentCount").value_u64(result->segment_count);
  out.end_object();
  return out.take();
}

// Fixes the recognizer to the whisper one; import_media_with takes any other.
Result<std::optional<MediaImportResult>> import_media_for_transcription(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const ProjectSttRequest& request, const std::string& locale, std::uint8_t speaker_count) {
  return import_media_with(app, state, request, locale, speaker_count, whisper_import_recognizer());
}

// Runs the whole import on the calling thread. The request and the capability are checked before
// the dialog opens, so the user is not asked for a file that could not be used.
Result<std::optional<MediaImportResult>> import_media_with(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const ProjectSttRequest& request, std::string_view locale, std::uint8_t speaker_count,
    const ImportRecognizer& recognizer) {
  if (auto valid = validate_identifier(request.project_id); !valid) return fail(valid.error());
  if (auto valid = database::validate_locale(locale); !valid) return fail(valid.error());
  if (speaker_count < 1 || speaker_count > 10) return fail(validation_error("speaker_count"));
  const whisper::SttCapability capability = whisper::build_stt_capability(
      state.stt_models, state.data_root, locale, whisper::default_stt_capability(locale));
  if (!capability.available || !capability.offline_guaranteed || !capability.supports_import) {
    return fail(remediable("offline_locale_not_installed"));
  }

  // Test and set in one atomic step, so of two calls arriving together only one goes on. The other
  // is refused at once rather than made to wait.
  bool idle = false;
  if (!import_in_progress.compare_exchange_strong(idle, true)) {
    return fail(make_error("import_already_running", "stt.importBusy", true));
  }
  // Declared only after the flag was won, so a refused call cannot clear it for the one running.
  // It is also destroyed after the guards below, so the next import starts once cleanup is done.
  struct ReleaseFlag {
    ~ReleaseFlag() { import_in_progress.store(false); }
  } release;

  dialog::OpenFileOptions options;
  options.filters.push_back({"PCM WAV audio", {"wav"}});
  // Three layers, three outcomes: an empty outer optional means the dialog threw, an error in the
  // Result that it failed, and an empty inner optional that the user cancelled, which is a success
  // without a value.
  std::optional<Result<std::optional<std::vector<fs::path>>>> picked;
  try {
    picked.emplace(app->dialog().open_files(options));
  } catch (...) {
    picked.reset();
  }
  const AppError dialog_failed = make_error("import_dialog_failed", "error.generic", true);
  if (!picked) return fail(dialog_failed);
  if (!*picked) return fail(dialog::dialog_failure(picked->error(), dialog_failed));
  if (!**picked) return std::optional<MediaImportResult>();
  const std::vector<fs::path>& paths = ***picked;
  // Only an absolute path names one local file whatever the working folder.
  if (paths.size() != 1 || paths[0].native().empty() || paths[0].native().front() != '/') {
    return fail(validation_error("media_path"));
  }
  const fs::path& chosen = paths[0];

  std::optional<Result<ImportRunResult>> ran;
  // Catching here unwinds the run, so its guards have removed the copy and the record before the
  // error is returned.
  try {
    ran.emplace(run_import_transcription(state, chosen, request.project_id, capability.engine_id,
                                         locale, recognizer));
  } catch (...) {
    return fail(make_error("import_worker_failed", "error.generic", true));
  }
  if (!*ran) return fail(ran->error());
  const ImportRunResult& run = **ran;

  // From here on a failure leaves nothing of the import: its rows, its
  // recovery folder and the copy go, then the record that names the copy
  // (declared first, it goes last).
  EndRecord record(run.record);
  RemoveUnlessKept copy(run.absolute_path);
  auto session = store_import_run(state.database_handle, request.project_id, locale,
                                  capability.engine_id, speaker_count, run);
  if (!session) return fail(session.error());
  // Gathers the remaining steps so that a failure in any of them reaches the single cleanup below.
  auto finished = [&]() -> Result<void> {
    if (speaker_count >= 2) {
      auto labelled =
          label_speakers(*app, state, *session, {run.absolute_path, run.layout}, speaker_count);
      if (!labelled) return fail(labelled.error());
    }
    // Set only after the labelling, so a session is not shown as completed while its speakers are
    // still being worked out.
    auto completed =
        set_stt_session_state(state.database_handle, *session, "completed", std::nullopt);
    if (!completed) return fail(completed.error());
    return write_recovery_manifest(state, *completed);
  }();
  if (!finished) {
    // Rows that cannot be removed keep the file they name.
    if (!discard_import(state, request.project_id, *session)) copy.keep();
    return fail(finished.error());
  }
  // Only the copy is kept. The record is still removed on return, since the stored rows now name
  // the file.
  copy.keep();
  MediaImportResult result;
  result.session_id = *session;
  result.file_name = chosen_file_name(chosen);
  result.duration_ms = run.duration_ms;
  result.sample_rate = run.sample_rate;
  result.channels = run.channels;
  result.byte_size = run.byte_size;
  result.segment_count = run.segments.size();
  return std::optional(std::move(result));
}

}  // namespace quorlen::ipc
