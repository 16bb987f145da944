#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "sentarill/components.h"
#include "sentarill/fbank.h"
#include "sentarill/kernels/embedding_model.h"

namespace sentarill {

// 256-value speaker embeddings of unit length from the ResNet34 network over log-mel
// features. Read-only after construction; embed may run on many threads at once.
class NativeEmbedder final : public Embedder {
 public:
  static std::expected<std::unique_ptr<NativeEmbedder>, EmbedderError> load(
      const std::filesystem::path& model_path);
  // From a model the caller loaded and a filter bank of its choosing; model_path names
  // the file the model came from.
  static std::unique_ptr<NativeEmbedder> assemble(kernels::EmbeddingModel model, Fbank fbank,
                                                  std::filesystem::path model_path);

  std::size_t dimension() const override { return 256; }
  std::expected<std::vector<float>, EmbedderError> embed(
      std::span<const float> samples) const override;
  std::expected<std::vector<std::optional<std::vector<float>>>, EmbedderError> embed_batch(
      std::span<const std::span<const float>> chunks) const override;

  const std::filesystem::path& model_path() const { return model_path_; }

 private:
  NativeEmbedder(kernels::EmbeddingModel model, Fbank fbank, std::filesystem::path path)
      : model_(std::move(model)), fbank_(std::move(fbank)), model_path_(std::move(path)) {}

  kernels::EmbeddingModel model_;
  Fbank fbank_;
  std::filesystem::path model_path_;
};

// Unit length; an embedding whose norm is not finite is returned as it is, so the caller
// can tell it from silence.
std::expected<std::vector<float>, EmbedderError> finish_embedding(std::vector<float> values);

}  // namespace sentarill
