/*
 * Finds the newest stored audio of a project or job, checks its file and turns it into a JobAudio
 * record, with waveform peaks for WAV files, and writes that record as JSON. A lookup validates
 * the id, reads one artifact row under the database lock, and only then passes the row to
 * load_job_audio, which works on the file. Peaks are computed in a single pass: blocks are
 * decoded, resampled to 48000 Hz one frame at a time and folded into PeakBuckets, so memory use
 * does not grow with the file. A missing row is an empty optional, while a bad file is an error.
 */
#include "ipc/job_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "common/enum_text.h"
#include "common/file_helpers.h"
#include "infrastructure/audio/audio_file.h"
#include "infrastructure/audio/audio_format.h"
#include "infrastructure/audio/wav.h"
#include "infrastructure/backup/backup_files.h"
#include "infrastructure/database/validation.h"
#include "ipc/document_commands.h"

namespace quorlen::ipc {
namespace {

// Newest goes by the artifact's created_at, not the job's. The column order must match the type
// list and the bindings in newest_project_artifact.
constexpr std::string_view kSelectProjectAudio =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
    "job_artifacts.byte_size, job_artifacts.created_at FROM job_artifacts JOIN jobs ON jobs.id = "
    "job_artifacts.job_id WHERE jobs.project_id = ?1 AND jobs.status = 'completed' AND "
    "job_artifacts.artifact_kind = 'audio' ORDER BY job_artifacts.created_at DESC LIMIT 1";

// The guard lives until the function returns, so the statement is prepared, stepped and read under
// one lock. The values are moved into an artifact of their own, which the caller can use after the
// lock is gone.
Result<std::optional<database::AudioArtifact>> newest_project_artifact(
    database::Database& database, std::string_view project_id) {
  auto guard = database::lock_database(database);
  if (!guard) return fail(guard.error());
  auto stmt = (*guard)->prepare(kSelectProjectAudio);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, project_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<database::AudioArtifact>();
  auto columns = stmt->columns<std::string, std::string, std::optional<std::string>, std::string,
                               std::int64_t, std::int64_t>();
  if (!columns) return fail(columns.error());
  auto& [id, job, project, path, size, created] = *columns;
  return std::optional<database::AudioArtifact>(database::AudioArtifact{
      std::move(id), std::move(job), std::move(project), std::move(path), size, created});
}

constexpr size_t kPeakBuckets = 96;
constexpr uint32_t kPeakRate = 48000;
// Frames decoded per read.
constexpr size_t kFramesPerRead = 8192;

AppError peaks_unavailable() { return make_error("audio_invalid", "error.generic", false); }

// Folds the frames of the audio at 48000 Hz, in order, into the buckets that hold them.
// Bucket i holds frames [first[i], end[i]); with fewer frames than buckets, one frame
// lies in several.
class PeakBuckets {
 public:
  explicit PeakBuckets(uint64_t frames) : frames_(frames) {
    for (size_t i = 0; i < kPeakBuckets; ++i) {
      first_[i] = i * frames / kPeakBuckets;
      // The lower bound gives each bucket at least one frame, the upper one keeps it inside the
      // audio. With 50 frames, buckets 0 and 1 both become [0, 1) and bucket 2 becomes [1, 2);
      // with 48000, bucket 0 is [0, 500). With no frames at all every bucket is empty.
      end_[i] = std::min(std::max((i + 1) * frames / kPeakBuckets, first_[i] + 1), frames);
    }
  }

  // Takes no index: the call count is the frame number, so frames must arrive in order and none
  // may be skipped. Starts and ends never decrease from bucket to bucket, so the search resumes at
  // lowest_ and stops at the first bucket that starts later.
  void add(float magnitude) {
    while (lowest_ < kPeakBuckets && end_[lowest_] <= next_) ++lowest_;
    for (size_t i = lowest_; i < kPeakBuckets && first_[i] <= next_; ++i) {
      peaks_[i] = std::max(peaks_[i], magnitude);
    }
    ++next_;
  }

  // True from the start when there are no frames to wait for.
  bool full() const { return next_ >= frames_; }

  std::vector<float> scaled() const {
    std::vector<float> peaks(peaks_.begin(), peaks_.end());
    const float loudest = *std::max_element(peaks.begin(), peaks.end());
    // Near silence is returned unscaled, which avoids a division by zero and keeps faint noise
    // from being drawn at full height. Above the threshold a bucket at a quarter of the loudest
    // becomes 0.5.
    if (loudest > 0x1p-23f) {
      for (float& v : peaks) v = std::min(1.0f, std::sqrt(v / loudest));
    }
    return peaks;
  }

 private:
  uint64_t frames_;
  std::array<uint64_t, kPeakBuckets> first_{};
  std::array<uint64_t, kPeakBuckets> end_{};
  std::array<float, kPeakBuckets> peaks_{};
  uint64_t next_ = 0;  // the next frame at 48000 Hz
  size_t lowest_ = 0;  // the first bucket whose end lies past next_
};

}  // namespace

Result<std::vector<float>> stream_waveform_peaks(const std::filesystem::path& path) {
  auto wav = audio::read_wav_layout(path);
  if (!wav) return fail(wav.error());
  auto layout = audio::pcm_format(wav->fmt, wav->data_length);
  if (!layout) return fail(peaks_unavailable());
  auto fd = audio::open_for_reading(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(filesystem_error());
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < 44 || size > audio::kMaxDecodeBytes) return fail(peaks_unavailable());

  const uint16_t channels = layout->channels;
  const uint32_t rate = layout->rate;
  // The clamps to n - 1 below need at least one frame; they run only after a frame was decoded, so
  // an empty data chunk never reaches them.
  const uint64_t n = wav->data_length / layout->block_align;
  // Frames at 48000 Hz, as the linear resampler makes them.
  const uint64_t m = rate == kPeakRate ? n : (n * kPeakRate + rate / 2) / rate;
  // m is rounded to nearest: 20 frames at 16000 Hz make 60, and a single frame at 192000 Hz makes
  // none, which ends in 96 zero peaks rather than an error.
  PeakBuckets buckets(m);

  // The last two source frames: the resampler only ever blends neighbours.
  std::array<float, 2> previous{};
  // One slot per channel, so the layout may have at most two channels.
  std::array<float, 2> current{};
  uint64_t next_out = 0;
  // Emits the output frames whose right-hand neighbour is source frame k, and leaves later ones
  // for the next call. At 24000 Hz, output 3 lies at source position 1.5: it waits for frame 2 and
  // then blends frames 1 and 2 half and half.
  auto emit_ready = [&](uint64_t k) {
    while (next_out < m) {
      const uint64_t e = next_out * rate;
      const uint64_t i0 = std::min(n - 1, e / kPeakRate);
      const uint64_t i1 = std::min(n - 1, i0 + 1);
      if (i1 > k) break;
      const float t = static_cast<float>(e % kPeakRate) / 48000.0f;
      float magnitude = 0.0f;
      for (uint16_t c = 0; c < channels; ++c) {
        // Here i1 equals k, so x1 is the current frame. i0 is the frame before it, except at the
        // end of the audio, where the clamp makes both the last frame.
        const float x0 = i0 == k ? current[c] : previous[c];
        const float x1 = current[c];
        magnitude = std::max(magnitude, std::fabs((x1 - x0) * t + x0));
      }
      buckets.add(magnitude);
      ++next_out;
    }
  };

  // The block is a whole number of frames, so no frame is split between two reads.
  std::vector<uint8_t> block(kFramesPerRead * layout->block_align);
  std::vector<float> samples(kFramesPerRead * channels);
  uint64_t frame = 0;
  for (uint64_t done = 0; done < wav->data_length;) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(block.size(), wav->data_length - done));
    if (auto r = audio::read_at(fd->get(), block.data(), take, wav->data_offset + done); !r) {
      return fail(r.error());
    }
    const size_t frames = take / layout->block_align;
    if (!audio::decode_pcm_block({block.data(), take}, *layout,
                                 {samples.data(), frames * channels})) {
      return fail(peaks_unavailable());
    }
    for (size_t f = 0; f < frames; ++f, ++frame) {
      previous = current;
      for (uint16_t c = 0; c < channels; ++c) current[c] = samples[f * channels + c];
      // Without resampling each source frame is an output frame and goes straight into the
      // buckets.
      if (rate == kPeakRate) {
        buckets.add(channels == 1 ? std::fabs(current[0])
                                  : std::max(std::fabs(current[0]), std::fabs(current[1])));
      } else {
        emit_ready(frame);
      }
    }
    done += take;
  }
  // Fewer frames than the layout promised would leave the last buckets too low, so that is
  // refused.
  if (!buckets.full()) return fail(peaks_unavailable());
  return buckets.scaled();
}

Result<JobAudio> load_job_audio(const std::filesystem::path& data_root,
                                database::AudioArtifact artifact) {
  auto path = database::resolve_relative_path(data_root, artifact.relative_path);
  if (!path) return fail(path.error());
  auto format = audio::detect_audio_format(artifact.relative_path);
  if (!format) return fail(format.error());
  // A file that fails this check fails the whole call, unlike the peaks below.
  if (auto valid = audio::validate_audio_file(*path, *format); !valid) return fail(valid.error());
  std::vector<float> peaks;
  if (*format == AudioFormat::kWav) {
    // The error is dropped on purpose: a valid WAV file too large to decode still yields a record,
    // only without peaks.
    if (auto computed = stream_waveform_peaks(*path)) peaks = std::move(*computed);
  }
  return JobAudio{std::move(artifact.id),
                  std::move(artifact.job_id),
                  std::move(artifact.project_id),
                  backup::path_text_lossy(*path),
                  artifact.byte_size,
                  artifact.created_at,
                  *format,
                  std::move(peaks)};
}

Result<std::optional<JobAudio>> get_project_audio(application::AppState& state,
                                                  const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  // The lock is released before any file is touched.
  auto artifact = newest_project_artifact(state.database_handle, request.id);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return std::optional<JobAudio>();
  auto audio = load_job_audio(state.data_root, std::move(**artifact));
  if (!audio) return fail(audio.error());
  return std::optional<JobAudio>(std::move(*audio));
}

Result<std::optional<JobAudio>> get_job_audio(application::AppState& state,
                                              const IdRequest& request) {
  // Checked before the store is asked, so a malformed id is an error and not an empty answer.
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto artifact = find_job_audio_artifact(state.database_handle, request.id);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return std::optional<JobAudio>();
  auto audio = load_job_audio(state.data_root, std::move(**artifact));
  if (!audio) return fail(audio.error());
  return std::optional<JobAudio>(std::move(*audio));
}

// Writes into the caller's writer, so the record can also stand inside a larger document. Absent
// job and project ids come out as null, not as missing keys.
void write_job_audio(json::Writer& out, const JobAudio& audio) {
  out.begin_object()
      .member("id", audio.id)
      .member("jobId", audio.job_id)
      .member("projectId", audio.project_id)
      .member("absolutePath", audio.absolute_path)
      .member("byteSize", audio.byte_size)
      .member("createdAt", audio.created_at)
      .member("format", enum_text(audio.format))
      .key("waveformPeaks")
      .begin_array();
  for (float peak : audio.waveform_peaks) out.value_f32(peak);
  out.end_array().end_object();
}

std::string serialize_job_audio(const JobAudio& audio) {
  json::Writer out;
  write_job_audio(out, audio);
  return out.take();
}

std::string serialize_optional_job_audio(const std::optional<JobAudio>& audio) {
  return audio ? serialize_job_audio(*audio) : std::string("null");
}

}  // namespace quorlen::ipc
