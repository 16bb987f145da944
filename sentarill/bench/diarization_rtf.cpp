// Real-time factor of the diarization stages on one hour of audio, pinned to four
// processors of the process's mask. Generated 8-bit segmentation and quantise-dequantise
// embedding models (loading untimed) and a 16 kHz mono WAV from a fixed seed. After a
// warm-up on the first 60 s it times, once each: load_audio_16k, segment of all samples,
// embed_batch of 900 back-to-back chunks of 1.5, 2.5, 4 and 8 s, and kmeans_cluster of the
// 900 embeddings for 2 speakers. It prints each stage's seconds, the counts, and last
// "rtf <total / 3600>".

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sentarill/audio.h"
#include "sentarill/kmeans.h"
#include "sentarill/native_embedder.h"
#include "sentarill/native_segmenter.h"
#include "sentarill/processors.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kSeconds = 3600;
constexpr std::size_t kChunks = 900;

// Takes the four lowest processors the process is already allowed to use, so a mask of 2, 3, 8, 9
// and 10 becomes 2, 3, 8 and 9; with fewer than four it keeps them all. It has to run before any
// worker threads start, because new threads inherit the mask of the one that creates them.
void pin_to_four() {
  cpu_set_t mask, pinned;
  CPU_ZERO(&pinned);
  // Without a readable mask the run goes on unpinned.
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof pinned, &pinned);
}

void write_wav(const fs::path& path, std::size_t samples) {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes a sample. An hour gives 115,200,000, well within the header's 32-bit size.
  const std::uint32_t data = static_cast<std::uint32_t>(samples * 2);
  out.write("RIFF", 4);
  // The RIFF size counts all that follows it: 4 bytes of WAVE, 24 of the format chunk, 8 of the
  // data chunk's header, then the samples.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  // Sixteen bytes of format follow: PCM, one channel, the sample rate, bytes a second, bytes a
  // frame and bits a sample. The order is fixed by the format.
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  std::vector<std::int16_t> block(kRate);
  for (std::size_t at = 0; at < samples; at += kRate) {
    // Alternating voices: a tone whose pitch changes every 5 s, over noise.
    const float pitch = (at / (5 * kRate)) % 2 ? 0.09f : 0.05f;
    for (std::size_t i = 0; i < kRate; ++i) {
      // The phase starts again each second with i. The two steps of 0.05 and 0.09 radians a sample
      // are tones of about 127 and 229 Hz.
      const float v = 0.3f * std::sin(pitch * static_cast<float>(i)) + noise(rng);
      // Clamped first, because converting a float outside the 16-bit range is undefined.
      block[i] = static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    }
    // A full second is always generated, but the last block is cut to the samples still due.
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kRate, samples - at) * 2));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  pin_to_four();
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/diarization-rtf-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  // Deletes the folder on every return from main after this point. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string generate = std::string("/usr/bin/python3 '") + QUORLEN_SOURCE_DIR +
                               "/tools/testmodels/generate.py' --out '" + dir.string() +
                               "' --set segmentation,embedding_bench --windows 1 --bench-count 1 "
                               "--no-reference >/dev/null";
  // Waits for the script to end, so both models are written before they are loaded.
  if (std::system(generate.c_str()) != 0) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  auto segmenter = sentarill::NativeSegmenter::load(dir / "segmentation_i8.onnx");
  auto embedder = sentarill::NativeEmbedder::load(dir / "embedding_qdq.onnx");
  if (!segmenter || !embedder) {
    std::fprintf(stderr, "models did not load\n");
    return 1;
  }
  std::printf("processors %zu\n", sentarill::available_processors());
  write_wav(dir / "hour.wav", kSeconds * kRate);
  write_wav(dir / "minute.wav", 60 * kRate);

  // Chunks cut back to back with lengths cycling 1.5, 2.5, 4 and 8 s.
  auto cut = [](std::span<const float> samples, std::size_t count) {
    // At 16 kHz one cycle of four is 256,000 samples, or 16 s, so 900 chunks are 225 cycles and
    // cover the hour exactly.
    const std::size_t lengths[] = {24000, 40000, 64000, 128000};
    std::vector<std::span<const float>> chunks;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = lengths[i % 4];
      // Starts again at the beginning when the next chunk does not fit. In the minute's 960,000
      // samples, 15 chunks end at 896,000 and the 16th, of 128,000, wraps. The input must hold at
      // least the longest chunk, as subspan does not check its range.
      if (at + n > samples.size()) at = 0;
      chunks.push_back(samples.subspan(at, n));
      at += n;
    }
    return chunks;
  };

  // Warm-up on the first minute.
  {
    // This block runs untimed and drops its results, so that first-use costs fall outside the
    // measurements.
    auto minute = sentarill::load_audio_16k(dir / "minute.wav");
    if (!minute) return 1;
    (void)(*segmenter)->segment(minute->samples);
    auto chunks = cut(minute->samples, 16);
    (void)(*embedder)->embed_batch(chunks);
  }

  auto start = std::chrono::steady_clock::now();
  auto audio = sentarill::load_audio_16k(dir / "hour.wav");
  // Each stage's clock is read before its result is checked, which keeps error handling out of the
  // time.
  const double load_s = seconds_since(start);
  if (!audio) {
    std::fprintf(stderr, "load: %s\n", audio.error().message().c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  auto segments = (*segmenter)->segment(audio->samples);
  const double segment_s = seconds_since(start);
  if (!segments) {
    std::fprintf(stderr, "segment: %s\n", segments.error().message().c_str());
    return 1;
  }
  // Rounded up, so a partial last window counts; the hour gives 1800. It is computed here for the
  // printout and does not come from the segmenter.
  const std::size_t windows = (audio->samples.size() + 32000 - 1) / 32000;

  // The chunks are views into audio, which must stay alive until embed_batch returns. Cutting
  // happens before the clock starts.
  auto chunks = cut(audio->samples, kChunks);
  start = std::chrono::steady_clock::now();
  auto embeddings = (*embedder)->embed_batch(chunks);
  const double embed_s = seconds_since(start);
  if (!embeddings) {
    std::fprintf(stderr, "embed: %s\n", embeddings.error().message().c_str());
    return 1;
  }
  std::vector<std::vector<float>> vectors;
  for (auto& e : *embeddings) vectors.push_back(*e);

  start = std::chrono::steady_clock::now();
  auto labels = sentarill::kmeans_cluster(vectors, 2);
  const double cluster_s = seconds_since(start);

  std::printf("load_audio_16k %.3f s\n", load_s);
  std::printf("segment %.3f s (%zu windows, %zu segments)\n", segment_s, windows, segments->size());
  std::printf("embed_batch %.3f s (%zu embeddings)\n", embed_s, vectors.size());
  std::printf("kmeans_cluster %.3f s (%zu labels)\n", cluster_s, labels.size());
  // The sum of the four stages only; generating, warming up, cutting and copying are left out.
  const double total = load_s + segment_s + embed_s + cluster_s;
  std::printf("total %.3f s\n", total);
  // A total of 36 s prints 0.0100; below 1 is faster than real time.
  std::printf("rtf %.4f\n", total / static_cast<double>(kSeconds));
  return 0;
}
