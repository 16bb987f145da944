#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sentarill::kernels {

using Shape = std::vector<std::size_t>;

// The one error of the numeric kernels. Callers show it through to_string() and pass it on;
// the variant order is fixed.
class KernelError {
 public:
  struct Io {
    std::filesystem::path path;
    std::string message;  // the system's text, taken when the read failed
  };
  struct BadModel {
    std::string message;
  };
  struct WeightShape {
    std::string name;
    Shape expected;
    Shape got;  // empty when the initializer is missing
  };
  struct FbankShape {
    std::size_t t;
    std::size_t mels;
    std::size_t expected;
  };
  struct NoFrames {};
  struct WaveformBatch {
    std::size_t n;
    std::size_t t;
    std::size_t len;
  };
  struct WaveformTooShort {
    std::size_t t;
    std::size_t need;
  };
  using Variant = std::variant<Io, BadModel, WeightShape, FbankShape, NoFrames, WaveformBatch,
                               WaveformTooShort>;

  static KernelError io(std::filesystem::path path, std::string message);
  static KernelError bad_model(std::string message);
  static KernelError weight_shape(std::string name, Shape expected, Shape got);
  static KernelError fbank_shape(std::size_t t, std::size_t mels, std::size_t expected);
  static KernelError no_frames();
  static KernelError waveform_batch(std::size_t n, std::size_t t, std::size_t len);
  static KernelError waveform_too_short(std::size_t t, std::size_t need);

  const Variant& value() const { return value_; }

  // The display text, without trailing newline or full stop.
  std::string to_string() const;

 private:
  explicit KernelError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using KernelResult = std::expected<T, KernelError>;

// "[80, 1, 251]"; "[]" for an empty shape.
std::string format_shape(std::span<const std::size_t> shape);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace sentarill::kernels
