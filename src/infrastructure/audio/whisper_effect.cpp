#include "infrastructure/audio/whisper_effect.h"

extern "C" {
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/tx.h>
#include <libavutil/version.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "common/shared_library.h"

namespace quorlen::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kTiny = 0x1p-23f;

constexpr int kFftLength = 1024;
constexpr int kBins = kFftLength / 2 + 1;
constexpr int kHop = 256;
constexpr int kPhases = kBins - 1;  // bins 1..512 draw one random number each

// The phase generator: s <- s * kLcgMul + kLcgAdd (mod 2^32).
constexpr uint32_t kLcgMul = 1664525u;
constexpr uint32_t kLcgAdd = 1013904223u;
constexpr int kLanes = 8;

// i steps of the generator at once: s <- s * mul + add.
struct LcgJump {
  uint32_t mul = 1;
  uint32_t add = 0;
  constexpr uint32_t operator()(uint32_t s) const { return s * mul + add; }
};
constexpr LcgJump lcg_jump(int steps) {
  LcgJump jump;
  for (int i = 0; i < steps; ++i) jump = {jump.mul * kLcgMul, jump.add * kLcgMul + kLcgAdd};
  return jump;
}
constexpr std::array<LcgJump, kLanes> make_lane_starts() {
  std::array<LcgJump, kLanes> starts;
  for (int i = 0; i < kLanes; ++i) starts[i] = lcg_jump(i + 1);
  return starts;
}
constexpr std::array<LcgJump, kLanes> kLaneStarts = make_lane_starts();
constexpr LcgJump kLaneStep = lcg_jump(kLanes);
constexpr LcgJump kFrameStep = lcg_jump(kPhases);
static_assert(kPhases % kLanes == 0);
static_assert(lcg_jump(2)(0x4D595DF4u) == (0x4D595DF4u * kLcgMul + kLcgAdd) * kLcgMul + kLcgAdd);

float clamp1(float v) { return std::clamp(v, -1.0f, 1.0f); }

// The transform library, loaded on the first effect rather than with the program.
struct Avutil {
  decltype(&av_tx_init) tx_init = nullptr;
  decltype(&av_tx_uninit) tx_uninit = nullptr;
  decltype(&av_malloc) malloc = nullptr;
  decltype(&av_free) free = nullptr;
};

const Avutil* avutil() {
  static const std::optional<Avutil> loaded = []() -> std::optional<Avutil> {
    auto library = SharedLibrary::open("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    if (!library) return std::nullopt;
    auto tx_init = library->function<decltype(av_tx_init)>("av_tx_init");
    auto tx_uninit = library->function<decltype(av_tx_uninit)>("av_tx_uninit");
    auto malloc = library->function<decltype(av_malloc)>("av_malloc");
    auto free = library->function<decltype(av_free)>("av_free");
    if (!tx_init || !tx_uninit || !malloc || !free) return std::nullopt;
    return Avutil{*tx_init, *tx_uninit, *malloc, *free};
  }();
  return loaded ? &*loaded : nullptr;
}

struct TxDeleter {
  void operator()(AVTXContext* ctx) const { avutil()->tx_uninit(&ctx); }
};
struct AvFree {
  void operator()(void* p) const { avutil()->free(p); }
};
using TxPtr = std::unique_ptr<AVTXContext, TxDeleter>;
template <typename T>
using AvBuffer = std::unique_ptr<T[], AvFree>;

// One plan of each direction and their buffers, for the whole call.
struct Transforms {
  TxPtr forward;
  TxPtr inverse;
  av_tx_fn forward_fn = nullptr;
  av_tx_fn inverse_fn = nullptr;
  AvBuffer<float> frame;          // 1024 windowed samples; then the inverse output
  AvBuffer<AVComplexFloat> bins;  // 513 bins
};

Result<Transforms> make_transforms() {
  const Avutil* av = avutil();
  if (!av) return fail(validation_error("audio_effect"));
  Transforms t;
  const float scale = 1.0f;
  AVTXContext* ctx = nullptr;
  if (av->tx_init(&ctx, &t.forward_fn, AV_TX_FLOAT_RDFT, 0, kFftLength, &scale, 0) < 0 || !ctx) {
    return fail(validation_error("audio_effect"));
  }
  t.forward.reset(ctx);
  ctx = nullptr;
  if (av->tx_init(&ctx, &t.inverse_fn, AV_TX_FLOAT_RDFT, 1, kFftLength, &scale, 0) < 0 || !ctx) {
    return fail(validation_error("audio_effect"));
  }
  t.inverse.reset(ctx);
  // A little room past the end: the transforms may touch the element after the last.
  t.frame.reset(static_cast<float*>(av->malloc((kFftLength + 2) * sizeof(float))));
  t.bins.reset(static_cast<AVComplexFloat*>(av->malloc((kBins + 1) * sizeof(AVComplexFloat))));
  if (!t.frame || !t.bins) return fail(validation_error("audio_effect"));
  return t;
}

// What does not change between frames, and the per-frame scratch arrays.
struct Shaper {
  Shaper(uint32_t rate, const FloatMath& math) : math(math) {
    const float rate_f = static_cast<float>(rate);
    const float nyquist = rate_f / 2.0f;
    half_width = std::clamp(static_cast<int>((rate / 2 + 245760) / rate), 2, 32);
    for (int k = 0; k < kFftLength; ++k) {
      window[k] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / 1023.0f);
      window_sq[k] = window[k] * window[k];
    }
    for (int k = 0; k < kBins; ++k) {
      const float f = static_cast<float>(k) * rate_f / 1024.0f;
      // The low cut, then the lift of the highs.
      bin_gain[k] = f / (f + 120.0f) * (0.82f + 0.38f * std::sqrt(f / nyquist));
    }
  }

  // Replaces the analysed bins by the envelope over the generator's phases (s runs
  // on); false, leaving s as it was, when the frame is too quiet to contribute.
  bool shape(AVComplexFloat* bins, uint32_t& s) {
    // The real transform leaves the imaginary parts of DC and Nyquist unwritten
    // (they are zero by definition); stale values there would leak into the energy.
    bins[0].im = 0.0f;
    bins[kBins - 1].im = 0.0f;
    for (int k = 0; k < kBins; ++k) power[k] = bins[k].re * bins[k].re + bins[k].im * bins[k].im;
    const float energy = sum(power.data());
    if (energy <= 1e-8f) return false;

    // ln(|X| + 1e-7), the square root taken of the power already at hand.
    for (int k = 0; k < kBins; ++k) level[k] = std::sqrt(power[k]) + 1e-7f;
    math.log(level.data(), level.data(), kBins);

    // Mean over max(0, k - h) .. min(513, k + h + 1), eight bins at a time where the
    // span is whole; each bin's terms are added in ascending order.
    const int h = half_width;
    const int width = 2 * h + 1;
    int k = h;
    for (; k + kLanes <= kBins - h; k += kLanes) {
      std::array<float, kLanes> part{};
      for (int j = k - h; j <= k + h; ++j) {
        for (int i = 0; i < kLanes; ++i) part[i] += level[j + i];
      }
      for (int i = 0; i < kLanes; ++i) envelope[k + i] = part[i] / static_cast<float>(width);
    }
    const auto mean_at = [&](int bin) {
      const int lo = std::max(0, bin - h);
      const int hi = std::min(kBins, bin + h + 1);
      float total = 0.0f;
      for (int j = lo; j < hi; ++j) total += level[j];
      envelope[bin] = total / static_cast<float>(hi - lo);
    };
    for (int bin = 0; bin < h; ++bin) mean_at(bin);
    for (; k < kBins; ++k) mean_at(k);
    math.exp(envelope.data(), envelope.data(), kBins);
    for (int k = 0; k < kBins; ++k) {
      envelope[k] = std::max(envelope[k] - 1e-7f, 0.0f) * bin_gain[k];
      power[k] = envelope[k] * envelope[k];
    }
    const float envelope_energy = sum(power.data());
    const float gain = envelope_energy > 1e-8f
                           ? std::clamp(std::sqrt(energy / envelope_energy), 0.55f, 2.2f)
                           : 0.0f;

    // Eight generator steps side by side: lane i holds the state i + 1 steps on.
    std::array<uint32_t, kLanes> lanes;
    for (int i = 0; i < kLanes; ++i) lanes[i] = kLaneStarts[i](s);
    for (int k = 0; k < kPhases; k += kLanes) {
      for (int i = 0; i < kLanes; ++i) {
        phase[k + i] = static_cast<float>(static_cast<int32_t>(lanes[i] >> 8)) / 16777215.0f;
        lanes[i] = kLaneStep(lanes[i]);
      }
    }
    s = kFrameStep(s);
    const float nyquist_u = phase[kPhases - 1];
    for (int k = 0; k < kPhases - 1; ++k) phase[k] *= kTwoPi;
    math.sin_cos(phase.data(), sines.data(), cosines.data(), kPhases - 1);

    bins[0] = {0.0f, 0.0f};
    for (int k = 1; k < kBins - 1; ++k) {
      const float amplitude = envelope[k] * gain;
      bins[k] = {amplitude * cosines[k - 1], amplitude * sines[k - 1]};
    }
    const float top = envelope[kBins - 1] * gain;
    bins[kBins - 1] = {nyquist_u < 0.5f ? -top : top, 0.0f};
    return true;
  }

  // Eight running partial sums, so the adds overlap.
  static float sum(const float* values) {
    std::array<float, kLanes> part{};
    int k = 0;
    for (; k + kLanes <= kBins; k += kLanes) {
      for (int i = 0; i < kLanes; ++i) part[i] += values[k + i];
    }
    float total = 0.0f;
    for (; k < kBins; ++k) total += values[k];
    for (float p : part) total += p;
    return total;
  }

  const FloatMath& math;
  int half_width = 2;
  std::array<float, kFftLength> window;
  std::array<float, kFftLength> window_sq;
  std::array<float, kBins> bin_gain;
  std::array<float, kBins> power;
  std::array<float, kBins> level;
  std::array<float, kBins> envelope;
  std::array<float, kPhases> phase;
  std::array<float, kPhases> sines;
  std::array<float, kPhases> cosines;
};

}  // namespace

Result<void> apply_whisper(PcmAudio& audio, const FloatMath& math) {
  auto transforms = make_transforms();
  if (!transforms) return fail(transforms.error());
  Transforms& tx = *transforms;
  auto shaper = std::make_unique<Shaper>(audio.sample_rate, math);
  const auto& window = shaper->window;

  const size_t channels = audio.channels;
  const int64_t n = static_cast<int64_t>(audio.frame_count());
  float* samples = audio.samples.data();
  // Overlap-add of the frames covering positions first .. first + 1023.
  std::array<float, kFftLength> acc;
  std::array<float, kFftLength> wsum;

  for (size_t ch = 0; ch < channels; ++ch) {
    // The same seed for every channel, so both channels get the same phases.
    uint32_t s = 0x4D595DF4u;
    acc.fill(0.0f);
    wsum.fill(0.0f);
    // Writes positions lo .. hi - 1 (clipped to the audio); slot 0 holds position base.
    const auto finish = [&](int64_t lo, int64_t hi, int64_t base) {
      for (int64_t t = std::max<int64_t>(lo, 0); t < std::min(hi, n); ++t) {
        const size_t j = static_cast<size_t>(t - base);
        samples[static_cast<size_t>(t) * channels + ch] =
            wsum[j] > kTiny ? clamp1(acc[j] / wsum[j] * 0.88f) : 0.0f;
      }
    };
    int64_t first = 0;
    for (int64_t c = 0; c <= n; c += kHop) {
      first = c - kFftLength / 2;
      float* frame = tx.frame.get();
      if (first >= 0 && first + kFftLength <= n) {
        const float* in = samples + static_cast<size_t>(first) * channels + ch;
        for (int k = 0; k < kFftLength; ++k)
          frame[k] = in[static_cast<size_t>(k) * channels] * window[k];
      } else {
        for (int k = 0; k < kFftLength; ++k) {
          const int64_t idx = first + k;
          frame[k] = (idx >= 0 && idx < n)
                         ? samples[static_cast<size_t>(idx) * channels + ch] * window[k]
                         : 0.0f;
        }
      }
      tx.forward_fn(tx.forward.get(), tx.bins.get(), frame, sizeof(float));
      if (shaper->shape(tx.bins.get(), s)) {
        tx.inverse_fn(tx.inverse.get(), frame, tx.bins.get(), sizeof(AVComplexFloat));
        // Slots outside the audio collect too; they are never written out.
        for (int k = 0; k < kFftLength; ++k) {
          acc[k] += frame[k] * 0x1p-10f * window[k];
          wsum[k] += shaper->window_sq[k];
        }
      }
      // No later frame reaches the first hop of this one: write it out, slide on.
      finish(first, first + kHop, first);
      std::memmove(acc.data(), acc.data() + kHop, (kFftLength - kHop) * sizeof(float));
      std::memmove(wsum.data(), wsum.data() + kHop, (kFftLength - kHop) * sizeof(float));
      std::fill(acc.end() - kHop, acc.end(), 0.0f);
      std::fill(wsum.end() - kHop, wsum.end(), 0.0f);
    }
    // The last centre lies within a hop of the end: the rest is in the buffer.
    finish(first + kHop, n, first + kHop);
  }
  return {};
}

}  // namespace quorlen::audio
