// Times the segmentation network against the reference runtime on the same generated models
// and the same 60 ten-second windows, on one thread: the float model fed as 60 single-window
// calls and as 15 calls of 4 windows, and the 8-bit model as 60 single-window calls. Only the
// forward calls are timed, after one warm-up; each side reports the median of 5 passes.
// It prints the processor features and the oneDNN kernels the run generated, then
// "int8 ratio" and "batch4 ratio" (ours / reference, per window), and last
// "ratio <our time / reference time>" for the float model one window a call.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "sentarill/kernels/powerset.h"
#include "sentarill/kernels/segmentation_weights.h"

namespace {

using bench::quoted;
using bench::run_command;

constexpr int kWindows = 60;
constexpr std::size_t kSamples = 160000;
constexpr int kRuns = 5;

// Seconds for all windows, `batch` windows a call: the median of kRuns passes.
double time_ours(const sentarill::kernels::SegmentationWeights& weights,
                 const std::vector<float>& windows, std::size_t batch, const char* label) {
  using sentarill::kernels::segmentation_forward;
  auto call = [&](int i) {
    return std::span<const float>(windows.data() + i * batch * kSamples, batch * kSamples);
  };
  if (!segmentation_forward(weights, call(0), batch, kSamples)) return -1;  // warm-up
  std::vector<double> runs;
  float checksum = 0.0f;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWindows / static_cast<int>(batch); ++i) {
      auto out = segmentation_forward(weights, call(i), batch, kSamples);
      if (!out) return -1;
      checksum += out->values[0];
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs.push_back(s);
    std::printf("%s ours run %d: %.4f s\n", label, r + 1, s);
    std::fflush(stdout);
  }
  std::printf("%s checksum %g\n", label, checksum);
  std::sort(runs.begin(), runs.end());
  return runs[kRuns / 2];
}

// The reference runner's median seconds for all windows, `batch` windows a call.
double time_reference(const std::filesystem::path& tools, const std::filesystem::path& model,
                      const std::filesystem::path& windows_file, std::size_t batch) {
  std::string output;
  const std::string command = quoted(QUORLEN_NODE) + " " + quoted(tools / "reference" / "run.js") +
                              " --bench " + quoted(model) + " " + quoted(windows_file) + " " +
                              std::to_string(kWindows / batch) + " input_values " +
                              std::to_string(batch) + ",1," + std::to_string(kSamples) + " " +
                              std::to_string(kRuns);
  if (run_command(command, &output) != 0) {
    std::fprintf(stderr, "reference runner failed:\n%s\n", output.c_str());
    return -1;
  }
  std::fputs(output.c_str(), stdout);
  const auto at = output.rfind("median_seconds ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "reference runner printed no median\n");
    return -1;
  }
  return std::stod(output.substr(at + 15));
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using namespace sentarill::kernels;
  bench::record_onednn_kernels();
  bench::print_cpu_features();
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

  struct Case {
    const char* label;
    const SegmentationWeights* weights;
    const fs::path* model;
    std::size_t batch;
    double ours = 0, reference = 0;
  };
  Case cases[] = {
      {"float", &*float_weights, &float_model, 1},
      {"batch4", &*float_weights, &float_model, 4},
      {"int8", &*int8_weights, &int8_model, 1},
  };
  for (Case& c : cases) {
    c.ours = time_ours(*c.weights, windows, c.batch, c.label);
    if (c.ours < 0) return 1;
  }
  bench::print_onednn_kernels();
  for (Case& c : cases) {
    c.reference = time_reference(tools, *c.model, windows_file, c.batch);
    if (c.reference < 0) return 1;
  }
  for (const Case& c : cases) {
    std::printf("%s: ours %.2f ms, reference %.2f ms per window\n", c.label,
                c.ours / kWindows * 1e3, c.reference / kWindows * 1e3);
  }
  std::printf("int8 ratio %.3f\n", cases[2].ours / cases[2].reference);
  std::printf("batch4 ratio %.3f\n", cases[1].ours / cases[1].reference);
  std::printf("ratio %.3f\n", cases[0].ours / cases[0].reference);
  return 0;
}
