#include "infrastructure/whisper/whisper_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorlen::whisper {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kWhisperRate = 16000;
// Slower rates are refused, so resampling never makes more than 16 samples of one.
constexpr std::uint32_t kMinSampleRate = 1000;
// What one window of the file reads at most, unless two frames are larger.
constexpr std::uint64_t kWindowBytes = 1 << 20;

AppError audio_invalid() { return make_error("whisper_audio_invalid", "error.generic", false); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// The 16 kHz length of n mono samples at rate: floor(n x 16000 / rate), the
// product saturating; empty when the product is below the rate.
std::uint64_t resampled_length(std::uint64_t n, std::uint32_t rate) {
  if (rate == kWhisperRate) return n;
  const std::uint64_t product = saturating_mul(n, std::uint64_t{kWhisperRate});
  return product < rate ? 0 : product / rate;
}

float mix_frame(const std::int16_t* frame, std::uint16_t channels) {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) {
    sum += static_cast<float>(frame[c]) * (1.0f / 32768.0f);
  }
  return sum / static_cast<float>(channels);
}

}  // namespace

AppError whisper_audio_unsupported() {
  return make_error("whisper_audio_unsupported", "error.generic", false);
}

Result<WhisperAudio> WhisperAudio::open(const WavSource& source) {
  auto file = WavReader::open(source);
  if (!file) return fail(audio_invalid());
  const WavSpec& spec = file->spec();
  if (spec.sample_format != WavSampleFormat::kInt || spec.bits_per_sample != 16 ||
      spec.channels == 0 || spec.sample_rate < kMinSampleRate) {
    return fail(whisper_audio_unsupported());
  }
  return WhisperAudio(std::move(*file));
}

WhisperAudio::WhisperAudio(WavReader file)
    : file_(std::move(file)),
      channels_(file_.spec().channels),
      rate_(file_.spec().sample_rate),
      frames_(file_.data_bytes() / 2 / channels_),
      length_(resampled_length(frames_, rate_)),
      window_frames_(std::max<std::uint64_t>(2, kWindowBytes / (2 * std::uint64_t{channels_}))) {}

bool WhisperAudio::load(std::uint64_t first, std::uint64_t index) {
  if (index >= window_start_ && index - window_start_ < window_.size()) return true;
  const std::uint64_t count = std::min(window_frames_, frames_ - first);
  raw_.resize(static_cast<std::size_t>(count * channels_));
  if (!file_.read_i16_samples(first * channels_, raw_)) {
    window_.clear();
    return false;
  }
  window_.resize(static_cast<std::size_t>(count));
  const std::int16_t* raw = raw_.data();
  float* mono = window_.data();
  // The common layouts in loops of their own, with the same sums.
  if (channels_ == 1) {
    for (std::size_t f = 0; f < window_.size(); ++f) mono[f] = mix_frame(raw + f, 1);
  } else if (channels_ == 2) {
    // Halving is exact, so the product by a half is mix_frame's quotient.
    for (std::size_t f = 0; f < window_.size(); ++f) {
      mono[f] = (static_cast<float>(raw[2 * f]) * (1.0f / 32768.0f) +
                 static_cast<float>(raw[2 * f + 1]) * (1.0f / 32768.0f)) *
                0.5f;
    }
  } else {
    for (std::size_t f = 0; f < window_.size(); ++f) {
      mono[f] = mix_frame(raw + f * channels_, channels_);
    }
  }
  window_start_ = first;
  return true;
}

Result<std::vector<float>> WhisperAudio::read(std::size_t count) {
  const std::uint64_t n = std::min<std::uint64_t>(count, length_ - next_);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  const std::uint64_t end = next_ + n;
  if (rate_ == kWhisperRate) {
    for (std::uint64_t i = next_; i < end;) {
      if (!load(i, i)) return fail(audio_invalid());
      const auto from = window_.begin() + static_cast<std::ptrdiff_t>(i - window_start_);
      const std::uint64_t take =
          std::min<std::uint64_t>(end - i, static_cast<std::uint64_t>(window_.end() - from));
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
      i += take;
    }
    next_ = end;
    return out;
  }
  // Output i lies between mono samples j = floor(i x ratio) and the next one;
  // the same formula whatever the piece, so pieces join seamlessly.
  const double ratio = static_cast<double>(rate_) / static_cast<double>(kWhisperRate);
  const std::uint64_t last = frames_ == 0 ? 0 : frames_ - 1;
  for (std::uint64_t i = next_; i < end; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    // pos is never negative: below 2^64 the conversion is the floor, and below 2^63 the
    // signed one, a single instruction.
    const std::uint64_t j =
        pos < 9223372036854775808.0     ? static_cast<std::uint64_t>(static_cast<std::int64_t>(pos))
        : pos >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(pos);
    const std::uint64_t next = j == std::numeric_limits<std::uint64_t>::max() ? j : j + 1;
    const std::uint64_t k = std::min(next, last);
    const float frac = static_cast<float>(pos - static_cast<double>(j));
    // Both samples in the window, as nearly every output finds them.
    if (j >= window_start_ && k >= j && k - window_start_ < window_.size()) {
      const float a = window_[j - window_start_];
      const float b = window_[k - window_start_];
      out.push_back(b * frac + (1.0f - frac) * a);
      continue;
    }
    const std::uint64_t first = std::min(j, k);
    float a = 0.0f;
    float b = 0.0f;
    if (j < frames_) {
      if (!load(first, j)) return fail(audio_invalid());
      a = at(j);
    }
    if (k < frames_) {
      if (!load(first, k)) return fail(audio_invalid());
      b = at(k);
    }
    out.push_back(b * frac + (1.0f - frac) * a);
  }
  next_ = end;
  return out;
}

Result<std::vector<float>> read_whisper_audio(const fs::path& wav) {
  auto audio = WhisperAudio::open(wav);
  if (!audio) return fail(audio.error());
  if (audio->length() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(whisper_audio_unsupported());
  }
  return audio->read(static_cast<std::size_t>(audio->length()));
}

}  // namespace quorlen::whisper
