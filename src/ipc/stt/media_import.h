#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_handle.h"
#include "application/app_state.h"
#include "common/app_error.h"
#include "common/records/request_records.h"
#include "infrastructure/backup/unfinished_work.h"
#include "infrastructure/database/database.h"
#include "infrastructure/whisper/whisper_transcription.h"

// A PCM WAV recording the user picks, copied into its project, transcribed
// and stored as a completed import session with its segments, and labelled by
// speaker when two to ten speakers were asked for. One import at a time in
// the process.
namespace quorlen::ipc {

// Largest file an import accepts: 20 GiB.
inline constexpr std::uint64_t kMaxImportBytes = 21474836480ULL;

// What the header walk of a PCM WAV file found.
struct ImportWavHeader {
  std::uint64_t file_size = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_length = 0;  // of the data chunk that counts
  std::uint64_t duration_ms = 0;  // data_length * 1000 / byte_rate
  whisper::WavLayout layout;      // as the walk found it, for the readers of a byte-exact copy
};

// Walks the RIFF/WAVE chunks of the file at path once (audio::walk_wav_file,
// which reads where chunk headers and fmt fields lie). Every chunk must end
// inside the file; the last non-empty data chunk counts, with the last fmt
// chunk of 16 bytes or more before it (every such fmt chunk must pass the
// format check).
// "media_invalid_or_corrupt" for a size outside 44 bytes to 20 GiB, no
// RIFF/WAVE, a chunk past the end, no format or no data;
// "media_codec_unsupported" for a format other than 8-, 16-, 24- or 32-bit
// PCM with channels and non-zero rates, or data in samples of other than 16
// bits, which recognition cannot read (safe detail "bitsPerSample": the
// refused format's); "filesystem_operation_failed" when
// the file cannot be opened, sized or read.
Result<ImportWavHeader> check_import_wav_header(const std::filesystem::path& path);

// Copies source to a new file at target (which must not exist): a clone where
// the file system makes one, else the kernel's copy, then flushed. Any
// failure is "filesystem_operation_failed" and leaves no file at target that
// this call created.
Result<void> copy_media_file(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Recognition of the copied recording with a whisper engine's model. The
// program's runs whisper.cpp; tests script their own.
class ImportRecognizer {
 public:
  virtual ~ImportRecognizer() = default;
  // engine_id begins "whisper.cpp:". Blocking.
  virtual Result<std::vector<whisper::RecognizedSegment>> recognize(
      const application::AppState& state, std::string_view engine_id, const whisper::WavSource& wav,
      std::string_view locale) const = 0;
};

// Resolves and verifies the engine's model in the state's catalogue, loads it
// for this run only and transcribes the file.
const ImportRecognizer& whisper_import_recognizer();

// What the import run hands back.
struct ImportRunResult {
  std::string codec;  // always "PCM"
  std::uint64_t duration_ms = 0;
  std::uint64_t byte_size = 0;  // of the chosen file
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string sha256;  // of the copy
  std::string relative_path;
  std::filesystem::path absolute_path;
  whisper::WavLayout layout;  // the header check's, which the copy's readers take
  std::vector<whisper::RecognizedSegment> segments;
  // The import's record in temp/imports, which names the copy until a media
  // asset row does; its caller removes it once the copy is stored or gone.
  std::filesystem::path record;
};

// The hidden name an import's copy has in the project's source folder until
// it is whole and hashed: ".quorlen-import-<uuid>.tmp".
using backup::import_temporary_name;
using backup::is_import_temporary_name;

// Header check, copy to projects/<project_id>/source/<uuid>.wav (through
// import_temporary_name, renamed into place once whole and hashed), hash of
// the copy and recognition of the copy in the layout the header check found, so
// that the recording is walked once. Before the copy is made, the record
// "temp/imports/<uuid>.json" names it (settle_import_records). From the copy
// on, a failure removes the copy, then the record.
// "import_recognition_adapter_not_available" for an engine id that is not a
// whisper one. Blocking.
Result<ImportRunResult> run_import_transcription(const application::AppState& state,
                                                 const std::filesystem::path& chosen,
                                                 std::string_view project_id,
                                                 std::string_view engine_id,
                                                 std::string_view locale,
                                                 const ImportRecognizer& recognizer);

// Stores a finished import run in one transaction: a session of source kind
// "import" in state "ready" for an active project (field "stt_session"
// otherwise), its media asset, and every recognized segment with revision 1
// and its revision row, each start clamped to 0 and shifted to the latest end
// before it, the next position, the session's elapsed_ms raised to the last
// end. Field "transcript_segment" for a blank text, one over 10,000
// characters or a confidence outside [0, 1], before anything is written.
// Answers the new session's id.
Result<std::string> store_import_run(database::Database& database, std::string_view project_id,
                                     std::string_view locale, std::string_view engine_id,
                                     std::uint8_t speaker_count, const ImportRunResult& run);

// At a start, for each import record that temp/imports holds: unless a media
// asset row names its copy, the copy and its hidden temporary go (regular
// files only, in a project and source folder that are not links), then the
// record. A record that does not read acts on nothing, is named on standard
// error and goes. What cannot be done now waits for the next start.
void settle_import_records(const std::filesystem::path& data_root,
                           const backup::UnfinishedWork& work);

// The answer of a finished import.
struct MediaImportResult {
  std::string session_id;
  std::string file_name;  // "audio.wav" when the chosen name is not UTF-8
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t segment_count = 0;
};

// {"sessionId", "fileName", "container", "codec", "durationMs", "sampleRate",
// "channels", "byteSize", "segmentCount"}, compact; null for none.
std::string serialize_media_import_result(const std::optional<MediaImportResult>& result);

// The command: checks the arguments and the locale's capability, takes the
// process's import flag, asks for a file in an open dialog (none when the
// user cancels), runs the import, stores the session and its segments,
// labels speakers for 2 to 10, completes the session and writes its recovery
// manifest. A failure after the copy was made leaves nothing of the import:
// no session, asset, segment or copy. Runs wholly on the pool for blocking
// work.
Result<std::optional<MediaImportResult>> import_media_for_transcription(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const ProjectSttRequest& request, const std::string& locale, std::uint8_t speaker_count);

// The same with another recognizer.
Result<std::optional<MediaImportResult>> import_media_with(
    const std::shared_ptr<application::AppHandle>& app, application::AppState& state,
    const ProjectSttRequest& request, std::string_view locale, std::uint8_t speaker_count,
    const ImportRecognizer& recognizer);

}  // namespace quorlen::ipc
