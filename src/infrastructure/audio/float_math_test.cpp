/*
 * Compares both function sets with double-precision library results, over lengths that use whole
 * vectors, tails or both, and checks that an output may overwrite the input.
 */
#include "infrastructure/audio/float_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorlen::audio {
namespace {

// count values spread evenly over [lo, hi] (just hi for one).
std::vector<float> spread(float lo, float hi, size_t count) {
  std::vector<float> v(count, hi);
  // For one value the loop does not run, which also avoids dividing by count - 1 = 0. spread(-20,
  // 7, 7) steps by 4.5: -20, -15.5 and so on up to 7.
  for (size_t i = 0; i + 1 < count; ++i) {
    v[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(count - 1);
  }
  return v;
}

// Lengths around the vector width, so whole vectors and tails both run.
constexpr size_t kLengths[] = {1, 7, 8, 13, 513};

TEST(FloatMath, BothSetsAgreeWithTheLibraryFunctions) {
  for (const FloatMath* math : {&float_math(), &scalar_float_math()}) {
    for (size_t n : kLengths) {
      SCOPED_TRACE(n);
      // Log levels as the whisper effect meets them: from 1e-7 up to 1e3.
      std::vector<float> in = spread(1e-7f, 1e3f, n);
      std::vector<float> out = in;
      math->log(out.data(), out.data(), n);
      for (size_t i = 0; i < n; ++i) {
        // The absolute 1e-7 is needed near an input of 1, where the log approaches 0 and a purely
        // relative bound would shrink to nothing.
        EXPECT_NEAR(out[i], std::log(static_cast<double>(in[i])), 2e-6 * std::fabs(out[i]) + 1e-7);
      }

      in = spread(-20.0f, 7.0f, n);
      out = in;
      math->exp(out.data(), out.data(), n);
      for (size_t i = 0; i < n; ++i) {
        const double want = std::exp(static_cast<double>(in[i]));
        // The bound is purely relative, since exp(-20) is about 2e-9 and a fixed margin such as
        // 1e-6 would accept even 0.
        EXPECT_NEAR(out[i], want, 2e-6 * want);
      }

      in = spread(0.0f, 6.2831855f, n);
      std::vector<float> sines(n);
      std::vector<float> cosines(n);
      math->sin_cos(in.data(), sines.data(), cosines.data(), n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(sines[i], std::sin(static_cast<double>(in[i])), 1e-6);
        EXPECT_NEAR(cosines[i], std::cos(static_cast<double>(in[i])), 1e-6);
      }
    }
  }
}

TEST(FloatMath, SinCosMayWriteOverItsInput) {
  for (const FloatMath* math : {&float_math(), &scalar_float_math()}) {
    std::vector<float> angles = spread(0.0f, 6.0f, 13);
    // The call overwrites angles, so the original is kept for the expected values.
    const std::vector<float> in = angles;
    std::vector<float> cosines(13);
    math->sin_cos(angles.data(), angles.data(), cosines.data(), angles.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_NEAR(angles[i], std::sin(in[i]), 1e-6);
      EXPECT_NEAR(cosines[i], std::cos(in[i]), 1e-6);
    }
  }
}

}  // namespace
}  // namespace quorlen::audio
