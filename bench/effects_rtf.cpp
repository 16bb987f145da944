// Real-time factor of the audio effects on ten minutes of stereo audio, file reading
// and writing excluded. Last line: "rtf <processing time / audio time>".
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "infrastructure/audio/audio_effects.h"

using namespace quorlen;

namespace {

constexpr size_t kFrames = 48000 * 600;
constexpr int kRuns = 3;

// Non-silent stereo: a gliding tone under a syllable-rate swell plus noise.
audio::PcmAudio test_audio() {
  audio::PcmAudio pcm;
  pcm.channels = 2;
  pcm.sample_rate = 48000;
  pcm.samples.resize(kFrames * 2);
  bench::Noise noise(99);
  double phase = 0.0;
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    phase += 2.0 * M_PI * (180.0 + 60.0 * std::sin(2.0 * M_PI * 0.3 * t)) / 48000.0;
    const double swell = 0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t);
    const float tone = static_cast<float>(0.35 * swell * std::sin(phase));
    pcm.samples[2 * i] = tone + 0.03f * noise.next();
    pcm.samples[2 * i + 1] = 0.8f * tone + 0.03f * noise.next();
  }
  return pcm;
}

TtsTextEffect local(TtsTextEffectKind kind, std::optional<std::string> value = std::nullopt) {
  TtsTextEffect e;
  e.kind = kind;
  e.value = std::move(value);
  return e;
}

}  // namespace

int main() {
  const audio::PcmAudio source = test_audio();
  const std::vector<TtsTextEffect> effects = {
      local(TtsTextEffectKind::kSoft),
      local(TtsTextEffectKind::kTimbre, "0.5"),
      local(TtsTextEffectKind::kWhisper),
      local(TtsTextEffectKind::kDrc),
      local(TtsTextEffectKind::kEmphasis, "local:strong"),
      local(TtsTextEffectKind::kBreath),
  };
  const double audio_seconds = static_cast<double>(kFrames) / 48000.0;
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    audio::PcmAudio work = source;
    bool ok = true;
    times.push_back(bench::time_seconds(
        [&] { ok = audio::apply_audio_effects_to(work, effects).has_value(); }));
    if (!ok) {
      std::fprintf(stderr, "apply_audio_effects_to failed\n");
      return 1;
    }
    std::printf("run %d: %.3f s for %.0f s of stereo audio (%zu frames out)\n", run, times.back(),
                audio_seconds, work.frame_count());
  }
  const double median = bench::median(times);
  std::printf("median %.3f s over %d runs; soft, timbre 0.5, whisper, drc, local:strong, breath\n",
              median, kRuns);
  std::printf("rtf %.5f\n", median / audio_seconds);
  return 0;
}
