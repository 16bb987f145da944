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

  return bench::compare_with_ffmpeg(
      dir.path(), "ogg", kRuns,
      [&](const std::filesystem::path& out) {
        if (audio::encode_ogg_opus(wav, out)) return true;
        std::fprintf(stderr, "encode_ogg_opus failed\n");
        return false;
      },
      {"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-c:a", "libopus", "-b:a", "48k", "-vbr",
       "constrained", "-compression_level", "9", "-frame_duration", "20", "-application",
       "audio", "-cutoff", "20000"});
}
