/*
 * Turns audio samples into log mel filterbank features with each band's mean over time removed.
 * Fbank::create checks the configuration once and precomputes the window, the triangular mel
 * filters and an empty pool of FFT plans. Fbank::compute then runs pre-emphasis, windowing, a real
 * FFT, filter sums, the log and the mean removal, in that order. It only reads the window and
 * filters, so the pool, guarded by its own mutex, is the one piece of state that overlapping calls
 * change.
 */
#include "sentarill/fbank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace sentarill {

FbankConfig speaker_fbank_config() {
  return FbankConfig{512, 400, 160, 80, 16000, 20.0f, 7600.0f, 0.97f};
}

std::string FeatureError::message() const {
  switch (kind) {
    case Kind::Fft:
      return "fft failed: " + text;
    case Kind::InvalidShape:
      return "invalid shape: " + text;
    case Kind::InvalidConfig:
      return "invalid fbank config: " + text;
  }
  // Reached when kind matches none of the cases above; the text then goes out without a prefix.
  return text;
}

namespace {

// Memory from av_malloc has to go back through av_free, so the default delete of unique_ptr would
// not do.
struct AvFree {
  void operator()(void* p) const { av_free(p); }
};

// One forward real transform with its own buffers; not for concurrent use.
struct FftPlan {
  AVTXContext* context = nullptr;
  av_tx_fn fn = nullptr;
  std::unique_ptr<float, AvFree> input;
  std::unique_ptr<AVComplexFloat, AvFree> output;
  // av_tx_uninit accepts a null context, so a plan whose initialisation failed can be destroyed
  // too.
  ~FftPlan() { av_tx_uninit(&context); }
};

}  // namespace

// av_tx contexts keep scratch state, so each transform in flight takes its own plan.
class FftPlanPool {
 public:
  explicit FftPlanPool(std::size_t n) : n_(n) {}

  // Hands out an idle plan, or builds a new one after the lock is released so that a slow
  // initialisation does not hold up other threads. There is no upper limit: the pool grows with
  // the number of calls that overlap.
  std::expected<std::unique_ptr<FftPlan>, std::string> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto plan = std::move(idle_.back());
        idle_.pop_back();
        return plan;
      }
    }
    auto plan = std::make_unique<FftPlan>();
    // A scale of 1 leaves the spectrum unnormalised, and the log floor in compute applies to power
    // on that scale.
    const float scale = 1.0f;
    int rc =
        av_tx_init(&plan->context, &plan->fn, AV_TX_FLOAT_RDFT, 0, static_cast<int>(n_), &scale, 0);
    if (rc < 0 || !plan->context)
      return std::unexpected("av_tx_init returned " + std::to_string(rc));
    // One element more than the transform reads or writes.
    plan->input.reset(static_cast<float*>(av_malloc((n_ + 1) * sizeof(float))));
    // A real transform of n values yields n / 2 + 1 complex bins: 257 for 512, so 258 are
    // allocated.
    plan->output.reset(
        static_cast<AVComplexFloat*>(av_malloc((n_ / 2 + 2) * sizeof(AVComplexFloat))));
    if (!plan->input || !plan->output) return std::unexpected(std::string("out of memory"));
    return plan;
  }

  // The buffers come back with their last contents, which compute overwrites before each
  // transform.
  void give_back(std::unique_ptr<FftPlan> plan) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(plan));
  }

 private:
  std::size_t n_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FftPlan>> idle_;
};

std::expected<Fbank, FeatureError> Fbank::create(const FbankConfig& c) {
  auto invalid = [](std::string text) {
    return std::unexpected(FeatureError(FeatureError::Kind::InvalidConfig, std::move(text)));
  };
  if (c.sample_rate == 0) return invalid("FbankConfig::sample_rate must be > 0");
  if (c.n_fft == 0) return invalid("FbankConfig::n_fft must be > 0");
  if (c.win_length == 0) return invalid("FbankConfig::win_length must be > 0");
  if (c.hop_length == 0) return invalid("FbankConfig::hop_length must be > 0");
  // compute writes win_length samples into an n_fft buffer and zeroes the rest, so a longer window
  // would overrun it. Equal lengths are allowed.
  if (c.win_length > c.n_fft) {
    return invalid("FbankConfig::win_length (" + std::to_string(c.win_length) +
                   ") must be <= n_fft (" + std::to_string(c.n_fft) + ")");
  }
  if (c.n_mels == 0) return invalid("FbankConfig::n_mels must be > 0");
  if (!std::isfinite(c.f_min) || c.f_min < 0.0f) {
    return invalid("FbankConfig::f_min must be finite and non-negative");
  }
  if (!std::isfinite(c.f_max) || c.f_min >= c.f_max) {
    char buffer[64];
    // %g prints 20 for 20.0f, where std::to_string would give 20.000000.
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(c.f_min));
    return invalid(std::string("FbankConfig::f_max must be finite and greater than f_min (") +
                   buffer + ")");
  }

  Fbank fbank;
  fbank.config_ = c;
  fbank.window_.resize(c.win_length);
  for (std::size_t j = 0; j < c.win_length; ++j) {
    // A window of one sample is a single 1.
    const float denominator = c.win_length > 1 ? static_cast<float>(c.win_length - 1) : 1.0f;
    // A symmetric Hamming window: it starts and ends at 0.54 - 0.46 = 0.08 and rises to about 1 in
    // the middle.
    fbank.window_[j] = std::cos(static_cast<float>(j) * 6.2831855f / denominator) * -0.46f + 0.54f;
  }

  const std::size_t bins = c.n_fft / 2 + 1;
  auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  const float mel_min = mel(c.f_min), mel_max = mel(c.f_max);
  // Neighbouring triangles share their edges, so n_mels filters need n_mels + 2 points, 82 for 80
  // bands. The points are evenly spaced in mel and then converted back to Hz.
  std::vector<float> hz(c.n_mels + 2);
  for (std::size_t k = 0; k < hz.size(); ++k) {
    const float m =
        static_cast<float>(k) * (mel_max - mel_min) / static_cast<float>(c.n_mels + 1) + mel_min;
    hz[k] = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
  }
  fbank.filters_.resize(c.n_mels);
  std::vector<float> weights(bins);
  for (std::size_t l = 0; l < c.n_mels; ++l) {
    const float left = hz[l], centre = hz[l + 1], right = hz[l + 2];
    for (std::size_t b = 0; b < bins; ++b) {
      // Centre frequency of the bin in Hz; at 16000 Hz and 512 points the bins lie 31.25 Hz apart.
      const float f =
          static_cast<float>(b) * static_cast<float>(c.sample_rate) / static_cast<float>(c.n_fft);
      float w = 0.0f;
      // The centre itself belongs to the rising side, where its weight is 1. The width checks keep
      // a triangle with coinciding edges from dividing by zero.
      if (left <= f && f <= centre) {
        w = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
      } else if (right - centre > 0.0f && centre < f && f <= right) {
        w = (right - f) / (right - centre);
      }
      weights[b] = w;
    }
    auto first = std::find_if(weights.begin(), weights.end(), [](float w) { return w != 0.0f; });
    // A triangle too narrow to contain a bin keeps its empty weights. Its energy is then 0 and
    // compute writes the log floor for it in each frame.
    if (first == weights.end()) continue;
    auto last = std::find_if(weights.rbegin(), weights.rend(), [](float w) { return w != 0.0f; });
    MelFilter& filter = fbank.filters_[l];
    filter.start = static_cast<std::size_t>(first - weights.begin());
    // last.base() points one past the last non-zero weight, so only the bins under the triangle
    // are stored and compute skips the zeros on both sides.
    filter.weights.assign(first, last.base());
  }
  fbank.plans_ = std::make_shared<FftPlanPool>(c.n_fft);
  return fbank;
}

// Counts only whole hops after the first window: 560 samples give (560 - 400) / 160 + 1 = 2
// frames, and 401 give 1. Shorter input counts as one full window, which also keeps the unsigned
// subtraction from wrapping.
std::size_t Fbank::frame_count(std::size_t n) const {
  return (std::max(n, config_.win_length) - config_.win_length) / config_.hop_length + 1;
}

std::expected<FbankFeatures, EmbedderError> Fbank::compute(std::span<const float> samples) const {
  const FbankConfig& c = config_;
  const std::size_t m = std::max(samples.size(), c.win_length);
  std::vector<float> y(m, 0.0f);
  // Pre-emphasis over the zero-extended signal, always from the unfiltered sample.
  for (std::size_t i = 0; i < m; ++i) {
    const float x = i < samples.size() ? samples[i] : 0.0f;
    const float previous = i == 0 ? 0.0f : (i - 1 < samples.size() ? samples[i - 1] : 0.0f);
    y[i] = i == 0 ? x : x - c.preemphasis * previous;
  }
  FbankFeatures out;
  out.n_frames = frame_count(samples.size());
  out.values.resize(out.n_frames * c.n_mels);

  auto plan = plans_->take();
  if (!plan) {
    return std::unexpected(EmbedderError::InferenceFailed{
        FeatureError(FeatureError::Kind::Fft, plan.error()).message()});
  }
  FftPlan& fft = **plan;
  const std::size_t bins = c.n_fft / 2 + 1;
  std::vector<float> power(bins);
  for (std::size_t f = 0; f < out.n_frames; ++f) {
    float* in = fft.input.get();
    const std::size_t offset = f * c.hop_length;
    // The last frame starts at most at m - win_length, because frame_count rounds down, so this
    // read stays inside y.
    for (std::size_t j = 0; j < c.win_length; ++j) in[j] = y[offset + j] * window_[j];
    std::fill(in + c.win_length, in + c.n_fft, 0.0f);
    // The last argument is a stride in bytes, not in elements.
    fft.fn(fft.context, fft.output.get(), in, sizeof(float));
    AVComplexFloat* bin = fft.output.get();
    // The real transform leaves these imaginary parts unwritten.
    bin[0].im = 0.0f;
    bin[bins - 1].im = 0.0f;
    for (std::size_t b = 0; b < bins; ++b) power[b] = bin[b].re * bin[b].re + bin[b].im * bin[b].im;
    for (std::size_t k = 0; k < c.n_mels; ++k) {
      const MelFilter& filter = filters_[k];
      float e = 0.0f;
      for (std::size_t j = 0; j < filter.weights.size(); ++j) {
        e += filter.weights[j] * power[filter.start + j];
      }
      // NaN needs its own test because std::max(e, 1e-10f) returns e when the comparison with NaN
      // is false. Both branches give at least log(1e-10), about -23.03.
      out.values[f * c.n_mels + k] =
          std::isnan(e) ? std::log(1e-10f) : std::log(std::max(e, 1e-10f));
    }
  }
  // The remaining work needs no FFT buffers, so another call can already reuse the plan.
  plans_->give_back(std::move(*plan));

  // n_frames is at least 1, so the division is defined. With one frame the mean is the value
  // itself and the whole result becomes 0.
  for (std::size_t k = 0; k < c.n_mels; ++k) {
    float sum = 0.0f;
    for (std::size_t f = 0; f < out.n_frames; ++f) sum += out.values[f * c.n_mels + k];
    const float mean = sum / static_cast<float>(out.n_frames);
    for (std::size_t f = 0; f < out.n_frames; ++f) out.values[f * c.n_mels + k] -= mean;
  }
  return out;
}

}  // namespace sentarill
