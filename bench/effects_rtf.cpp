// Real-time factor of the audio effects on ten minutes of stereo audio, file reading
// and writing excluded: the whole chain, then each step alone, in turns, each run on a
// freshly decoded copy. Medians of wall and processor time. Last line: "rtf <wall time / audio
// time>" of the whole chain.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "infrastructure/audio/audio_effects.h"

using namespace quorlen;

namespace {

constexpr size_t kFrames = 48000 * 600;
constexpr int kRuns = 5;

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

// One effects list and its times.
struct Measured {
  std::string name;
  std::vector<TtsTextEffect> effects;
  std::vector<double> wall;
  std::vector<double> cpu;
};

}  // namespace

int main() {
  // Each run decodes its copy from a file, untimed, so its buffer is the one the job
  // worker's effects get.
  bench::ScratchDir dir;
  const auto source = dir.path() / "source.wav";
  if (!audio::write_pcm16_wav(test_audio(), source)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  std::vector<Measured> measured = {
      {"chain",
       {local(TtsTextEffectKind::kSoft), local(TtsTextEffectKind::kTimbre, "0.5"),
        local(TtsTextEffectKind::kWhisper), local(TtsTextEffectKind::kDrc),
        local(TtsTextEffectKind::kEmphasis, "local:strong"), local(TtsTextEffectKind::kBreath)},
       {},
       {}},
      {"soft", {local(TtsTextEffectKind::kSoft)}, {}, {}},
      {"timbre 0.5", {local(TtsTextEffectKind::kTimbre, "0.5")}, {}, {}},
      {"whisper", {local(TtsTextEffectKind::kWhisper)}, {}, {}},
      {"drc", {local(TtsTextEffectKind::kDrc)}, {}, {}},
      {"local:strong", {local(TtsTextEffectKind::kEmphasis, "local:strong")}, {}, {}},
      {"breath", {local(TtsTextEffectKind::kBreath)}, {}, {}},
  };
  const double audio_seconds = static_cast<double>(kFrames) / 48000.0;
  for (int run = 0; run < kRuns; ++run) {
    // Every other run takes the list backwards, so no step always follows the same one.
    for (size_t i = 0; i < measured.size(); ++i) {
      Measured& m = measured[run % 2 == 0 ? i : measured.size() - 1 - i];
      auto decoded = audio::read_pcm_wav(source);
      if (!decoded) {
        std::fprintf(stderr, "read_pcm_wav failed\n");
        return 1;
      }
      audio::PcmAudio& work = *decoded;
      bool ok = true;
      const bench::Timing t = bench::time_call(
          [&] { ok = audio::apply_audio_effects_to(work, m.effects).has_value(); });
      if (!ok) {
        std::fprintf(stderr, "apply_audio_effects_to failed (%s)\n", m.name.c_str());
        return 1;
      }
      m.wall.push_back(t.wall);
      m.cpu.push_back(t.cpu);
    }
    std::printf("run %d: chain %.3f s wall, %.3f s processor for %.0f s of stereo audio\n", run,
                measured[0].wall.back(), measured[0].cpu.back(), audio_seconds);
  }
  for (const Measured& m : measured) {
    std::printf("%-13s median %.3f s wall (range %.3f-%.3f), %.3f s processor, rtf %.5f\n",
                m.name.c_str(), bench::median(m.wall),
                *std::min_element(m.wall.begin(), m.wall.end()),
                *std::max_element(m.wall.begin(), m.wall.end()), bench::median(m.cpu),
                bench::median(m.wall) / audio_seconds);
  }
  std::printf("processor rtf %.5f\n", bench::median(measured[0].cpu) / audio_seconds);
  std::printf("rtf %.5f\n", bench::median(measured[0].wall) / audio_seconds);
  return 0;
}
