// Times the speaker-embedding network against the reference runtime on the same generated
// float and 8-bit (quantise-dequantise) models and the same 40 matrices of 200 × 80 features
// from a fixed seed, fed as 40 single-matrix calls on one thread on both sides. Only the
// forward calls are timed, after one warm-up; each side reports the median of 5 passes.
// It prints the processor features, the oneDNN kernels our runs generated, the lowest cosine
// per model against the reference run without graph optimisations ("float cosine", "int8
// cosine"), "float ratio <ours / reference>" and, last, "ratio <ours / reference>" for the
// 8-bit model.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/resnet34.h"

namespace {

using bench::quoted;
using bench::run_command;

constexpr int kCount = 40;
constexpr std::size_t kFrames = 200;
constexpr std::size_t kValues = kFrames * 80;
constexpr int kRuns = 5;

bool read_f32(const std::filesystem::path& file, std::vector<float>& out) {
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return static_cast<bool>(in);
}

double cosine(const float* a, const float* b, std::size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

struct Side {
  double median = 0;
  double lowest_cosine = 0;
};

}  // namespace

int main() {
  // One filter thread, as the reference runs on one thread; set before the first convolution
  // reads it.
  ::setenv("SENTARILL_BNNS_THREADS", "1", 1);
  namespace fs = std::filesystem;
  using namespace sentarill::kernels;
  const fs::path tools = fs::path(QUORLEN_SOURCE_DIR) / "tools" / "testmodels";
  char pattern[] = "/tmp/embedding-bench-XXXXXX";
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

  bench::record_onednn_kernels();
  bench::print_cpu_features();
  std::printf("integer convolution %s\n", i8_conv_enabled() ? "on" : "off");
  std::fflush(stdout);

  // Models, inputs and the reference outputs without graph optimisations.
  const std::string generate = "/usr/bin/python3 " + quoted(tools / "generate.py") + " --out " +
                               quoted(dir) + " --set embedding_bench --bench-count " +
                               std::to_string(kCount);
  if (run_command(generate, nullptr) != 0) {
    std::fprintf(stderr, "model generation or the reference run failed\n");
    return 1;
  }
  std::vector<float> feats(kCount * kValues);
  if (!read_f32(dir / "bench_feats.f32", feats)) {
    std::fprintf(stderr, "cannot read the benchmark features\n");
    return 1;
  }

  auto ours = [&](const char* form) -> std::optional<Side> {
    const fs::path file = dir / (std::string("embedding_") + form + ".onnx");
    auto model = load_embedding_model(file);
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().to_string().c_str());
      return std::nullopt;
    }
    std::vector<float> want(kCount * kEmbeddingSize);
    if (!read_f32(dir / (std::string("bench_") + form + ".embs.f32"), want)) {
      std::fprintf(stderr, "cannot read the reference embeddings\n");
      return std::nullopt;
    }
    auto call = [&](int i) {
      return embed_fbank_resnet34(
          *model, std::span<const float>(feats.data() + i * kValues, kValues), kFrames);
    };
    Side side{0, 1.0};
    for (int i = 0; i < kCount; ++i) {  // also the warm-up
      auto e = call(i);
      if (!e) return std::nullopt;
      side.lowest_cosine = std::min(
          side.lowest_cosine, cosine(e->data(), want.data() + i * kEmbeddingSize, kEmbeddingSize));
    }
    std::vector<double> times;
    float checksum = 0.0f;
    for (int r = 0; r < kRuns; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kCount; ++i) {
        auto e = call(i);
        if (!e) return std::nullopt;
        checksum += (*e)[0];
      }
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      times.push_back(s);
      std::printf("%s ours run %d: %.4f s\n", form, r + 1, s);
      std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    side.median = times[kRuns / 2];
    std::printf("%s checksum %g\n", form, checksum);
    return side;
  };

  auto reference = [&](const char* form) -> std::optional<double> {
    std::string output;
    const std::string command =
        quoted(QUORLEN_NODE) + " " + quoted(tools / "reference" / "run.js") + " --bench " +
        quoted(dir / (std::string("embedding_") + form + ".onnx")) + " " +
        quoted(dir / "bench_feats.f32") + " " + std::to_string(kCount) + " feats 1," +
        std::to_string(kFrames) + ",80 " + std::to_string(kRuns);
    if (run_command(command, &output) != 0) {
      std::fprintf(stderr, "reference runner failed:\n%s\n", output.c_str());
      return std::nullopt;
    }
    std::fputs(output.c_str(), stdout);
    const auto at = output.rfind("median_seconds ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "reference runner printed no median\n");
      return std::nullopt;
    }
    return std::stod(output.substr(at + 15));
  };

  const auto float_ours = ours("f32");
  const auto int8_ours = ours("qdq");
  bench::print_onednn_kernels();
  const auto float_ref = reference("f32");
  const auto int8_ref = reference("qdq");
  if (!float_ours || !float_ref || !int8_ours || !int8_ref) return 1;

  auto per_call = [](double s) { return s / kCount * 1e3; };
  std::printf("float ours median %.4f s (%.2f ms per call), reference %.4f s (%.2f ms per call)\n",
              float_ours->median, per_call(float_ours->median), *float_ref, per_call(*float_ref));
  std::printf("int8 ours median %.4f s (%.2f ms per call), reference %.4f s (%.2f ms per call)\n",
              int8_ours->median, per_call(int8_ours->median), *int8_ref, per_call(*int8_ref));
  std::printf("float cosine %.6f\n", float_ours->lowest_cosine);
  std::printf("int8 cosine %.6f\n", int8_ours->lowest_cosine);
  std::printf("float ratio %.3f\n", float_ours->median / *float_ref);
  std::printf("ratio %.3f\n", int8_ours->median / *int8_ref);
  return 0;
}
