// Times the segmentation network against the reference runtime on the same generated models
// and the same 60 ten-second windows, on one thread: the float model fed as 60 single-window
// calls and as 15 calls of 4 windows, and the 8-bit model as 60 single-window calls. Only the
// forward calls are timed, after one warm-up. Each case runs 6 passes a side, the two sides
// taking turns to go first (the reference runner starts afresh for each of its passes), and
// reports the medians of wall and processor time. It prints the processor features, the
// vector level our kernels ran ("level avx2"; SENTARILL_CPU_LEVEL caps it, so a processor
// with AVX-512 can time the AVX2 forms) and the oneDNN kernels the run generated, then
// each case's multiply-adds a second as a fraction of this core's peaks at the level
// (measured between the passes), "int8 ratio" and "batch4 ratio" (ours / reference, per
// window), and last
// "ratio <our time / reference time>" for the float model one window a call. It takes no
// arguments.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "peak.h"
#include "sentarill/kernels/cpu_features.h"
#include "sentarill/kernels/powerset.h"
#include "sentarill/kernels/segmentation_weights.h"

namespace {

using bench::quoted;
using bench::run_command;
using bench::Timing;

constexpr int kWindows = 60;
constexpr std::size_t kSamples = 160000;
constexpr int kRuns = 6;

// One window's multiply-adds: the filter bank, the two convolutions, the four LSTM layers both
// ways and the linear layers.
double window_macs(const sentarill::kernels::SegmentationWeights& w, std::size_t t) {
  constexpr std::size_t kTaps = 251, kStride = 10;
  const std::size_t l0 = (t - kTaps) / kStride + 1;
  const std::size_t p0 = (l0 - 3) / 3 + 1;
  const std::size_t p1 = (p0 - 4 - 3) / 3 + 1;
  const double frames = static_cast<double>(sentarill::kernels::segmentation_frames(t));
  double macs = static_cast<double>(w.sinc_filters.size()) * l0 +
                static_cast<double>(w.conv1_weight.size()) * (p0 - 4) +
                static_cast<double>(w.conv2_weight.size()) * (p1 - 4);
  for (const auto& layer : w.lstm) {
    macs += frames * 2 * 4 * layer.hidden * (layer.input + layer.hidden);
  }
  for (const auto& layer : w.linear) macs += frames * layer.in * layer.out;
  return macs;
}

struct Case {
  const char* label;
  const sentarill::kernels::SegmentationWeights* weights;
  const std::filesystem::path* model;
  std::size_t batch;
  std::vector<Timing> ours, reference;
};

// Runs c's kRuns passes a side, alternating which goes first; false, having said why, on a
// failure.
bool run_case(Case& c, const std::vector<float>& windows, const std::filesystem::path& tools,
              const std::filesystem::path& windows_file, bench::Peaks& peaks) {
  using sentarill::kernels::segmentation_forward;
  auto call = [&](int i) {
    return std::span<const float>(windows.data() + i * c.batch * kSamples, c.batch * kSamples);
  };
  if (!segmentation_forward(*c.weights, call(0), c.batch, kSamples)) return false;  // warm-up
  float checksum = 0.0f;
  const auto ours = [&] {
    return bench::time_call([&] {
      for (int i = 0; i < kWindows / static_cast<int>(c.batch); ++i) {
        auto out = segmentation_forward(*c.weights, call(i), c.batch, kSamples);
        if (!out) return false;
        checksum += out->values[0];
      }
      return true;
    });
  };
  const std::string arguments = quoted(*c.model) + " " + quoted(windows_file) + " " +
                                std::to_string(kWindows / c.batch) + " input_values " +
                                std::to_string(c.batch) + ",1," + std::to_string(kSamples);
  const auto reference = [&] {
    return bench::reference_pass(QUORLEN_NODE, tools / "reference" / "run.js", arguments);
  };
  for (int r = 0; r < kRuns; ++r) {
    const auto [a, b] = bench::run_in_turn(r, ours, reference);
    if (!a || !b) {
      if (!a) std::fprintf(stderr, "%s: our forward call failed\n", c.label);
      return false;
    }
    c.ours.push_back(*a);
    c.reference.push_back(*b);
    bench::keep_best(peaks, bench::measure_peaks());
    std::printf("%s run %d (%s first): ours %.4f s, cpu %.4f s\n", c.label, r + 1,
                r % 2 == 0 ? "ours" : "reference", a->wall, a->cpu);
    std::fflush(stdout);
  }
  std::printf("%s checksum %g\n", c.label, checksum);
  return true;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using namespace sentarill::kernels;
  bench::record_onednn_kernels();
  bench::print_cpu_features();
  std::printf("level %s\n", std::string(cpu_level_name(cpu_level())).c_str());
  const fs::path tools = fs::path(QUORLEN_SOURCE_DIR) / "tools" / "testmodels";
  char pattern[] = "/tmp/segmentation-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string generate = "/usr/bin/python3 " + quoted(tools / "generate.py") + " --out " +
                               quoted(dir) + " --set bench --windows " + std::to_string(kWindows) +
                               " --no-reference";
  if (run_command(generate, nullptr) != 0) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  const fs::path float_model = dir / "segmentation_f32.onnx";
  const fs::path int8_model = dir / "segmentation_i8.onnx";
  const fs::path windows_file = dir / "bench_windows.f32";

  auto float_weights = load_segmentation_model(float_model);
  auto int8_weights = load_segmentation_model(int8_model);
  for (const auto* w : {&float_weights, &int8_weights}) {
    if (!*w) {
      std::fprintf(stderr, "%s\n", w->error().to_string().c_str());
      return 1;
    }
  }
  std::vector<float> windows(kWindows * kSamples);
  std::ifstream in(windows_file, std::ios::binary);
  in.read(reinterpret_cast<char*>(windows.data()), windows.size() * sizeof(float));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", windows_file.c_str());
    return 1;
  }

  Case cases[] = {
      {"float", &*float_weights, &float_model, 1, {}, {}},
      {"batch4", &*float_weights, &float_model, 4, {}, {}},
      {"int8", &*int8_weights, &int8_model, 1, {}, {}},
  };
  bench::Peaks peaks = bench::measure_peaks();
  for (Case& c : cases) {
    if (!run_case(c, windows, tools, windows_file, peaks)) return 1;
  }
  bench::print_onednn_kernels();
  std::printf("level %s\n", std::string(cpu_level_name(cpu_level())).c_str());
  double ratio[3];
  for (int i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    const Timing ours = bench::median(c.ours), reference = bench::median(c.reference);
    auto per_window = [](double s) { return s / kWindows * 1e3; };
    std::printf(
        "%s: ours %.2f ms (cpu %.2f ms), reference %.2f ms (cpu %.2f ms) per window, "
        "processor ratio %.3f\n",
        c.label, per_window(ours.wall), per_window(ours.cpu), per_window(reference.wall),
        per_window(reference.cpu), ours.cpu / reference.cpu);
    ratio[i] = ours.wall / reference.wall;
  }
  bench::print_peaks(peaks);
  for (const Case& c : cases) {
    bench::print_fraction(c.label, window_macs(*c.weights, kSamples),
                          bench::median(c.ours).wall / kWindows, peaks, "a window");
  }
  std::printf("int8 ratio %.3f\n", ratio[2]);
  std::printf("batch4 ratio %.3f\n", ratio[1]);
  std::printf("ratio %.3f\n", ratio[0]);
  return 0;
}
