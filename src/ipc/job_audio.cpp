#include "ipc/job_audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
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

constexpr std::string_view kSelectProjectAudio =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
    "job_artifacts.byte_size, job_artifacts.created_at FROM job_artifacts JOIN jobs ON jobs.id = "
    "job_artifacts.job_id WHERE jobs.project_id = ?1 AND jobs.status = 'completed' AND "
    "job_artifacts.artifact_kind = 'audio' ORDER BY job_artifacts.created_at DESC LIMIT 1";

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

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The sample layouts the WAV decoder accepts: 1-2 channels of 8/16/24/32-bit integer
// PCM or 32-bit float at 8-192 kHz.
struct PcmLayout {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint16_t block_align = 0;
};

std::optional<PcmLayout> pcm_layout(const audio::WavLayout& wav) {
  if (wav.fmt.size() < 16 || wav.data_length == 0) return std::nullopt;
  const uint8_t* f = wav.fmt.data();
  PcmLayout layout{le16(f), le16(f + 2), le32(f + 4), le16(f + 14), le16(f + 12)};
  if (wav.fmt.size() >= 40 && layout.tag == 0xFFFE) layout.tag = le16(f + 24);
  const uint32_t bytes_per_sample = (layout.bits + 7u) / 8u;
  const bool ok = (layout.channels == 1 || layout.channels == 2) && layout.rate >= 8000 &&
                  layout.rate <= 192000 && layout.bits != 0 &&
                  bytes_per_sample * layout.channels == layout.block_align &&
                  wav.data_length % layout.block_align == 0 &&
                  ((layout.tag == 1 && (layout.bits == 8 || layout.bits == 16 ||
                                        layout.bits == 24 || layout.bits == 32)) ||
                   (layout.tag == 3 && layout.bits == 32));
  if (!ok) return std::nullopt;
  return layout;
}

float decode_sample(const uint8_t* p, const PcmLayout& layout) {
  if (layout.tag == 3) {
    float value;
    uint32_t raw = le32(p);
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }
  switch (layout.bits) {
    case 8:
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<int16_t>(le16(p))) * 0x1p-15f;
    case 24: {
      int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v) * 0x1p-23f;
    }
    default:
      return static_cast<float>(static_cast<int32_t>(le32(p))) * 0x1p-31f;
  }
}

Result<void> read_exactly(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(filesystem_error());
    }
    if (n == 0) return fail(peaks_unavailable());
    buffer += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Folds the frames of the audio at 48000 Hz, in order, into the buckets that hold them.
// Bucket i holds frames [first[i], end[i]); with fewer frames than buckets, one frame
// lies in several.
class PeakBuckets {
 public:
  explicit PeakBuckets(uint64_t frames) : frames_(frames) {
    for (size_t i = 0; i < kPeakBuckets; ++i) {
      first_[i] = i * frames / kPeakBuckets;
      end_[i] = std::min(std::max((i + 1) * frames / kPeakBuckets, first_[i] + 1), frames);
    }
  }

  void add(float magnitude) {
    while (lowest_ < kPeakBuckets && end_[lowest_] <= next_) ++lowest_;
    for (size_t i = lowest_; i < kPeakBuckets && first_[i] <= next_; ++i) {
      peaks_[i] = std::max(peaks_[i], magnitude);
    }
    ++next_;
  }

  bool full() const { return next_ >= frames_; }

  std::vector<float> scaled() const {
    std::vector<float> peaks(peaks_.begin(), peaks_.end());
    const float loudest = *std::max_element(peaks.begin(), peaks.end());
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
  auto layout = pcm_layout(*wav);
  if (!layout) return fail(peaks_unavailable());
  auto fd = audio::open_for_reading(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(filesystem_error());
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < 44 || size > audio::kMaxDecodeBytes) return fail(peaks_unavailable());

  const uint16_t channels = layout->channels;
  const uint32_t rate = layout->rate;
  const size_t bytes_per_sample = (layout->bits + 7u) / 8u;
  const uint64_t n = wav->data_length / layout->block_align;
  // Frames at 48000 Hz, as the linear resampler makes them.
  const uint64_t m = rate == kPeakRate ? n : (n * kPeakRate + rate / 2) / rate;
  PeakBuckets buckets(m);

  // The last two source frames: the resampler only ever blends neighbours.
  std::array<float, 2> previous{};
  std::array<float, 2> current{};
  uint64_t next_out = 0;
  auto emit_ready = [&](uint64_t k) {
    while (next_out < m) {
      const uint64_t e = next_out * rate;
      const uint64_t i0 = std::min(n - 1, e / kPeakRate);
      const uint64_t i1 = std::min(n - 1, i0 + 1);
      if (i1 > k) break;
      const float t = static_cast<float>(e % kPeakRate) / 48000.0f;
      float magnitude = 0.0f;
      for (uint16_t c = 0; c < channels; ++c) {
        const float x0 = i0 == k ? current[c] : previous[c];
        const float x1 = current[c];
        magnitude = std::max(magnitude, std::fabs((x1 - x0) * t + x0));
      }
      buckets.add(magnitude);
      ++next_out;
    }
  };

  std::vector<uint8_t> block(kFramesPerRead * layout->block_align);
  uint64_t frame = 0;
  for (uint64_t done = 0; done < wav->data_length;) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(block.size(), wav->data_length - done));
    if (auto r = read_exactly(fd->get(), block.data(), take, wav->data_offset + done); !r) {
      return fail(r.error());
    }
    for (const uint8_t* p = block.data(); p < block.data() + take; ++frame) {
      previous = current;
      for (uint16_t c = 0; c < channels; ++c, p += bytes_per_sample) {
        const float v = decode_sample(p, *layout);
        if (!std::isfinite(v)) return fail(peaks_unavailable());
        current[c] = std::clamp(v, -1.0f, 1.0f);
      }
      if (rate == kPeakRate) {
        buckets.add(channels == 1 ? std::fabs(current[0])
                                  : std::max(std::fabs(current[0]), std::fabs(current[1])));
      } else {
        emit_ready(frame);
      }
    }
    done += take;
  }
  if (!buckets.full()) return fail(peaks_unavailable());
  return buckets.scaled();
}

Result<JobAudio> load_job_audio(const std::filesystem::path& data_root,
                                database::AudioArtifact artifact) {
  auto path = database::resolve_relative_path(data_root, artifact.relative_path);
  if (!path) return fail(path.error());
  auto format = audio::detect_audio_format(artifact.relative_path);
  if (!format) return fail(format.error());
  if (auto valid = audio::validate_audio_file(*path, *format); !valid) return fail(valid.error());
  std::vector<float> peaks;
  if (*format == AudioFormat::kWav) {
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
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto artifact = find_job_audio_artifact(state.database_handle, request.id);
  if (!artifact) return fail(artifact.error());
  if (!*artifact) return std::optional<JobAudio>();
  auto audio = load_job_audio(state.data_root, std::move(**artifact));
  if (!audio) return fail(audio.error());
  return std::optional<JobAudio>(std::move(*audio));
}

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
