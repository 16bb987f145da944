/*
 * Compares Fbank::compute with a float64 numpy script, then checks frame counts, agreement between
 * threads and the texts of configuration errors. The first test exchanges raw float32 files with
 * the script through a temporary directory, so it needs /usr/bin/python3 with numpy installed. The
 * tests that compute features use the 80-band speaker configuration.
 */
#include "sentarill/fbank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "common/testing/temp_dir.h"

namespace sentarill {
namespace {

// Each call builds a fresh Fbank with an empty plan pool, so no test inherits plans from another.
Fbank speaker_fbank() {
  auto fbank = Fbank::create(speaker_fbank_config());
  EXPECT_TRUE(fbank);
  return std::move(*fbank);
}

// The same features in float64 with numpy's real FFT.
constexpr const char* kOracle = R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
n_fft, win, hop, n_mels, sr, fmin, fmax, pre = 512, 400, 160, 80, 16000, 20.0, 7600.0, 0.97
if len(x) < win: x = np.concatenate([x, np.zeros(win - len(x))])
y = np.concatenate([x[:1], x[1:] - pre * x[:-1]])
w = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(win) / (win - 1))
# The filters are defined in float32.
f32 = np.float32
mel = lambda f: f32(2595) * np.log10(f32(1) + f32(f) / f32(700))
lo_mel, hi_mel = mel(fmin), mel(fmax)
pts = np.arange(n_mels + 2, dtype=f32) * ((hi_mel - lo_mel) / f32(n_mels + 1)) + lo_mel
hz = f32(700) * (f32(10) ** (pts / f32(2595)) - f32(1))
fb = np.arange(n_fft // 2 + 1, dtype=f32) * f32(sr) / f32(n_fft)
filt = np.zeros((n_mels, len(fb)))
for l in range(n_mels):
    lo, c, hi = hz[l], hz[l + 1], hz[l + 2]
    rise = (fb - lo) / (c - lo)
    fall = (hi - fb) / (hi - c)
    filt[l] = np.where((fb >= lo) & (fb <= c), rise, np.where((fb > c) & (fb <= hi), fall, 0))
frames = (len(y) - win) // hop + 1
rows = []
for f in range(frames):
    buf = np.zeros(n_fft)
    buf[:win] = y[f * hop:f * hop + win] * w
    p = np.abs(np.fft.rfft(buf)) ** 2
    rows.append(np.log(np.maximum(filt @ p, 1e-10)))
v = np.array(rows)
v -= v.mean(axis=0)
v.astype(np.float32).tofile(sys.argv[2])
)";

TEST(Fbank, MatchesTheNumpyOracle) {
  quorlen::testing::TempDir dir;
  quorlen::testing::write_text(dir / "oracle.py", kOracle);
  // The fixed seed repeats the same noise on each run with a given standard library.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const Fbank fbank = speaker_fbank();
  // 300 samples are shorter than the window and exercise the zero padding. 1234 give 6 frames and
  // leave 34 samples unused, and 16000 give 98 frames.
  for (std::size_t n : {std::size_t{300}, std::size_t{1234}, std::size_t{16000}}) {
    // Red noise: every band holds energy well above the float32 transform's rounding.
    std::vector<float> samples(n);
    float previous = 0.0f;
    // The assignment runs right to left, so previous holds the new sample for the next step.
    for (float& s : samples) previous = s = 0.9f * previous + noise(rng);
    // The temporary stream closes at the end of this statement, so the data is on file before
    // Python opens it.
    std::ofstream(dir / "in.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), n * sizeof(float));
    const std::string command = "/usr/bin/python3 " + (dir / "oracle.py").string() + " " +
                                (dir / "in.f32").string() + " " + (dir / "out.f32").string();
    // Stopping here matters in later rounds, where out.f32 from the round before would otherwise
    // be read as the answer.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string expected = quorlen::testing::read_text(dir / "out.f32");
    // The file holds bare 4-byte floats without a header: 320 bytes for the single 80-band frame
    // of the 300-sample input.
    std::vector<float> oracle(expected.size() / 4);
    std::memcpy(oracle.data(), expected.data(), oracle.size() * 4);

    auto got = fbank.compute(samples);
    ASSERT_TRUE(got);
    // The loop below indexes both vectors with one counter, so differing sizes must end the test
    // first.
    ASSERT_EQ(got->values.size(), oracle.size()) << n;
    EXPECT_EQ(got->n_frames, fbank.frame_count(n));
    for (std::size_t i = 0; i < oracle.size(); ++i) {
      // The tolerance is absolute and applies to log values. ASSERT stops at the first mismatch
      // instead of reporting up to 7840 of them.
      ASSERT_NEAR(got->values[i], oracle[i], 1e-4) << n << " at " << i;
    }
  }
}

TEST(Fbank, FrameCounts) {
  const Fbank fbank = speaker_fbank();
  // No samples still give one padded frame, 401 leave one sample over, and 560 = 400 + 160 is the
  // shortest input with a second frame.
  for (auto [n, frames] : {std::pair{0, 1}, {400, 1}, {401, 1}, {560, 2}, {16000, 98}}) {
    auto got = fbank.compute(std::vector<float>(n, 0.01f));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->n_frames, static_cast<std::size_t>(frames)) << n;
    EXPECT_EQ(got->values.size(), got->n_frames * 80);
  }
  // One frame: mean normalisation leaves zeros; silence too.
  auto one = fbank.compute(std::vector<float>(300, 0.3f));
  for (float v : one->values) EXPECT_EQ(v, 0.0f);
  // 1600 zeros make 8 frames in which each band sits at the log floor, so subtracting the mean
  // leaves nothing.
  auto silence = fbank.compute(std::vector<float>(1600, 0.0f));
  for (float v : silence->values) EXPECT_EQ(v, 0.0f);
}

TEST(Fbank, ConcurrentCallsAgree) {
  const Fbank fbank = speaker_fbank();
  std::vector<float> samples(8000);
  // The quadratic phase makes the frequency change along the signal, so the 48 frames differ from
  // one another.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i * i);
  const auto reference = fbank.compute(samples)->values;
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the expectation runs once after the joins.
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The comparison is exact: whichever plan a call gets from the pool, the result has to be
        // identical to the last bit.
        if (fbank.compute(samples)->values != reference) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Fbank, ConfigurationChecks) {
  struct Case {
    void (*edit)(FbankConfig&);
    const char* text;
  };
  // Each case changes one field of a valid configuration, so only the named check can fire. 513 is
  // one above n_fft, and an f_max of 20 equals f_min, which is already refused.
  const Case cases[] = {
      {[](FbankConfig& c) { c.sample_rate = 0; }, "FbankConfig::sample_rate must be > 0"},
      {[](FbankConfig& c) { c.hop_length = 0; }, "FbankConfig::hop_length must be > 0"},
      {[](FbankConfig& c) { c.win_length = 513; },
       "FbankConfig::win_length (513) must be <= n_fft (512)"},
      {[](FbankConfig& c) { c.f_min = -1.0f; },
       "FbankConfig::f_min must be finite and non-negative"},
      {[](FbankConfig& c) { c.f_max = 20.0f; },
       "FbankConfig::f_max must be finite and greater than f_min (20)"},
  };
  for (const Case& c : cases) {
    FbankConfig config = speaker_fbank_config();
    c.edit(config);
    auto got = Fbank::create(config);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), std::string("invalid fbank config: ") + c.text);
  }
  // A window as long as the FFT is the largest one accepted.
  FbankConfig full = speaker_fbank_config();
  full.win_length = 512;
  EXPECT_TRUE(Fbank::create(full));
}

}  // namespace
}  // namespace sentarill
