// Peak memory of transcribe_wav on recordings far longer than one piece, against
// a short one: one hour of silence at 16 kHz; a sparse 20 GiB file (a 4 GiB
// data chunk of silence at 16 kHz, 37 hours, then sparse chunks up to 20 GiB);
// and 256 MiB at 1,000 Hz (2,147,483,632 samples at 16 kHz, 37 hours) with
// 60 s of noise at its start, so whisper runs on one whole piece. The files are
// sparse and written untimed. Each case runs in a child process of its own that
// loads the generated model (the tests' shape) and prints its peak resident
// size (getrusage ru_maxrss) with the model alone and after the transcription,
// with the length, the segments and the time. A whole-signal read would have
// held four bytes per 16 kHz sample.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "infrastructure/whisper/whisper_transcription.h"
#include "whisper_model.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTwentyGiB = 21474836480ull;

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

// A header for data_bytes of 16-bit mono at rate, the data left as a hole.
bool write_sparse_wav(const fs::path& path, std::uint32_t rate, std::uint32_t data_bytes) {
  const std::string header = whisper::testing::wav_bytes(
      {.sample_rate = rate, .data_size = static_cast<std::int64_t>(data_bytes)});
  whisper::testing::write_bytes(path, header);
  return ::truncate(path.c_str(), static_cast<off_t>(header.size() + data_bytes)) == 0;
}

// Sparse "junk" chunks after the last one, up to size bytes in all.
bool fill_with_chunks(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t pos = fs::file_size(path); ok && size - pos >= 8;) {
    const std::uint64_t payload = std::min<std::uint64_t>(size - pos - 8, 0xFFFFFFF0u);
    std::string head = "junk";
    whisper::testing::put_u32(head, static_cast<std::uint32_t>(payload));
    ok = ::pwrite(fd, head.data(), head.size(), static_cast<off_t>(pos)) == 8;
    pos += 8 + payload;
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && ok;
}

// samples of seeded noise written over the data from sample first on.
bool write_noise(const fs::path& path, std::uint64_t first, std::size_t samples) {
  std::vector<std::int16_t> noise(samples);
  bench::Noise source(99);
  for (std::int16_t& s : noise) s = static_cast<std::int16_t>(source.next() * 10000.0f);
  const std::string bytes = whisper::testing::pcm16(noise);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(44 + first * 2)) ==
                  static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

struct Case {
  const char* name;
  fs::path wav;
};

// In a child: load the model, transcribe, print; answers the exit status.
int measure(const whisper::SttCatalog& catalog, const fs::path& model_file, const Case& c) {
  auto model = whisper::load_whisper_model(catalog, model_file);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().code.c_str());
    return 1;
  }
  const double loaded = peak_mib();
  auto audio = whisper::WhisperAudio::open(c.wav);
  if (!audio) {
    std::fprintf(stderr, "%s: %s\n", c.name, audio.error().code.c_str());
    return 1;
  }
  const std::uint64_t length = audio->length();
  std::size_t segments = 0;
  bool ok = true;
  const double seconds = bench::time_seconds([&] {
    auto result = whisper::transcribe_wav(*model, c.wav, "en");
    ok = result.has_value();
    if (ok) segments = result->size();
    if (!ok) std::fprintf(stderr, "%s: %s\n", c.name, result.error().code.c_str());
  });
  if (!ok) return 1;
  const std::uint64_t file_bytes = fs::file_size(c.wav);
  std::printf(
      "%s: %.2f GiB file, %llu samples at 16 kHz (%.1f h, whole signal %.2f GiB), %zu "
      "segments, %.1f s; peak %.0f MiB with the model alone, %.0f MiB after\n",
      c.name, static_cast<double>(file_bytes) / (1 << 30), static_cast<unsigned long long>(length),
      static_cast<double>(length) / 16000.0 / 3600.0, static_cast<double>(length) * 4.0 / (1 << 30),
      segments, seconds, loaded, peak_mib());
  return 0;
}

}  // namespace

int main() {
  bench::ScratchDir scratch;
  const fs::path root = scratch.path() / "QuorlenData";
  const fs::path generated = scratch.path() / "model.bin";
  if (!testmodels::write_whisper_model(generated, testmodels::kTinyWhisperShape, 1)) {
    std::fputs("cannot write the model\n", stderr);
    return 1;
  }
  std::ifstream in(generated, std::ios::binary);
  const std::string model_bytes((std::istreambuf_iterator<char>(in)), {});
  const whisper::SttCatalog catalog =
      whisper::testing::catalog_for({model_bytes, "unused", "unused"});
  const fs::path model_file = whisper::testing::model_path(root, catalog[0]);
  whisper::testing::write_bytes(model_file, model_bytes);

  const Case cases[] = {
      {"one hour at 16 kHz", scratch.path() / "hour.wav"},
      {"20 GiB, 4 GiB of 16 kHz data", scratch.path() / "twenty.wav"},
      {"256 MiB at 1000 Hz", scratch.path() / "slow.wav"},
  };
  constexpr std::uint32_t kSlowSamples = 134217727;  // at 1000 Hz
  if (!write_sparse_wav(cases[0].wav, 16000, 2 * 57600000) ||
      !write_sparse_wav(cases[1].wav, 16000, 0xFFFFFFFEu) ||
      !fill_with_chunks(cases[1].wav, kTwentyGiB) ||
      !write_sparse_wav(cases[2].wav, 1000, 2 * kSlowSamples) ||
      !write_noise(cases[2].wav, 0, 60000)) {
    std::fputs("cannot write the recordings\n", stderr);
    return 1;
  }
  int status = 0;
  for (const Case& c : cases) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      const int code = measure(catalog, model_file, c);
      std::fflush(stdout);
      ::_exit(code);
    }
    int wait_status = 0;
    if (::waitpid(child, &wait_status, 0) != child || !WIFEXITED(wait_status) ||
        WEXITSTATUS(wait_status) != 0) {
      std::fprintf(stderr, "%s failed\n", c.name);
      status = 1;
    }
  }
  return status;
}
