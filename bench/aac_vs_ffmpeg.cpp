// Times the converter tool (build/afconvert) turning ten minutes of pink noise into
// M4A AAC against the ffmpeg program with the same encoder and bit rate. Last line:
// "ratio <ours / ffmpeg>".
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "infrastructure/audio/wav.h"

using namespace quorlen;

namespace {

constexpr size_t kFrames = 48000 * 600;
constexpr int kRuns = 5;

}  // namespace

int main() {
  bench::ScratchDir dir;
  const auto wav = dir.path() / "pink.wav";
  audio::PcmAudio pcm;
  pcm.channels = 1;
  pcm.sample_rate = 48000;
  pcm.samples = bench::pink_noise(kFrames);
  if (auto r = audio::write_pcm16_wav(pcm, wav); !r) {
    std::fprintf(stderr, "writing the source failed: %s\n", r.error().code.c_str());
    return 1;
  }
  pcm.samples = {};

  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    const auto out = dir.path() / ("ours-" + std::to_string(run) + ".m4a");
    int status = 0;
    ours.push_back(bench::time_seconds([&] {
      status = bench::run_quietly({AFCONVERT_BIN, "-f", "m4af", "-d", "aac", "-q", "127", "-b",
                                   "128000", wav.string(), out.string()});
    }));
    if (status != 0) {
      std::fprintf(stderr, "afconvert failed (status %d)\n", status);
      return 1;
    }
    const auto ref = dir.path() / ("ffmpeg-" + std::to_string(run) + ".m4a");
    theirs.push_back(bench::time_seconds([&] {
      status = bench::run_quietly({"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-c:a", "aac",
                                   "-b:a", "128000", "-f", "ipod", ref.string()});
    }));
    if (status != 0) {
      std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
      return 1;
    }
    std::printf("run %d: ours %.3f s (%ju bytes), ffmpeg %.3f s (%ju bytes)\n", run, ours.back(),
                static_cast<uintmax_t>(std::filesystem::file_size(out)), theirs.back(),
                static_cast<uintmax_t>(std::filesystem::file_size(ref)));
  }
  const double a = bench::median(ours);
  const double b = bench::median(theirs);
  std::printf("median ours %.3f s, ffmpeg %.3f s over %d runs of 600 s mono\n", a, b, kRuns);
  std::printf("ratio %.3f\n", a / b);
  return 0;
}
