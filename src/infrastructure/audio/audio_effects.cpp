/*
 * Applies sound effects to decoded audio held as interleaved float samples, changing them in
 * place. The file entry point decodes the source, hands the samples to the in-memory one and
 * writes the result only if that succeeds. The in-memory one picks the effects it knows from the
 * list and runs them in a fixed order, each step working on what the one before left in the
 * samples. The filters and the compressor coded here start from fresh state on each call, so only
 * the samples carry over between them.
 */
#include "infrastructure/audio/audio_effects.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "infrastructure/audio/local_emphasis.h"
#include "infrastructure/audio/whisper_effect.h"

namespace quorlen::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kTiny = 0x1p-23f;

float clamp1(float v) { return std::clamp(v, -1.0f, 1.0f); }

bool has_kind(std::span<const TtsTextEffect> effects, TtsTextEffectKind kind) {
  return std::any_of(effects.begin(), effects.end(),
                     [kind](const TtsTextEffect& e) { return e.kind == kind; });
}

// The value as a 32-bit float ("+" allowed, nothing else around it); none when it does
// not read as one.
std::optional<float> read_f32(const std::optional<std::string>& value) {
  // std::from_chars takes no leading plus, so one is stripped first. "+0.5" gives 0.5, while "0.5
  // " with its trailing space, "" and "nan" give none, as does a number too large for a float.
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

// Runs step(x, state) over every sample in order, with one filter state per channel
// (mono or stereo) starting at 0.
template <typename Step>
void filter_per_channel(PcmAudio& audio, Step step) {
  float* x = audio.samples.data();
  const size_t count = audio.samples.size();
  if (audio.channels == 2) {
    float left = 0.0f;
    float right = 0.0f;
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
      step(x[i], left);
      step(x[i + 1], right);
    }
    if (i < count) step(x[i], left);
    return;
  }
  float state = 0.0f;
  for (size_t i = 0; i < count; ++i) step(x[i], state);
}

void apply_soft(PcmAudio& audio) {
  // One-pole low-pass at 4.8 kHz, mixed with a little of the dry signal. A steady level comes out
  // at 0.08 + 0.78 = 0.86 of its value.
  const float a = std::exp(-(kTwoPi * 4800.0f) / static_cast<float>(audio.sample_rate));
  const float follow = 1.0f - a;
  filter_per_channel(audio, [follow](float& x, float& lp) {
    lp = lp + (x - lp) * follow;
    x = clamp1(0.08f * x + 0.78f * lp);
  });
}

void apply_gain_step(PcmAudio& audio, float gain) {
  // Independent running maxima, so the comparisons overlap.
  std::array<float, 8> peaks{};
  const size_t count = audio.samples.size();
  const float* x = audio.samples.data();
  size_t i = 0;
  for (; i + peaks.size() <= count; i += peaks.size()) {
    for (size_t j = 0; j < peaks.size(); ++j) peaks[j] = std::max(peaks[j], std::fabs(x[i + j]));
  }
  float peak = 0.0f;
  for (; i < count; ++i) peak = std::max(peak, std::fabs(x[i]));
  for (float p : peaks) peak = std::max(peak, p);
  // Only a boost is capped; a cut is applied as given. With gain 1.18, a peak of 0.98 brings the
  // gain down to 1.0, while a peak of 0.7 leaves it alone because 0.98 / 0.7 is 1.4. The kTiny
  // test keeps silence from dividing by zero.
  if (gain > 1.0f && peak > kTiny) gain = std::min(gain, 0.98f / peak);
  for (float& v : audio.samples) v = clamp1(v * gain);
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
  // The new size is worked out with overflow checks before the resize, so a refused request leaves
  // the samples as they were. At 48 kHz the gap is 1920 frames and the noise 16800, so stereo
  // grows by 37440 samples.
  if (__builtin_mul_overflow(gap + noise, uint64_t{audio.channels}, &added) ||
      __builtin_add_overflow(added, uint64_t{audio.samples.size()}, &total) ||
      total > audio.samples.max_size()) {
    return fail(validation_error("audio_effect"));
  }
  const size_t channels = audio.channels;
  const size_t kept = audio.samples.size();
  audio.samples.resize(static_cast<size_t>(total));
  // The resize filled the new part with zeros, so the gap needs no writing and next starts just
  // past it.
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
    // The sine is floored at 0 because pow returns NaN for a negative base with a fractional
    // exponent.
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
  const float follow = 1.0f - p;
  if (amount < 0.0f) {
    const float keep = 1.0f + amount;
    filter_per_channel(audio, [follow, keep, amount](float& x, float& lp) {
      lp = lp + (x - lp) * follow;
      // The weights add up to 1: an amount of -0.24 gives 0.76 of x plus 0.24 of lp, and -1 gives
      // the low-pass alone.
      x = clamp1(x * keep - lp * amount);
    });
  } else {
    const float boost = 0.9f * amount;
    filter_per_channel(audio, [follow, boost](float& x, float& lp) {
      lp = lp + (x - lp) * follow;
      // x - lp fades to 0 on a steady level, so low frequencies keep their gain.
      x = clamp1(x + boost * (x - lp));
    });
  }
}

namespace {

// Fixed: the channel count known at compile time, 0 for any other.
template <size_t Fixed>
void compress(PcmAudio& audio) {
  const size_t channels = Fixed != 0 ? Fixed : audio.channels;
  const float rate = static_cast<float>(audio.sample_rate);
  const float ca = std::exp(-1.0f / (0.008f * rate));
  const float cr = std::exp(-1.0f / (0.12f * rate));
  float env = 0.0f;
  float g = 1.0f;
  float* frame = audio.samples.data();
  // A trailing partial frame is left out so that frame lands exactly on end. The division needs
  // channels to be nonzero, which the caller ensures.
  float* const end = frame + audio.samples.size() / channels * channels;
  for (; frame != end; frame += channels) {
    float m = 0.0f;
    for (size_t c = 0; c < channels; ++c) m = std::max(m, std::fabs(frame[c]));
    const float c1 = env < m ? ca : cr;
    env = (1.0f - c1) * m + c1 * env;
    // Above the threshold a quarter of the excess is kept. For env 0.8 the target is (0.16 + 0.64
    // * 0.25) / 0.8 = 0.4, so a steady 0.8 leaves as 0.8 * 0.4 * 1.35 = 0.432.
    const float target = env > 0.16f ? (0.16f + (env - 0.16f) * 0.25f) / env : 1.0f;
    // A falling gain moves at the fast attack rate and a recovering one at the slow release rate.
    // One gain serves the whole frame, which keeps the balance between channels.
    const float c2 = target < g ? ca : cr;
    g = (1.0f - c2) * target + c2 * g;
    for (size_t c = 0; c < channels; ++c) frame[c] = clamp1(frame[c] * g * 1.35f);
  }
}

}  // namespace

void apply_dynamic_range_compression(PcmAudio& audio) {
  if (audio.channels == 2) {
    compress<2>(audio);
  } else if (audio.channels == 1) {
    compress<1>(audio);
  } else if (audio.channels != 0) {
    compress<0>(audio);
  }
}

// Works in place, so an error from the whisper or breath step returns with the earlier steps
// already applied to audio.
Result<void> apply_audio_effects_to(PcmAudio& audio, std::span<const TtsTextEffect> effects) {
  if (audio.channels != 1 && audio.channels != 2) {
    return fail(make_error("audio_invalid", "error.generic", false));
  }
  if (has_kind(effects, TtsTextEffectKind::kSoft)) apply_soft(audio);

  const auto last_timbre = std::find_if(effects.rbegin(), effects.rend(), [](const auto& e) {
    return e.kind == TtsTextEffectKind::kTimbre;
  });
  if (last_timbre != effects.rend()) {
    // When the last timbre entry has no readable number there is no tilt at all; an earlier entry
    // is not used instead.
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
    // An entry that yields no level leaves the one found before it standing.
    if (auto l = local_emphasis_level(effect)) level = l;
  }
  if (level) apply_local_emphasis(audio, *level);

  // Breath comes last so that no other step filters its noise or counts it in the peak.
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
