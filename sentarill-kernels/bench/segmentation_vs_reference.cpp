// Times the segmentation network against the reference runtime on the same generated float
// model and the same 60 ten-second windows, fed as 60 single-window calls on one thread.
// Only the forward calls are timed, after one warm-up; each side reports the median of 5
// runs. The last line is "ratio <our time / reference time>".

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sentarill/kernels/powerset.h"
#include "sentarill/kernels/segmentation_weights.h"

namespace {

constexpr int kWindows = 60;
constexpr std::size_t kSamples = 160000;
constexpr int kRuns = 5;

int run_command(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output) output->append(buffer, got);
  }
  return ::pclose(pipe);
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using namespace sentarill::kernels;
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
  const fs::path model = dir / "segmentation_f32.onnx";
  const fs::path windows_file = dir / "bench_windows.f32";

  auto weights = load_segmentation_model(model);
  if (!weights) {
    std::fprintf(stderr, "%s\n", weights.error().to_string().c_str());
    return 1;
  }
  std::vector<float> windows(kWindows * kSamples);
  std::ifstream in(windows_file, std::ios::binary);
  in.read(reinterpret_cast<char*>(windows.data()), windows.size() * sizeof(float));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", windows_file.c_str());
    return 1;
  }

  auto window = [&](int i) {
    return std::span<const float>(windows.data() + i * kSamples, kSamples);
  };
  if (!segmentation_forward(*weights, window(0), 1, kSamples)) return 1;  // warm-up
  std::vector<double> ours;
  float checksum = 0.0f;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWindows; ++i) {
      auto out = segmentation_forward(*weights, window(i), 1, kSamples);
      if (!out) return 1;
      checksum += out->values[0];
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.push_back(s);
    std::printf("ours run %d: %.4f s\n", r + 1, s);
    std::fflush(stdout);
  }
  std::sort(ours.begin(), ours.end());
  const double our_median = ours[kRuns / 2];

  std::string output;
  const std::string reference =
      quoted(QUORLEN_NODE) + " " + quoted(tools / "reference" / "run.js") + " --bench " +
      quoted(model) + " " + quoted(windows_file) + " " + std::to_string(kWindows) +
      " input_values 1,1," + std::to_string(kSamples) + " " + std::to_string(kRuns);
  if (run_command(reference, &output) != 0) {
    std::fprintf(stderr, "reference runner failed:\n%s\n", output.c_str());
    return 1;
  }
  std::fputs(output.c_str(), stdout);
  const auto at = output.rfind("median_seconds ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "reference runner printed no median\n");
    return 1;
  }
  const double ref_median = std::stod(output.substr(at + 15));
  std::printf("checksum %g\n", checksum);
  std::printf("ours median %.4f s for %d windows (%.2f ms per window)\n", our_median, kWindows,
              our_median / kWindows * 1e3);
  std::printf("reference median %.4f s for %d windows (%.2f ms per window)\n", ref_median, kWindows,
              ref_median / kWindows * 1e3);
  std::printf("ratio %.3f\n", our_median / ref_median);
  return 0;
}
