// What transcribe_wav adds to a bare whisper.cpp run: reading a 30 s 44.1 kHz
// stereo 16-bit WAV, mixing, resampling, the silence gate and the segment
// reads, against init_state + full_with_state + segment reads + free_state on
// the same 16 kHz samples (prepared untimed) with the same parameters. One
// generated model (the tests' shape, fixed seed) loaded once; 48 runs each, the
// two taking turns to go first; medians of wall and processor time, and of the
// ratio of each run's pair, which a drift of the machine's speed moves least.
// Both decode on the program's thread count for the processors it may use, or
// on the count given as the only argument (1 to 4). Last line:
// "ratio <ours / bare>", the median of the pairs' wall ratios.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "infrastructure/whisper/whisper_transcription.h"
#include "sentarill/processors.h"
#include "whisper_model.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 48;
constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrames = kRate * 30;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bare run: what whisper.cpp itself costs, segments read as ours reads them.
std::size_t bare_run(whisper_context* context, const std::vector<float>& samples) {
  const whisper_full_params params =
      whisper::whisper_decoding_params(whisper::whisper_decoding_threads(), "en");
  whisper_state* state = whisper_init_state(context);
  if (state == nullptr) return 0;
  std::size_t bytes = 0;
  if (whisper_full_with_state(context, state, params, samples.data(),
                              static_cast<int>(samples.size())) == 0) {
    const int n = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state, i);
      bytes += text ? std::string(text).size() : 0;
      bytes +=
          static_cast<std::size_t>(whisper_full_get_segment_t0_from_state(state, i) +
                                   whisper_full_get_segment_t1_from_state(state, i) +
                                   whisper_full_get_segment_no_speech_prob_from_state(state, i));
    }
  }
  whisper_free_state(state);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: transcribe_overhead [threads]\n", stderr);
    return 2;
  }
  if (argc == 2) {
    const int threads = std::atoi(argv[1]);
    if (threads < 1 || threads > 4) {
      std::fputs("threads: 1 to 4\n", stderr);
      return 2;
    }
    // The program decodes on half the processors it may use, so this many
    // threads is what it picks for twice as many.
    sentarill::set_processor_count_for_testing(static_cast<std::size_t>(threads) * 2);
  }
  bench::ScratchDir scratch;
  const fs::path root = scratch.path() / "QuorlenData";
  const fs::path generated = scratch.path() / "model.bin";
  if (!testmodels::write_whisper_model(generated, testmodels::kTinyWhisperShape, 1)) {
    std::fputs("cannot write the model\n", stderr);
    return 1;
  }
  const std::string model_bytes = read_all(generated);
  const whisper::SttCatalog catalog =
      whisper::testing::catalog_for({model_bytes, "unused", "unused"});
  const fs::path model_file = whisper::testing::model_path(root, catalog[0]);
  whisper::testing::write_bytes(model_file, model_bytes);
  auto model = whisper::load_whisper_model(catalog, model_file);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().code.c_str());
    return 1;
  }

  std::vector<std::int16_t> noise(kFrames * 2);
  bench::Noise source(2024);
  for (std::int16_t& s : noise) s = static_cast<std::int16_t>(source.next() * 12000.0f);
  const fs::path wav = scratch.path() / "noise.wav";
  whisper::testing::write_bytes(
      wav, whisper::testing::wav_bytes(
               {.channels = 2, .sample_rate = kRate, .data = whisper::testing::pcm16(noise)}));
  auto samples = whisper::read_whisper_audio(wav);
  if (!samples) {
    std::fprintf(stderr, "audio: %s\n", samples.error().code.c_str());
    return 1;
  }

  std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
  std::size_t segments = 0;
  bool ok = true;
  const auto time_ours = [&] {
    const bench::Timing t = bench::time_call([&] {
      auto result = whisper::transcribe_wav(*model, wav, "en");
      ok = result.has_value();
      if (ok) segments = result->size();
    });
    ours_wall.push_back(t.wall);
    ours_cpu.push_back(t.cpu);
  };
  const auto time_bare = [&] {
    const bench::Timing t = bench::time_call([&] { bare_run(model->context(), *samples); });
    bare_wall.push_back(t.wall);
    bare_cpu.push_back(t.cpu);
  };
  for (int run = 0; run < kRuns && ok; ++run) {
    bench::run_in_turn(run, time_ours, time_bare);
    std::printf("run %d (%s first): transcribe_wav %.3f s, cpu %.3f s; bare %.3f s, cpu %.3f s\n",
                run + 1, run % 2 == 0 ? "ours" : "bare", ours_wall.back(), ours_cpu.back(),
                bare_wall.back(), bare_cpu.back());
    std::fflush(stdout);
  }
  if (!ok) {
    std::fputs("transcribe_wav failed\n", stderr);
    return 1;
  }
  const auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
  };
  const auto [ours_lo, ours_hi] = range(ours_wall);
  const auto [bare_lo, bare_hi] = range(bare_wall);
  std::printf("threads %d, segments %zu\n", whisper::whisper_decoding_threads(), segments);
  std::printf("transcribe_wav median %.3f s wall (range %.3f-%.3f), %.3f s processor\n",
              bench::median(ours_wall), ours_lo, ours_hi, bench::median(ours_cpu));
  std::printf("bare whisper median %.3f s wall (range %.3f-%.3f), %.3f s processor\n",
              bench::median(bare_wall), bare_lo, bare_hi, bench::median(bare_cpu));
  std::printf("processor ratio %.3f\n", bench::median(ours_cpu) / bench::median(bare_cpu));
  std::printf("ratio of the medians %.3f\n", bench::median(ours_wall) / bench::median(bare_wall));
  std::vector<double> pairs;
  for (std::size_t i = 0; i < ours_wall.size(); ++i) pairs.push_back(ours_wall[i] / bare_wall[i]);
  std::printf("ratio %.3f\n", bench::median(pairs));
  return 0;
}
