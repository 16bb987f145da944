#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sentarill {

// Sum of squares in f32, index order. Non-finite norm zeroes the vector, a norm
// above 1e-8 divides it, anything else (an empty vector too) leaves it as it is.
void l2_normalize(std::vector<float>& values);

// Cosine of two f32 vectors accumulated in f32; 0 for differing lengths, for a
// sum of squares that is not finite or below 1e-8, and for a non-finite result.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Truncates toward zero to an index: negative or NaN gives 0, a value beyond the
// range gives SIZE_MAX. A plain cast is undefined behaviour for those.
std::size_t saturating_index(double value);

// Key whose signed order is the IEEE 754 total order of the float
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float value);

inline bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// True when every value is finite.
bool all_finite(std::span<const float> values);

}  // namespace sentarill
