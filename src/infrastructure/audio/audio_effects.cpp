#include "infrastructure/audio/audio_effects.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

#include "infrastructure/audio/local_emphasis.h"
#include "infrastructure/audio/sample_buffer.h"

namespace quorlen::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kTiny = 0x1p-23f;

constexpr int kFftLength = 1024;
constexpr int kBins = kFftLength / 2 + 1;
constexpr int kHop = 256;

float clamp1(float v) { return std::clamp(v, -1.0f, 1.0f); }

bool has_kind(std::span<const TtsTextEffect> effects, TtsTextEffectKind kind) {
  return std::any_of(effects.begin(), effects.end(),
                     [kind](const TtsTextEffect& e) { return e.kind == kind; });
}

// The value as a 32-bit float ("+" allowed, nothing else around it); none when it does
// not read as one.
std::optional<float> read_f32(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float parsed = 0.0f;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || std::isnan(parsed)) {
    return std::nullopt;
  }
  return parsed;
}

void apply_soft(PcmAudio& audio) {
  const float a = std::exp(-(kTwoPi * 4800.0f) / static_cast<float>(audio.sample_rate));
  const size_t channels = audio.channels;
  std::array<float, 2> lp{};
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    float& x = audio.samples[i];
    float& state = lp[i % channels];
    state = state + (x - state) * (1.0f - a);
    x = clamp1(0.08f * x + 0.78f * state);
  }
}

// av_tx plans and their buffers for one whisper step.
struct TxDeleter {
  void operator()(AVTXContext* ctx) const { av_tx_uninit(&ctx); }
};
struct AvFree {
  void operator()(void* p) const { av_free(p); }
};
using TxPtr = std::unique_ptr<AVTXContext, TxDeleter>;
template <typename T>
using AvBuffer = std::unique_ptr<T[], AvFree>;

struct Transforms {
  TxPtr forward;
  TxPtr inverse;
  av_tx_fn forward_fn = nullptr;
  av_tx_fn inverse_fn = nullptr;
  AvBuffer<float> frame;          // 1024 windowed samples; then the inverse output
  AvBuffer<AVComplexFloat> bins;  // 513 bins
};

Result<Transforms> make_transforms() {
  Transforms t;
  const float scale = 1.0f;
  AVTXContext* ctx = nullptr;
  if (av_tx_init(&ctx, &t.forward_fn, AV_TX_FLOAT_RDFT, 0, kFftLength, &scale, 0) < 0 || !ctx) {
    return fail(validation_error("audio_effect"));
  }
  t.forward.reset(ctx);
  ctx = nullptr;
  if (av_tx_init(&ctx, &t.inverse_fn, AV_TX_FLOAT_RDFT, 1, kFftLength, &scale, 0) < 0 || !ctx) {
    return fail(validation_error("audio_effect"));
  }
  t.inverse.reset(ctx);
  // A little room past the end: the transforms may touch the element after the last.
  t.frame.reset(static_cast<float*>(av_malloc((kFftLength + 2) * sizeof(float))));
  t.bins.reset(static_cast<AVComplexFloat*>(av_malloc((kBins + 1) * sizeof(AVComplexFloat))));
  if (!t.frame || !t.bins) return fail(validation_error("audio_effect"));
  return t;
}

// The voice's smoothed spectral envelope over random phases, by short-time analysis
// (1024-point symmetric Hann, hop 256) and weighted overlap-add.
Result<void> apply_whisper(PcmAudio& audio) {
  auto transforms = make_transforms();
  if (!transforms) return fail(transforms.error());
  Transforms& tx = *transforms;

  const uint32_t rate = audio.sample_rate;
  const float rate_f = static_cast<float>(rate);
  const float nyquist = rate_f / 2.0f;
  const int h = std::clamp(static_cast<int>((rate / 2 + 245760) / rate), 2, 32);

  std::array<float, kFftLength> window;
  for (int k = 0; k < kFftLength; ++k) {
    window[k] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / 1023.0f);
  }
  // Per-bin frequencies and high lift do not change between frames.
  std::array<float, kBins> freq;
  std::array<float, kBins> lift;
  for (int k = 0; k < kBins; ++k) {
    freq[k] = static_cast<float>(k) * rate_f / 1024.0f;
    lift[k] = 0.82f + 0.38f * std::sqrt(freq[k] / nyquist);
  }

  const size_t channels = audio.channels;
  const int64_t n = static_cast<int64_t>(audio.frame_count());
  std::vector<float> acc = zeroed_samples(static_cast<size_t>(n));
  std::vector<float> wsum = zeroed_samples(static_cast<size_t>(n));
  std::array<float, kBins> log_mag;
  std::array<float, kBins> envelope;

  for (size_t ch = 0; ch < channels; ++ch) {
    if (ch > 0) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      std::fill(wsum.begin(), wsum.end(), 0.0f);
    }
    uint32_t s = 0x4D595DF4u;
    for (int64_t c = 0; c <= n; c += kHop) {
      const int64_t first = c - kFftLength / 2;
      float* frame = tx.frame.get();
      for (int k = 0; k < kFftLength; ++k) {
        const int64_t idx = first + k;
        frame[k] = (idx >= 0 && idx < n)
                       ? audio.samples[static_cast<size_t>(idx) * channels + ch] * window[k]
                       : 0.0f;
      }
      tx.forward_fn(tx.forward.get(), tx.bins.get(), frame, sizeof(float));
      AVComplexFloat* bins = tx.bins.get();
      // The real transform leaves the imaginary parts of DC and Nyquist unwritten
      // (they are zero by definition); stale values there would leak into the energy.
      bins[0].im = 0.0f;
      bins[kBins - 1].im = 0.0f;

      float energy = 0.0f;
      for (int k = 0; k < kBins; ++k) energy += bins[k].re * bins[k].re + bins[k].im * bins[k].im;
      if (energy <= 1e-8f) continue;

      for (int k = 0; k < kBins; ++k) {
        log_mag[k] = std::log(std::hypot(bins[k].re, bins[k].im) + 1e-7f);
      }
      float envelope_energy = 0.0f;
      for (int k = 0; k < kBins; ++k) {
        const int lo = std::max(0, k - h);
        const int hi = std::min(kBins, k + h + 1);
        float sum = 0.0f;
        for (int j = lo; j < hi; ++j) sum += log_mag[j];
        const float mean = sum / static_cast<float>(hi - lo);
        envelope[k] =
            std::max(std::exp(mean) - 1e-7f, 0.0f) * freq[k] / (freq[k] + 120.0f) * lift[k];
        envelope_energy += envelope[k] * envelope[k];
      }
      const float gain = envelope_energy > 1e-8f
                             ? std::clamp(std::sqrt(energy / envelope_energy), 0.55f, 2.2f)
                             : 0.0f;

      bins[0] = {0.0f, 0.0f};
      for (int k = 1; k < kBins; ++k) {
        s = s * 1664525u + 1013904223u;
        const float u = static_cast<float>(s >> 8) / 16777215.0f;
        const float amplitude = envelope[k] * gain;
        if (k < kBins - 1) {
          bins[k] = {amplitude * std::cos(kTwoPi * u), amplitude * std::sin(kTwoPi * u)};
        } else {
          bins[k] = {u < 0.5f ? -amplitude : amplitude, 0.0f};
        }
      }
      tx.inverse_fn(tx.inverse.get(), frame, bins, sizeof(AVComplexFloat));

      for (int k = 0; k < kFftLength; ++k) {
        const int64_t idx = first + k;
        if (idx < 0 || idx >= n) continue;
        acc[static_cast<size_t>(idx)] += frame[k] * 0x1p-10f * window[k];
        wsum[static_cast<size_t>(idx)] += window[k] * window[k];
      }
    }
    for (int64_t t = 0; t < n; ++t) {
      const size_t i = static_cast<size_t>(t);
      audio.samples[i * channels + ch] = wsum[i] > kTiny ? clamp1(acc[i] / wsum[i] * 0.88f) : 0.0f;
    }
  }
  return {};
}

void apply_gain_step(PcmAudio& audio, float gain) {
  float peak = 0.0f;
  for (float x : audio.samples) peak = std::max(peak, std::fabs(x));
  if (gain > 1.0f && peak > kTiny) gain = std::min(gain, 0.98f / peak);
  for (float& x : audio.samples) x = clamp1(x * gain);
}

void apply_local_emphasis(PcmAudio& audio, int level) {
  switch (level) {
    case 1:
      apply_tilt_filter(audio, -0.24f);
      apply_gain_step(audio, 0.62f);
      break;
    case 2:
      apply_tilt_filter(audio, 0.16f);
      apply_gain_step(audio, 1.18f);
      break;
    case 3:
      apply_tilt_filter(audio, 0.38f);
      apply_dynamic_range_compression(audio);
      apply_gain_step(audio, 1.32f);
      break;
    default:
      break;
  }
}

// 40 ms of silence, then 350 ms of noise band-passed between about 350 Hz and 5.5 kHz
// under a rounded swell, the same on every channel.
Result<void> append_breath(PcmAudio& audio) {
  const uint32_t rate = audio.sample_rate;
  const uint64_t gap = rate / 25;
  const uint64_t noise = uint64_t{rate} * 7 / 20;
  uint64_t added;
  uint64_t total;
  if (__builtin_mul_overflow(gap + noise, uint64_t{audio.channels}, &added) ||
      __builtin_add_overflow(added, uint64_t{audio.samples.size()}, &total) ||
      total > audio.samples.max_size()) {
    return fail(validation_error("audio_effect"));
  }
  const size_t channels = audio.channels;
  const size_t kept = audio.samples.size();
  std::vector<float> grown = zeroed_samples(static_cast<size_t>(total));
  std::copy(audio.samples.begin(), audio.samples.end(), grown.begin());
  audio.samples = std::move(grown);
  size_t next = kept + static_cast<size_t>(gap) * channels;

  const float rate_f = static_cast<float>(rate);
  const float al = std::exp(-(kTwoPi * 350.0f) / rate_f);
  const float ah = std::exp(-(kTwoPi * 5500.0f) / rate_f);
  const float noise_f = static_cast<float>(noise);
  uint32_t s = 0xA341316Cu;
  float lo = 0.0f;
  float hi = 0.0f;
  for (uint64_t i = 0; i < noise; ++i) {
    s = s * 1664525u + 1013904223u;
    const float r = static_cast<float>(s >> 8) / 8388607.5f - 1.0f;
    lo = lo + (r - lo) * (1.0f - al);
    hi = hi + (r - hi) * (1.0f - ah);
    const float swell =
        std::pow(std::max(std::sin(kPi * static_cast<float>(i) / noise_f), 0.0f), 1.4f);
    const float value = clamp1((hi - lo) * swell * 0.14f);
    for (size_t c = 0; c < channels; ++c) audio.samples[next++] = value;
  }
  return {};
}

}  // namespace

void apply_tilt_filter(PcmAudio& audio, float amount) {
  if (std::fabs(amount) < kTiny) return;
  const float p = std::exp(-(kTwoPi * 2800.0f) / static_cast<float>(audio.sample_rate));
  const size_t channels = audio.channels;
  std::array<float, 2> lp{};
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    float& x = audio.samples[i];
    float& state = lp[i % channels];
    state = state + (x - state) * (1.0f - p);
    const float y =
        amount < 0.0f ? x * (1.0f + amount) - state * amount : x + 0.9f * amount * (x - state);
    x = clamp1(y);
  }
}

void apply_dynamic_range_compression(PcmAudio& audio) {
  const float rate = static_cast<float>(audio.sample_rate);
  const float ca = std::exp(-1.0f / (0.008f * rate));
  const float cr = std::exp(-1.0f / (0.12f * rate));
  float env = 0.0f;
  float g = 1.0f;
  const size_t channels = audio.channels;
  for (size_t start = 0; start + channels <= audio.samples.size(); start += channels) {
    float m = 0.0f;
    for (size_t c = 0; c < channels; ++c) m = std::max(m, std::fabs(audio.samples[start + c]));
    const float c1 = env < m ? ca : cr;
    env = (1.0f - c1) * m + c1 * env;
    const float target = env > 0.16f ? (0.16f + (env - 0.16f) * 0.25f) / env : 1.0f;
    const float c2 = target < g ? ca : cr;
    g = (1.0f - c2) * target + c2 * g;
    for (size_t c = 0; c < channels; ++c) {
      float& x = audio.samples[start + c];
      x = clamp1(x * g * 1.35f);
    }
  }
}

Result<void> apply_audio_effects_to(PcmAudio& audio, std::span<const TtsTextEffect> effects) {
  if (audio.channels != 1 && audio.channels != 2) {
    return fail(make_error("audio_invalid", "error.generic", false));
  }
  if (has_kind(effects, TtsTextEffectKind::kSoft)) apply_soft(audio);

  const auto last_timbre = std::find_if(effects.rbegin(), effects.rend(), [](const auto& e) {
    return e.kind == TtsTextEffectKind::kTimbre;
  });
  if (last_timbre != effects.rend()) {
    if (auto amount = read_f32(last_timbre->value)) {
      apply_tilt_filter(audio, std::clamp(*amount, -1.0f, 1.0f));
    }
  }

  if (has_kind(effects, TtsTextEffectKind::kWhisper) && audio.frame_count() > 0) {
    if (auto r = apply_whisper(audio); !r) return r;
  }
  if (has_kind(effects, TtsTextEffectKind::kDrc)) apply_dynamic_range_compression(audio);

  std::optional<int> level;
  for (const auto& effect : effects) {
    if (auto l = local_emphasis_level(effect)) level = l;
  }
  if (level) apply_local_emphasis(audio, *level);

  if (has_kind(effects, TtsTextEffectKind::kBreath)) {
    if (auto r = append_breath(audio); !r) return r;
  }
  return {};
}

Result<void> apply_audio_effects(const std::filesystem::path& source,
                                 const std::filesystem::path& output,
                                 std::span<const TtsTextEffect> effects) {
  auto audio = read_pcm_wav(source);
  if (!audio) return fail(audio.error());
  if (auto r = apply_audio_effects_to(*audio, effects); !r) return r;
  return write_pcm16_wav(*audio, output);
}

}  // namespace quorlen::audio
