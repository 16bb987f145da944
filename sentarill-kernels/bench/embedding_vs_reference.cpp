// Times the speaker-embedding network against the reference runtime on the same generated
// float and 8-bit (quantise-dequantise) models and the same 40 matrices of 200 × 80 features
// from a fixed seed, fed as 40 single-matrix calls on one thread on both sides, our kernels at
// the vector level SENTARILL_CPU_LEVEL allows. Only the forward calls are timed, after one
// warm-up. Each model runs 6 passes a side, the two sides taking turns to go first (the
// reference runner starts afresh for each of its passes), and reports the medians of wall and
// processor time. It prints the processor features, the level our kernels ran at ("level
// avx2") and the oneDNN kernels our runs generated, the lowest cosine per model against the
// reference run without graph optimisations ("float cosine", "int8 cosine"), each model's
// multiply-adds a second as a fraction of this core's peaks at the level (measured between
// the passes), "float ratio <ours / reference>" and, last, "ratio <ours / reference>" for the
// 8-bit model.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "peak.h"
#include "sentarill/kernels/conv_i8.h"
#include "sentarill/kernels/resnet34.h"

namespace {

using bench::quoted;
using bench::run_command;
using bench::Timing;

constexpr int kCount = 40;
constexpr std::size_t kFrames = 200;
constexpr std::size_t kValues = kFrames * 80;
constexpr int kRuns = 6;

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
  Timing ours, reference;
  double lowest_cosine = 0;
  double macs = 0;  // one call's
};

// One call's multiply-adds: every convolution at its input size, and the head.
double network_macs(const sentarill::kernels::EmbeddingModel& m, std::size_t frames) {
  using sentarill::kernels::ConvLayer;
  double macs = 0;
  std::size_t h = sentarill::kernels::kMelBins, w = frames;
  auto conv = [&](const ConvLayer& c, std::size_t ih, std::size_t iw) {
    const auto [ho, wo] = sentarill::kernels::conv_output_size(c, ih, iw);
    macs += static_cast<double>(c.c_out * c.c_in * c.kernel * c.kernel) * ho * wo;
    return std::pair{ho, wo};
  };
  std::tie(h, w) = conv(m.stem, h, w);
  for (const auto& stage : m.stages) {
    for (const auto& block : stage) {
      if (block.shortcut) conv(*block.shortcut, h, w);
      const auto [h1, w1] = conv(block.conv1, h, w);
      std::tie(h, w) = conv(block.conv2, h1, w1);
    }
  }
  return macs + static_cast<double>(m.seg1_weight.size());
}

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

  bench::Peaks peaks = bench::measure_peaks();
  // Both sides of one model: the cosines of our first pass (also the warm-up), then kRuns
  // passes a side, alternating which goes first.
  auto compare = [&](const char* form) -> std::optional<Side> {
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
    Side side;
    side.lowest_cosine = 1.0;
    side.macs = network_macs(*model, kFrames);
    for (int i = 0; i < kCount; ++i) {
      auto e = call(i);
      if (!e) return std::nullopt;
      side.lowest_cosine = std::min(
          side.lowest_cosine, cosine(e->data(), want.data() + i * kEmbeddingSize, kEmbeddingSize));
    }
    float checksum = 0.0f;
    const auto ours = [&] {
      return bench::time_call([&] {
        for (int i = 0; i < kCount; ++i) {
          auto e = call(i);
          if (!e) return false;
          checksum += (*e)[0];
        }
        return true;
      });
    };
    const std::string arguments = quoted(file) + " " + quoted(dir / "bench_feats.f32") + " " +
                                  std::to_string(kCount) + " feats 1," + std::to_string(kFrames) +
                                  ",80";
    const auto reference = [&] {
      return bench::reference_pass(QUORLEN_NODE, tools / "reference" / "run.js", arguments);
    };
    std::vector<Timing> ours_runs, reference_runs;
    for (int r = 0; r < kRuns; ++r) {
      const auto [a, b] = bench::run_in_turn(r, ours, reference);
      if (!a || !b) return std::nullopt;
      bench::keep_best(peaks, bench::measure_peaks());
      ours_runs.push_back(*a);
      reference_runs.push_back(*b);
      std::printf("%s run %d (%s first): ours %.4f s, cpu %.4f s\n", form, r + 1,
                  r % 2 == 0 ? "ours" : "reference", a->wall, a->cpu);
      std::fflush(stdout);
    }
    std::printf("%s checksum %g\n", form, checksum);
    side.ours = bench::median(ours_runs);
    side.reference = bench::median(reference_runs);
    return side;
  };

  const auto float_side = compare("f32");
  const auto int8_side = compare("qdq");
  if (!float_side || !int8_side) return 1;
  bench::print_cpu_level();
  bench::print_onednn_kernels();

  auto per_call = [](double s) { return s / kCount * 1e3; };
  const std::pair<const char*, const Side*> sides[] = {{"float", &*float_side},
                                                       {"int8", &*int8_side}};
  for (const auto& [label, side] : sides) {
    std::printf(
        "%s ours median %.4f s (%.2f ms per call, cpu %.2f ms), reference %.4f s (%.2f ms per "
        "call, cpu %.2f ms), processor ratio %.3f\n",
        label, side->ours.wall, per_call(side->ours.wall), per_call(side->ours.cpu),
        side->reference.wall, per_call(side->reference.wall), per_call(side->reference.cpu),
        side->ours.cpu / side->reference.cpu);
  }
  bench::print_peaks(peaks);
  for (const auto& [label, side] : sides) {
    bench::print_fraction(label, side->macs, side->ours.wall / kCount, peaks, "a call");
  }
  std::printf("float cosine %.6f\n", float_side->lowest_cosine);
  std::printf("int8 cosine %.6f\n", int8_side->lowest_cosine);
  std::printf("float ratio %.3f\n", float_side->ours.wall / float_side->reference.wall);
  std::printf("ratio %.3f\n", int8_side->ours.wall / int8_side->reference.wall);
  return 0;
}
