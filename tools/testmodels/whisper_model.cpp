#include "whisper_model.h"

#include <ggml.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

namespace quorlen::testmodels {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kFtypeF16 = 1;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
// Text tokens come before the end-of-text token in both vocabularies.
constexpr std::int32_t kEnglishTextTokens = 50256;
constexpr std::int32_t kMultilingualTextTokens = 50257;

// splitmix64: portable, so a seed gives the same weights on every library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    double unit = static_cast<double>(next() >> 11) / 9007199254740992.0;  // [0, 1)
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

class ModelWriter {
 public:
  ModelWriter(const std::filesystem::path& out, std::uint64_t seed)
      : file_(out, std::ios::binary | std::ios::trunc), random_(seed) {}

  bool ok() const { return static_cast<bool>(file_); }

  void i32(std::int32_t v) { bytes(&v, sizeof v); }
  void u32(std::uint32_t v) { bytes(&v, sizeof v); }
  void bytes(const void* data, std::size_t size) {
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }

  // Values uniform in [-scale, scale) around centre.
  std::vector<float> values(std::size_t count, float scale, float centre = 0.0f) {
    std::vector<float> out(count);
    for (float& v : out) v = centre + random_.uniform(scale);
    return out;
  }

  // One tensor; ne in ggml order (fastest dimension first). Two- and
  // three-dimensional ".weight" tensors are F16, as in the published models
  // (whisper.cpp's F32 convolution path aborts); everything else is F32.
  void write(const std::string& name, std::initializer_list<std::int32_t> ne,
             const std::vector<float>& data) {
    const bool half = ne.size() >= 2 && name.ends_with(".weight");
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? kTypeF16 : kTypeF32);
    for (std::int32_t n : ne) i32(n);
    bytes(name.data(), name.size());
    if (half) {
      std::vector<ggml_fp16_t> packed(data.size());
      ggml_fp32_to_fp16_row(data.data(), packed.data(), static_cast<std::int64_t>(data.size()));
      bytes(packed.data(), packed.size() * sizeof(ggml_fp16_t));
    } else {
      bytes(data.data(), data.size() * sizeof(float));
    }
  }
  void tensor(const std::string& name, std::initializer_list<std::int32_t> ne, float scale,
              float centre = 0.0f) {
    std::size_t count = 1;
    for (std::int32_t n : ne) count *= static_cast<std::size_t>(n);
    write(name, ne, values(count, scale, centre));
  }

  // Layer norm weight and bias.
  void norm(const std::string& prefix, std::int32_t n) {
    tensor(prefix + ".weight", {n}, 0.05f, 1.0f);
    tensor(prefix + ".bias", {n}, 0.05f);
  }
  // A linear layer from in to out features, optionally with a bias; gain
  // scales its weights.
  void linear(const std::string& prefix, std::int32_t in, std::int32_t out, float gain,
              bool bias = true) {
    tensor(prefix + ".weight", {in, out}, gain / std::sqrt(static_cast<float>(in)));
    if (bias) tensor(prefix + ".bias", {out}, 0.05f * gain);
  }
  void attention(const std::string& prefix, std::int32_t n, float gain) {
    linear(prefix + ".query", n, n, gain);
    linear(prefix + ".key", n, n, gain, false);
    linear(prefix + ".value", n, n, gain);
    linear(prefix + ".out", n, n, gain);
  }
  void mlp(const std::string& prefix, std::int32_t n, float gain) {
    norm(prefix + "_ln", n);
    linear(prefix + ".0", n, 4 * n, gain);
    linear(prefix + ".2", 4 * n, n, gain);
  }

  Random& random() { return random_; }
  bool finish() {
    file_.flush();
    return static_cast<bool>(file_);
  }

 private:
  std::ofstream file_;
  Random random_;
};

// The special tokens whisper.cpp assigns after the text tokens.
struct Vocabulary {
  std::int32_t end_of_text;
  std::int32_t timestamp_begin;  // the timestamp 0.00; each further token adds 20 ms
  std::int32_t prompt_length;    // start of transcript, then language and task if multilingual
};

Vocabulary vocabulary_of(bool multilingual) {
  return multilingual ? Vocabulary{50257, 50364, 3} : Vocabulary{50256, 50363, 1};
}

// count orthonormal vectors of width n, each with zero mean (layer norm keeps
// such a vector's direction).
std::vector<std::vector<float>> orthonormal_directions(Random& random, std::int32_t n,
                                                       std::size_t count) {
  std::vector<std::vector<float>> out;
  while (out.size() < count) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = random.uniform(1.0f);
    double mean = 0.0;
    for (double x : v) mean += x / n;
    for (double& x : v) x -= mean;
    for (const auto& u : out) {
      double dot = 0.0;
      for (std::int32_t d = 0; d < n; ++d) dot += v[d] * u[d];
      for (std::int32_t d = 0; d < n; ++d) v[d] -= dot * u[d];
    }
    double norm = 0.0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    if (norm < 1e-3) continue;
    std::vector<float> u(static_cast<std::size_t>(n));
    for (std::int32_t d = 0; d < n; ++d) u[d] = static_cast<float>(v[d] / norm);
    out.push_back(std::move(u));
  }
  return out;
}

bool layer_count_known(std::int32_t n) {
  for (std::int32_t known : {4, 6, 12, 24, 32}) {
    if (n == known) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> write_whisper_model(const std::filesystem::path& out,
                                                     const WhisperModelShape& shape,
                                                     std::uint64_t seed) {
  if (!layer_count_known(shape.n_layer)) return std::unexpected("layers: 4, 6, 12, 24 or 32");
  if (shape.n_head < 1 || shape.n_state < 8 || shape.n_state % shape.n_head != 0) {
    return std::unexpected("the width must be at least 8 and a multiple of the head count");
  }
  ModelWriter w(out, seed);
  if (!w.ok()) return std::unexpected("cannot open " + out.string());

  const std::int32_t n = shape.n_state;
  const std::int32_t n_vocab = shape.multilingual ? 51865 : 51864;
  w.u32(kGgmlMagic);
  for (std::int32_t v : {n_vocab, kAudioContext, n, shape.n_head, shape.n_layer, kTextContext, n,
                         shape.n_head, shape.n_layer, kMels, kFtypeF16}) {
    w.i32(v);
  }

  // Mel filters: non-negative weights over the FFT bins.
  w.i32(kMels);
  w.i32(kFftBins);
  for (std::int32_t i = 0; i < kMels * kFftBins; ++i) {
    float v = 0.01f + w.random().uniform(0.01f);
    w.bytes(&v, sizeof v);
  }

  // The text tokens; the loader names the special tokens after them itself.
  // Decoding with suppress_blank looks up the token " ".
  const std::int32_t text_tokens =
      shape.multilingual ? kMultilingualTextTokens : kEnglishTextTokens;
  w.i32(text_tokens);
  w.text(" ");
  for (std::int32_t i = 1; i < text_tokens; ++i) w.text(" w" + std::to_string(i));

  w.tensor("encoder.positional_embedding", {n, kAudioContext}, 0.1f);
  w.tensor("encoder.conv1.weight", {3, kMels, n}, 1.0f / std::sqrt(3.0f * kMels));
  w.tensor("encoder.conv1.bias", {1, n}, 0.05f);
  w.tensor("encoder.conv2.weight", {3, n, n}, 1.0f / std::sqrt(3.0f * static_cast<float>(n)));
  w.tensor("encoder.conv2.bias", {1, n}, 0.05f);
  for (std::int32_t i = 0; i < shape.n_layer; ++i) {
    const std::string block = "encoder.blocks." + std::to_string(i);
    w.norm(block + ".attn_ln", n);
    w.attention(block + ".attn", n, 1.0f);
    w.mlp(block + ".mlp", n, 1.0f);
  }
  w.norm("encoder.ln_post", n);

  // The decoder's residual stream is dominated by the position and token
  // embeddings (its blocks are weak), and a planted path makes each step's
  // next token clear: at the position that predicts step k, the position
  // embedding points along direction u_k, and the token wanted at step k has
  // a large component along u_k. A run then ends after a few confident tokens
  // (a timestamp, two words, the last timestamp, end of text) instead of
  // falling back through every temperature as a purely random model does.
  const Vocabulary vocab = vocabulary_of(shape.multilingual);
  const std::int32_t word_a = 1 + static_cast<std::int32_t>(w.random().next() % (text_tokens - 1));
  const std::int32_t word_b = 1 + static_cast<std::int32_t>(w.random().next() % (text_tokens - 1));
  const std::array<std::int32_t, 5> path{vocab.timestamp_begin, word_a, word_b,
                                         vocab.timestamp_begin + 1500, vocab.end_of_text};
  const auto directions = orthonormal_directions(w.random(), n, path.size());
  // The first step is predicted at the prompt's last position.
  const std::int32_t first_position = vocab.prompt_length - 1;

  std::vector<float> positions = w.values(static_cast<std::size_t>(n) * kTextContext, 0.1f);
  std::vector<float> tokens = w.values(static_cast<std::size_t>(n) * n_vocab, 0.02f);
  for (std::size_t k = 0; k < path.size(); ++k) {
    const std::size_t position = static_cast<std::size_t>(first_position) + k;
    const std::size_t token = static_cast<std::size_t>(path[k]);
    for (std::int32_t d = 0; d < n; ++d) {
      positions[position * n + d] += 10.0f * directions[k][d];
      tokens[token * n + d] += 4.0f * directions[k][d];
    }
  }
  w.write("decoder.positional_embedding", {n, kTextContext}, positions);
  w.write("decoder.token_embedding.weight", {n, n_vocab}, tokens);
  constexpr float kDecoderGain = 0.05f;
  for (std::int32_t i = 0; i < shape.n_layer; ++i) {
    const std::string block = "decoder.blocks." + std::to_string(i);
    w.norm(block + ".attn_ln", n);
    w.attention(block + ".attn", n, kDecoderGain);
    w.norm(block + ".cross_attn_ln", n);
    w.attention(block + ".cross_attn", n, kDecoderGain);
    w.mlp(block + ".mlp", n, kDecoderGain);
  }
  w.norm("decoder.ln", n);

  if (!w.finish()) return std::unexpected("cannot write " + out.string());
  return {};
}

}  // namespace quorlen::testmodels
