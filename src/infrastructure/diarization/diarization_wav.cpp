/*
 * Turns float samples into a mono 16-bit WAV file in a single forward pass. The sizes in the
 * header come from the sample count, so nothing is patched afterwards. Header and converted
 * samples share one buffer, which is written out whenever it fills and once more at the end, while
 * a small owner closes the descriptor on early returns too.
 */
#include "infrastructure/diarization/diarization_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/storage_space.h"

namespace quorlen::diarization {
namespace {

constexpr std::size_t kBufferBytes = 65536;

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// Low byte first on every machine, as RIFF requires: 16000 is 0x3E80 and becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::int16_t to_pcm16(float sample) {
  // Must come first: clamp lets a NaN through, and casting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Closes the descriptor on every path.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, possibly after another file had taken it.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> write_all(int fd, const std::string& bytes) {
  if (const int error = write_fully(fd, bytes.data(), bytes.size()); error != 0) {
    return fail(filesystem_error(error));
  }
  return {};
}

}  // namespace

Result<void> write_diarization_wav(const std::filesystem::path& path,
                                   std::span<const float> samples) {
  // Checked before the file is created, and it keeps the sizes below within 32 bits: 2147483629 x
  // 2 + 36 = 4294967294.
  if (samples.size() > kMaxDiarizationWavSamples) {
    return fail(make_error("diarization_audio_too_long", "stt.diarizationFailed", true));
  }
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(filesystem_error(errno));

  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string buffer;
  buffer.reserve(kBufferBytes);
  buffer += "RIFF";
  // 36 is "WAVE" (4), the fmt chunk (24) and the data chunk's own header (8).
  put_u32(buffer, data_bytes + 36);
  buffer += "WAVEfmt ";
  put_u32(buffer, 16);
  put_u16(buffer, 1);      // PCM
  put_u16(buffer, 1);      // channels
  put_u32(buffer, 16000);  // samples per second
  put_u32(buffer, 32000);  // bytes per second
  put_u16(buffer, 2);      // block align
  put_u16(buffer, 16);     // bits per sample
  buffer += "data";
  put_u32(buffer, data_bytes);
  for (float sample : samples) {
    put_u16(buffer, static_cast<std::uint16_t>(to_pcm16(sample)));
    if (buffer.size() >= kBufferBytes) {
      if (auto written = write_all(file.get(), buffer); !written) return written;
      buffer.clear();
    }
  }
  return write_all(file.get(), buffer);
}

}  // namespace quorlen::diarization
