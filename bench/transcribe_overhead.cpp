// What transcribe_wav adds to a bare whisper.cpp run: reading a 30 s 44.1 kHz
// stereo 16-bit WAV, mixing, resampling, the silence gate and the segment
// reads, against init_state + full_with_state + segment reads + free_state on
// the same 16 kHz samples (prepared untimed) with the same parameters. One
// generated model (the tests' shape, fixed seed) loaded once; five
// alternating runs each. Last line: "ratio <ours / bare>" of the medians.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "infrastructure/whisper/stt_models.h"
#include "infrastructure/whisper/testing/model_files.h"
#include "infrastructure/whisper/testing/wav_bytes.h"
#include "infrastructure/whisper/whisper_transcription.h"
#include "whisper_model.h"

using namespace quorlen;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;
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

int main() {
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

  std::vector<double> ours, bare;
  std::size_t segments = 0;
  for (int run = 0; run < kRuns; ++run) {
    bool ok = true;
    ours.push_back(bench::time_seconds([&] {
      auto result = whisper::transcribe_wav(*model, wav, "en");
      ok = result.has_value();
      if (ok) segments = result->size();
    }));
    if (!ok) {
      std::fputs("transcribe_wav failed\n", stderr);
      return 1;
    }
    bare.push_back(bench::time_seconds([&] { bare_run(model->context(), *samples); }));
  }
  const double ours_median = bench::median(ours);
  const double bare_median = bench::median(bare);
  std::printf("segments %zu\n", segments);
  std::printf("transcribe_wav median %.3f s\n", ours_median);
  std::printf("bare whisper median %.3f s\n", bare_median);
  std::printf("ratio %.3f\n", ours_median / bare_median);
  return 0;
}
