/*
 * Float helpers that give a defined result for zero, NaN, infinite and overflowing input, so
 * callers need not test for these first.
 */
#include "sentarill/numeric.h"

#include <bit>
#include <cmath>
#include <limits>

namespace sentarill {

// {3, 4} has norm 5 and becomes {0.6, 0.8}. A norm that is NaN or infinite zeroes the vector, and
// one of 1e-8 or less leaves it as it is.
void l2_normalize(std::vector<float>& values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm)) {
    for (float& v : values) v = 0.0f;
  } else if (norm > 1e-8f) {
    for (float& v : values) v /= norm;
  }
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  float sum_a = 0.0f;
  float sum_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sum_a += a[i] * a[i];
    sum_b += b[i] * b[i];
  }
  // The limit applies to the squared length, so a vector shorter than 1e-4 scores 0.
  if (!std::isfinite(sum_a) || !std::isfinite(sum_b) || sum_a < 1e-8f || sum_b < 1e-8f) {
    return 0.0f;
  }
  const float result = dot / (std::sqrt(sum_a) * std::sqrt(sum_b));
  return std::isfinite(result) ? result : 0.0f;
}

std::size_t saturating_index(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero or NaN
  // 2^64 as a double; every double below it converts exactly after truncation.
  constexpr double kLimit = 18446744073709551616.0;
  // Converting a double too large for the integer type is undefined, so this check must come
  // before the cast.
  if (value >= kLimit) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Negative floats order backwards as integers: flip every bit but the sign.
  if (bits < 0) bits ^= 0x7fffffff;
  return bits;
}

// True for an empty span.
bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace sentarill
