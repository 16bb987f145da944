/*
 * Builds the kernel errors and turns them into text. Each factory wraps its values in one
 * alternative of a variant, and to_string visits that variant to word the message. Paths go
 * through utf8_lossy, because a file name may hold bytes that are not UTF-8, and shapes through
 * format_shape.
 */
#include "sentarill/kernels/kernel_error.h"

#include <cstdint>

namespace sentarill::kernels {

// Strings and shapes are taken by value and moved on, so a caller passing temporaries pays for no
// extra copy.
KernelError KernelError::io(std::filesystem::path path, std::string message) {
  return KernelError(Io{std::move(path), std::move(message)});
}
KernelError KernelError::bad_model(std::string message) {
  return KernelError(BadModel{std::move(message)});
}
KernelError KernelError::weight_shape(std::string name, Shape expected, Shape got) {
  return KernelError(WeightShape{std::move(name), std::move(expected), std::move(got)});
}
KernelError KernelError::fbank_shape(std::size_t t, std::size_t mels, std::size_t expected) {
  return KernelError(FbankShape{t, mels, expected});
}
KernelError KernelError::no_frames() { return KernelError(NoFrames{}); }
KernelError KernelError::waveform_batch(std::size_t n, std::size_t t, std::size_t len) {
  return KernelError(WaveformBatch{n, t, len});
}
KernelError KernelError::waveform_too_short(std::size_t t, std::size_t need) {
  return KernelError(WaveformTooShort{t, need});
}

// Dimensions are joined by commas, {2, 512, 128} giving "[2, 512, 128]"; an empty shape gives
// "[]".
std::string format_shape(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

namespace {

// Multiplication sign U+00D7.
constexpr const char* kTimes = "\xC3\x97";

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string KernelError::to_string() const {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const Io& e) {
            return "failed to read " + utf8_lossy(e.path.native()) + ": " + e.message;
          },
          [](const BadModel& e) { return "not a usable sentarill kernel model: " + e.message; },
          [](const WeightShape& e) {
            // One wording serves both cases; an empty got shape, printed as [], stands for a
            // missing weight.
            return "weight " + e.name + " missing or has shape " + format_shape(e.got) +
                   ", expected " + format_shape(e.expected);
          },
          [](const FbankShape& e) {
            // The std::string comes first because two plain character pointers cannot be joined
            // with +.
            return std::string("fbank must be T") + kTimes + to_string(e.expected) +
                   " (got T=" + to_string(e.t) + ", mels=" + to_string(e.mels) + ")";
          },
          [](const NoFrames&) { return std::string("need at least 1 fbank frame"); },
          [](const WaveformBatch& e) {
            return std::string("waveform batch must be N") + kTimes + "1" + kTimes +
                   "T (got n=" + to_string(e.n) + ", t=" + to_string(e.t) +
                   ", len=" + to_string(e.len) + ")";
          },
          [](const WaveformTooShort& e) {
            return "waveform too short for SincNet: T=" + to_string(e.t) +
                   " (need >= " + to_string(e.need) + ")";
          },
      },
      value_);
}

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of what is broken. Every pass of the
// loop consumes at least one byte, so it ends on any input.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first estimate: a replacement takes three bytes and may stand for a single one, so the
  // output can outgrow the input.
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 could only start overlong forms, so they fall to the last branch along
    // with stray continuation bytes and anything above F4.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED,
      // and values above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence becomes one replacement.
    std::size_t len = 1;
    bool ok = true;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const std::uint8_t c = s[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // The byte that broke the sequence is not counted and is read again as a possible start: E2 82
    // followed by x gives one replacement and then x. In ED A0 80 the second byte already fails,
    // so each of the three bytes gets its own replacement.
    i += len;
  }
  return out;
}

}  // namespace sentarill::kernels
