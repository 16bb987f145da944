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

  return bench::compare_with_ffmpeg(
      dir.path(), "m4a", kRuns,
      [&](const std::filesystem::path& out) {
        const int status = bench::run_quietly({AFCONVERT_BIN, "-f", "m4af", "-d", "aac", "-q",
                                               "127", "-b", "128000", wav.string(), out.string()});
        if (status == 0) return true;
        std::fprintf(stderr, "afconvert failed (status %d)\n", status);
        return false;
      },
      {"ffmpeg", "-nostdin", "-y", "-i", wav.string(), "-c:a", "aac", "-b:a", "128000", "-f",
       "ipod"});
}
