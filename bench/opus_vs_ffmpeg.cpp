// Times our Ogg Opus export of ten minutes of pink noise against the ffmpeg program
// encoding the same file with matching settings. Last line: "ratio <ours / ffmpeg>".
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "infrastructure/audio/ogg_writer.h"
#include "infrastructure/audio/wav.h"

using namespace quorlen;

namespace {

constexpr size_t kFrames = 48000 * 600;
constexpr int kRuns = 5;

audio::PcmAudio pink_noise() {
  audio::PcmAudio pcm;
  pcm.channels = 1;
  pcm.sample_rate = 48000;
  pcm.samples = bench::pink_noise(kFrames);
  return pcm;
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const auto wav = dir.path() / "pink.wav";
  if (auto r = audio::write_pcm16_wav(pink_noise(), wav); !r) {
    std::fprintf(stderr, "writing the source failed: %s\n", r.error().code.c_str());
    return 1;
  }

  std::vector<double> ours, theirs;
  for (int run = 0; run < kRuns; ++run) {
    const auto out = dir.path() / ("ours-" + std::to_string(run) + ".ogg");
    bool ok = true;
    ours.push_back(bench::time_seconds([&] { ok = audio::encode_ogg_opus(wav, out).has_value(); }));
    if (!ok) {
      std::fprintf(stderr, "encode_ogg_opus failed\n");
      return 1;
    }
    const auto ref = dir.path() / ("ffmpeg-" + std::to_string(run) + ".ogg");
    int status = 0;
    theirs.push_back(bench::time_seconds([&] {
      status = bench::run_quietly({"ffmpeg",      "-nostdin",
                                   "-y",          "-i",
                                   wav.string(),  "-c:a",
                                   "libopus",     "-b:a",
                                   "48k",         "-vbr",
                                   "constrained", "-compression_level",
                                   "9",           "-frame_duration",
                                   "20",          "-application",
                                   "audio",       "-cutoff",
                                   "20000",       ref.string()});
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
