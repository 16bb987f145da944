/*
 * Checks the effects by running lists of marks over synthetic signals and comparing the samples,
 * often for exact equality, with a recomputed formula or with another list that must give the same
 * result. Exact comparison works because the signals use fixed seeds and the expected values
 * repeat the same float operations in the same order. The in-memory tests go through run, while
 * the last two use real files in a temporary directory to cover reading, writing and errors.
 */
#include "infrastructure/audio/audio_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace quorlen::audio {
namespace {

using Kind = TtsTextEffectKind;
using quorlen::testing::TempDir;

TtsTextEffect effect(Kind kind, std::optional<std::string> value = std::nullopt) {
  TtsTextEffect e;
  e.kind = kind;
  e.value = std::move(value);
  e.start = 0;
  e.end = 4;
  return e;
}

PcmAudio constant(float value, size_t frames, uint16_t channels = 1) {
  PcmAudio a;
  // sample_rate stays at PcmAudio's default; the frame counts in the tests, such as 1920 for 40
  // ms, rest on it being 48 kHz.
  a.channels = channels;
  a.samples.assign(frames * channels, value);
  return a;
}

// A speech-like test signal: two partials under a slow swell, with a little noise.
PcmAudio voice_like(size_t frames, uint16_t channels) {
  PcmAudio a;
  a.channels = channels;
  a.samples.resize(frames * channels);
  uint32_t s = 1;
  for (size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    // The swell moves between 0 and 1 three times a second, so the signal stays within about 0.61:
    // 0.4 + 0.2 from the partials and 0.01 from the noise.
    const float swell = 0.5f + 0.5f * std::sin(6.2831855f * 3.0f * t);
    for (size_t c = 0; c < channels; ++c) {
      s = s * 1664525u + 1013904223u;
      const float noise = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
      a.samples[i * channels + c] = swell * (0.4f * std::sin(6.2831855f * 220.0f * t) +
                                             0.2f * std::sin(6.2831855f * 1330.0f * t + c)) +
                                    0.02f * noise;
    }
  }
  return a;
}

// audio is taken by value, so the caller's input survives for later comparisons. A failed call is
// reported with its error code.
PcmAudio run(PcmAudio audio, std::vector<TtsTextEffect> effects) {
  auto r = apply_audio_effects_to(audio, effects);
  EXPECT_TRUE(r) << (r ? "" : r.error().code);
  return audio;
}

float peak(const PcmAudio& a) {
  float p = 0.0f;
  for (float x : a.samples) p = std::max(p, std::fabs(x));
  return p;
}

TEST(AudioEffects, SoftOnDcSettlesAt086) {
  PcmAudio out = run(constant(0.5f, 48000), {effect(Kind::kSoft)});
  EXPECT_NEAR(out.samples.back(), 0.43f, 1e-6f);
  // 30159.291 is 2 pi times 4800. The filter starts at 0, so the first low-pass value is 0.5 * (1
  // - a).
  const float a = std::exp(-30159.291f / 48000.0f);
  EXPECT_FLOAT_EQ(out.samples.front(), 0.08f * 0.5f + 0.78f * (0.5f * (1.0f - a)));
  // Listing soft twice must not filter twice.
  EXPECT_EQ(run(constant(0.5f, 480), {effect(Kind::kSoft), effect(Kind::kSoft)}).samples,
            run(constant(0.5f, 480), {effect(Kind::kSoft)}).samples);
}

TEST(AudioEffects, FixedOrderWhateverTheList) {
  const PcmAudio input = voice_like(4800, 2);
  PcmAudio breath_first = run(input, {effect(Kind::kBreath), effect(Kind::kSoft)});
  PcmAudio soft_first = run(input, {effect(Kind::kSoft), effect(Kind::kBreath)});
  EXPECT_EQ(breath_first.samples, soft_first.samples);
  // Soft ran on the segment only; the breath was appended after it, unfiltered.
  PcmAudio soft_only = run(input, {effect(Kind::kSoft)});
  PcmAudio breath_only = run(input, {effect(Kind::kBreath)});
  ASSERT_EQ(breath_first.samples.size(), input.samples.size() + (1920 + 16800) * 2);
  EXPECT_TRUE(
      std::equal(soft_only.samples.begin(), soft_only.samples.end(), breath_first.samples.begin()));
  // Breath appended to the unfiltered input must match the one appended after soft, which shows
  // that its noise does not depend on the samples before it.
  EXPECT_TRUE(std::equal(breath_only.samples.begin() + input.samples.size(),
                         breath_only.samples.end(),
                         breath_first.samples.begin() + input.samples.size()));

  // Every step together, listed backwards, equals the steps run one by one in order.
  PcmAudio all = run(
      input, {effect(Kind::kBreath), effect(Kind::kEmphasis, "local:moderate"), effect(Kind::kDrc),
              effect(Kind::kWhisper), effect(Kind::kTimbre, "0.5"), effect(Kind::kSoft)});
  // Equality holds bit for bit because a step hands on nothing but the samples, so splitting the
  // run into separate calls changes nothing.
  PcmAudio stepwise = input;
  for (const auto& e :
       {effect(Kind::kSoft), effect(Kind::kTimbre, "0.5"), effect(Kind::kWhisper),
        effect(Kind::kDrc), effect(Kind::kEmphasis, "local:moderate"), effect(Kind::kBreath)}) {
    stepwise = run(stepwise, {e});
  }
  EXPECT_EQ(all.samples, stepwise.samples);
}

TEST(AudioEffects, TimbreReadsOnlyTheLastOne) {
  const PcmAudio input = voice_like(2400, 1);
  EXPECT_EQ(run(input, {effect(Kind::kTimbre, "0")}).samples, input.samples);
  // A last entry without a value, or with text that is no number, turns the tilt off rather than
  // falling back to the 0.5 before it.
  EXPECT_EQ(run(input, {effect(Kind::kTimbre, "0.5"), effect(Kind::kTimbre)}).samples,
            input.samples);
  EXPECT_EQ(run(input, {effect(Kind::kTimbre, "0.5"), effect(Kind::kTimbre, "loud")}).samples,
            input.samples);
  EXPECT_NE(run(input, {effect(Kind::kTimbre), effect(Kind::kTimbre, "0.5")}).samples,
            input.samples);

  PcmAudio bright = run(input, {effect(Kind::kTimbre, "1")});
  // 17592.92 is 2 pi times 2800. The loop repeats the filter's operations in the same order, so
  // ASSERT_EQ can ask for identical floats.
  const float p = std::exp(-17592.92f / 48000.0f);
  float lp = 0.0f;
  for (size_t i = 0; i < input.samples.size(); ++i) {
    const float x = input.samples[i];
    lp = lp + (x - lp) * (1.0f - p);
    ASSERT_EQ(bright.samples[i], std::clamp(x + 0.9f * 1.0f * (x - lp), -1.0f, 1.0f)) << i;
  }
  // Values beyond the range are clamped to it.
  EXPECT_EQ(run(input, {effect(Kind::kTimbre, "7")}).samples, bright.samples);
  EXPECT_EQ(run(input, {effect(Kind::kTimbre, "-3")}).samples,
            run(input, {effect(Kind::kTimbre, "-1")}).samples);
}

TEST(AudioEffects, DrcOnAConstantSettlesAtTheCompressedLevel) {
  struct Case {
    float level;
    float settled;
  };
  // Two levels lie above the threshold: 0.8 becomes 0.32 * 1.35 = 0.432 and -0.5 becomes -0.245 *
  // 1.35 = -0.33075. The third, 0.1, lies below it and takes the make-up gain alone.
  for (auto c : {Case{0.8f, (0.16f + (0.8f - 0.16f) * 0.25f) * 1.35f}, Case{0.1f, 0.135f},
                 Case{-0.5f, -(0.16f + (0.5f - 0.16f) * 0.25f) * 1.35f}}) {
    SCOPED_TRACE(c.level);
    // 96000 frames are two seconds, more than sixteen release times, so envelope and gain have
    // settled by the last sample.
    PcmAudio out = run(constant(c.level, 96000, 2), {effect(Kind::kDrc)});
    EXPECT_NEAR(out.samples.back(), c.settled, 1e-5f);
    // The last two samples are the two channels of the final frame.
    EXPECT_EQ(out.samples[out.samples.size() - 1], out.samples[out.samples.size() - 2]);
  }
}

TEST(AudioEffects, LocalEmphasisGain) {
  PcmAudio input = voice_like(9600, 1);
  // The signal is raised from about 0.61 at most, so that the moderate boost reaches the 0.98 cap
  // tested below.
  for (float& x : input.samples) x *= 1.4f;
  // Reduced: tilt then a plain 0.62, no cap.
  PcmAudio reduced = run(input, {effect(Kind::kEmphasis, "local:reduced")});
  PcmAudio expected = input;
  apply_tilt_filter(expected, -0.24f);
  for (float& x : expected.samples) x = std::clamp(x * 0.62f, -1.0f, 1.0f);
  EXPECT_EQ(reduced.samples, expected.samples);

  // Moderate: 1.18 would push the peak past 0.98, so the gain is 0.98 / peak.
  PcmAudio tilted = input;
  apply_tilt_filter(tilted, 0.16f);
  // Guards the premise: the tilted peak must exceed about 0.83, or the cap would not act and the
  // next check would prove nothing about it.
  ASSERT_GT(peak(tilted) * 1.18f, 0.98f);
  PcmAudio moderate = run(input, {effect(Kind::kEmphasis, "local:moderate")});
  EXPECT_NEAR(peak(moderate), 0.98f, 1e-6f);

  // A quiet input takes the full gain.
  PcmAudio quiet = input;
  for (float& x : quiet.samples) x *= 0.25f;
  PcmAudio quiet_tilted = quiet;
  apply_tilt_filter(quiet_tilted, 0.16f);
  EXPECT_FLOAT_EQ(peak(run(quiet, {effect(Kind::kEmphasis, "local:moderate")})),
                  peak(quiet_tilted) * 1.18f);

  // Strong: tilt, compression, capped gain. Only the last mark counts.
  PcmAudio strong_expected = input;
  apply_tilt_filter(strong_expected, 0.38f);
  apply_dynamic_range_compression(strong_expected);
  PcmAudio strong =
      run(input, {effect(Kind::kEmphasis, "local:reduced"), effect(Kind::kEmphasis, "moderate"),
                  effect(Kind::kEmphasis, "local:strong")});
  // The cap is measured after the compression, which is why the peak is taken from strong_expected
  // and not from the input.
  const float gain = std::min(1.32f, 0.98f / peak(strong_expected));
  for (float& x : strong_expected.samples) x = std::clamp(x * gain, -1.0f, 1.0f);
  EXPECT_EQ(strong.samples, strong_expected.samples);
  // Without the "local:" prefix the mark gives no level, and the samples stay as they are.
  EXPECT_EQ(run(input, {effect(Kind::kEmphasis, "strong")}).samples, input.samples);
}

TEST(AudioEffects, BreathAppends40MsSilenceThen350MsNoise) {
  PcmAudio out = run(constant(0.25f, 48000), {effect(Kind::kBreath)});
  ASSERT_EQ(out.samples.size(), 66720u);
  EXPECT_EQ(out.samples[47999], 0.25f);
  for (size_t i = 48000; i < 48000 + 1920; ++i) ASSERT_EQ(out.samples[i], 0.0f) << i;
  EXPECT_EQ(out.samples[48000 + 1920], 0.0f);  // the swell starts at sin 0
  // The bounds are loose: the noise must be present, yet stay under its scale factor of 0.14.
  float loudest = 0.0f;
  for (size_t i = 48000 + 1920; i < out.samples.size(); ++i) {
    loudest = std::max(loudest, std::fabs(out.samples[i]));
  }
  EXPECT_GT(loudest, 0.005f);
  EXPECT_LT(loudest, 0.14f);

  // Both channels of a frame get the same noise value, so each pair past the 10 input frames must
  // be equal.
  PcmAudio stereo = run(constant(0.0f, 10, 2), {effect(Kind::kBreath)});
  ASSERT_EQ(stereo.samples.size(), (10u + 1920 + 16800) * 2);
  for (size_t f = 10; f < stereo.samples.size() / 2; ++f) {
    ASSERT_EQ(stereo.samples[2 * f], stereo.samples[2 * f + 1]);
  }
  // The generator restarts every call.
  EXPECT_TRUE(std::equal(out.samples.begin() + 48000, out.samples.end(),
                         run(constant(0.0f, 5), {effect(Kind::kBreath)}).samples.begin() + 5));
}

TEST(AudioEffects, WhisperOnSilenceIsSilence) {
  PcmAudio out = run(constant(0.0f, 5000, 2), {effect(Kind::kWhisper)});
  EXPECT_EQ(out.samples, std::vector<float>(10000, 0.0f));
}

PcmAudio white_noise(size_t frames, uint16_t channels) {
  PcmAudio a;
  a.channels = channels;
  a.samples.resize(frames * channels);
  uint32_t s = 7;
  for (float& x : a.samples) {
    s = s * 1664525u + 1013904223u;
    x = 0.3f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return a;
}

TEST(AudioEffects, WhisperKeepsLengthAndLevelAndIsRepeatable) {
  // On noise the envelope follows the spectrum closely, so the level stays near the
  // input's (the gain clamp only bites on peaky spectra).
  const PcmAudio input = white_noise(24000, 2);
  PcmAudio a = run(input, {effect(Kind::kWhisper)});
  PcmAudio b = run(input, {effect(Kind::kWhisper)});
  ASSERT_EQ(a.samples.size(), input.samples.size());
  EXPECT_EQ(a.samples, b.samples);
  double in_energy = 0, out_energy = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    ASSERT_TRUE(std::isfinite(a.samples[i]));
    in_energy += input.samples[i] * input.samples[i];
    out_energy += a.samples[i] * a.samples[i];
  }
  const double ratio = std::sqrt(out_energy / in_energy);
  // The bounds let the RMS level drop by about 8 dB or rise by about 6 dB.
  EXPECT_GT(ratio, 0.4);
  EXPECT_LT(ratio, 2.0);
  EXPECT_NE(a.samples, input.samples);
  // Both channels share the phases but keep their own envelopes.
  EXPECT_NE(a.samples[1000], a.samples[1001]);
}

TEST(AudioEffects, IgnoresOtherKinds) {
  const PcmAudio input = voice_like(480, 1);
  EXPECT_EQ(run(input, {effect(Kind::kRate, "2"), effect(Kind::kStyle, "cheerful"),
                        effect(Kind::kVoice, "x")})
                .samples,
            input.samples);
}

TEST(AudioEffectsFiles, SameInputGivesIdenticalFiles) {
  TempDir dir;
  auto source = dir / "source.wav";
  ASSERT_TRUE(write_pcm16_wav(voice_like(12000, 1), source));
  const auto before = std::filesystem::file_size(source);
  const std::vector<TtsTextEffect> effects = {effect(Kind::kWhisper), effect(Kind::kBreath),
                                              effect(Kind::kEmphasis, "local:strong")};
  // Each run needs its own new output path, since an existing file is refused.
  ASSERT_TRUE(apply_audio_effects(source, dir / "a.wav", effects));
  ASSERT_TRUE(apply_audio_effects(source, dir / "b.wav", effects));
  auto bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes(dir / "a.wav"), bytes(dir / "b.wav"));
  // 44 header bytes plus 30720 mono frames of two bytes make 61484.
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 44u + (12000u + 1920 + 16800) * 2);
  EXPECT_EQ(std::filesystem::file_size(source), before);
}

TEST(AudioEffectsFiles, ErrorsOfReadingAndWritingPassThrough) {
  TempDir dir;
  auto not_pcm = dir / "x.wav";
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is read.
  std::ofstream(not_pcm) << std::string(100, 'x');
  auto bad = apply_audio_effects(not_pcm, dir / "out.wav", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "audio_invalid");
  // Reading fails before the output is created, so no file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));

  auto source = dir / "s.wav";
  ASSERT_TRUE(write_silence_wav(source, 10));
  // Naming the source as its own output must fail, because the output has to be a new file; this
  // keeps a source from being overwritten.
  auto taken = apply_audio_effects(source, source, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), filesystem_error());
}

}  // namespace
}  // namespace quorlen::audio
