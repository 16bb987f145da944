#include "infrastructure/audio/whisper_effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorlen::audio {
namespace {

constexpr int kN = 1024;
constexpr int kBins = 513;

// The whisper step as written out plainly, in double precision: a direct DFT in both
// directions (unnormalised), per-bin means, and overlap-add into buffers as long as
// the audio. Only the generator and the 2πu angles are taken in single precision, as
// they define the phases.
std::vector<double> reference_whisper(const PcmAudio& audio) {
  const double rate = audio.sample_rate;
  const int h =
      std::clamp(static_cast<int>((audio.sample_rate / 2 + 245760) / audio.sample_rate), 2, 32);
  std::vector<double> cosine(kN), sine(kN), window(kN);
  for (int m = 0; m < kN; ++m) {
    cosine[m] = std::cos(2 * M_PI * m / kN);
    sine[m] = std::sin(2 * M_PI * m / kN);
    window[m] = 0.5 - 0.5 * std::cos(2 * M_PI * m / 1023.0);
  }
  const size_t channels = audio.channels;
  const int64_t n = static_cast<int64_t>(audio.frame_count());
  std::vector<double> out(audio.samples.size(), 0.0);
  for (size_t ch = 0; ch < channels; ++ch) {
    std::vector<double> acc(static_cast<size_t>(n)), wsum(static_cast<size_t>(n));
    uint32_t s = 0x4D595DF4u;
    for (int64_t c = 0; c <= n; c += 256) {
      std::vector<double> x(kN);
      for (int k = 0; k < kN; ++k) {
        const int64_t idx = c - 512 + k;
        if (idx >= 0 && idx < n) x[k] = audio.samples[idx * channels + ch] * window[k];
      }
      std::vector<double> re(kBins), im(kBins);
      double energy = 0;
      for (int k = 0; k < kBins; ++k) {
        for (int t = 0; t < kN; ++t) {
          re[k] += x[t] * cosine[(k * t) % kN];
          im[k] -= x[t] * sine[(k * t) % kN];
        }
        energy += re[k] * re[k] + im[k] * im[k];
      }
      if (energy <= 1e-8) continue;
      std::vector<double> level(kBins), envelope(kBins);
      for (int k = 0; k < kBins; ++k) level[k] = std::log(std::hypot(re[k], im[k]) + 1e-7);
      double envelope_energy = 0;
      for (int k = 0; k < kBins; ++k) {
        const int lo = std::max(0, k - h);
        const int hi = std::min(kBins, k + h + 1);
        double sum = 0;
        for (int j = lo; j < hi; ++j) sum += level[j];
        const double f = k * rate / 1024;
        envelope[k] = std::max(std::exp(sum / (hi - lo)) - 1e-7, 0.0) * f / (f + 120) *
                      (0.82 + 0.38 * std::sqrt(f / (rate / 2)));
        envelope_energy += envelope[k] * envelope[k];
      }
      const double gain =
          envelope_energy > 1e-8 ? std::clamp(std::sqrt(energy / envelope_energy), 0.55, 2.2) : 0;
      std::vector<double> yr(kBins), yi(kBins);
      for (int k = 1; k < kBins; ++k) {
        s = s * 1664525u + 1013904223u;
        const float u = static_cast<float>(s >> 8) / 16777215.0f;
        const double a = envelope[k] * gain;
        if (k < kBins - 1) {
          const double angle = 6.2831855f * u;
          yr[k] = a * std::cos(angle);
          yi[k] = a * std::sin(angle);
        } else {
          yr[k] = u < 0.5f ? -a : a;
        }
      }
      for (int t = 0; t < kN; ++t) {
        double y = yr[0] + yr[kBins - 1] * (t % 2 == 0 ? 1 : -1);
        for (int k = 1; k < kBins - 1; ++k) {
          const int m = (k * t) % kN;
          y += 2 * (yr[k] * cosine[m] - yi[k] * sine[m]);
        }
        const int64_t idx = c - 512 + t;
        if (idx < 0 || idx >= n) continue;
        acc[idx] += y / 1024 * window[t];
        wsum[idx] += window[t] * window[t];
      }
    }
    for (int64_t t = 0; t < n; ++t) {
      out[t * channels + ch] =
          wsum[t] > 0x1p-23 ? std::clamp(acc[t] / wsum[t] * 0.88, -1.0, 1.0) : 0;
    }
  }
  return out;
}

// Two partials under a swell with a little noise, silent over [gap_from, gap_to) so
// that some frames are skipped and some only partly filled.
PcmAudio bursts(size_t frames, uint16_t channels, uint32_t rate, size_t gap_from, size_t gap_to) {
  PcmAudio a;
  a.channels = channels;
  a.sample_rate = rate;
  a.samples.resize(frames * channels);
  uint32_t s = 3;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (size_t c = 0; c < channels; ++c) {
      s = s * 1664525u + 1013904223u;
      const double noise = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
      const bool silent = i >= gap_from && i < gap_to;
      a.samples[i * channels + c] =
          silent ? 0.0f
                 : static_cast<float>((0.5 + 0.4 * std::sin(2 * M_PI * 3 * t)) *
                                          (0.35 * std::sin(2 * M_PI * 180 * t) +
                                           0.15 * std::sin(2 * M_PI * (1400 + 300 * c) * t)) +
                                      0.03 * noise);
    }
  }
  return a;
}

TEST(WhisperEffect, FollowsThePlainComputation) {
  struct Case {
    const char* name;
    PcmAudio audio;
  };
  const Case cases[] = {
      // Not a multiple of the hop, with a gap longer than a frame.
      {"stereo with a gap", bursts(6100, 2, 48000, 1500, 3400)},
      // A multiple of the hop: the last centre is the frame count itself.
      {"mono, 2048 frames", bursts(2048, 1, 48000, 0, 0)},
      // Shorter than one frame.
      {"300 frames", bursts(300, 2, 48000, 0, 0)},
      // Another rate: a wider mean (15 bins each side).
      {"16 kHz", bursts(3000, 1, 16000, 0, 0)},
  };
  for (const Case& c : cases) {
    const std::vector<double> want = reference_whisper(c.audio);
    for (const FloatMath* math : {&float_math(), &scalar_float_math()}) {
      SCOPED_TRACE(std::string(c.name) + (math == &float_math() ? " (chosen)" : " (scalar)"));
      PcmAudio got = c.audio;
      ASSERT_TRUE(apply_whisper(got, *math).has_value());
      ASSERT_EQ(got.samples.size(), want.size());
      double worst = 0;
      double loudest = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(got.samples[i] - want[i]));
        loudest = std::max(loudest, std::fabs(want[i]));
      }
      EXPECT_LT(worst, 1e-4) << "loudest " << loudest;
      EXPECT_GT(loudest, 0.05);
    }
  }
}

}  // namespace
}  // namespace quorlen::audio
