#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sentarill/kernels/conv.h"
#include "sentarill/kernels/embedding_model.h"
#include "sentarill/kernels/kernel_error.h"

namespace sentarill::kernels {

inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kEmbeddingSize = 256;

// The 256-value embedding (not normalised) of T frames of 80 log-mel values, frame after
// frame. NoFrames for T = 0, FbankShape when the length is not T × 80, BadModel when a
// graph-only model's graph declines. Safe to call from many threads on one model.
KernelResult<std::vector<float>> embed_fbank_resnet34(const EmbeddingModel& model,
                                                      std::span<const float> values, std::size_t t);

// One pass through the layers for several chunks of the same T (each exactly T × 80 values,
// T ≥ 1) on a model that is not graph-only; a broken guarantee stops the process.
std::vector<std::vector<float>> embed_fbank_batch(const EmbeddingModel& model,
                                                  std::span<const std::vector<float>> features);

// The steps of the forward pass.

// N × 1 × 80 × T in, N × 256 × 10 × T′ out.
Tensor4 resnet_trunk_forward(const EmbeddingModel& model, const Tensor4& x);

// Means (channel·H + row) then deviations over the frames of item b: 2·C·H values.
std::vector<float> stats_pool(const Tensor4& trunk, std::size_t b);
std::vector<float> stats_pool_quantized(const Tensor4& trunk, std::size_t b,
                                        const PoolQuant& quant);

void fake_quantize_pooled_stats(const EmbeddingModel& model, std::span<float> pooled);

// seg1_weight · p + seg1_bias (QDQ with head_quant when present) − mean_vec.
std::vector<float> embedding_head_forward(const EmbeddingModel& model, std::span<const float> p);

}  // namespace sentarill::kernels
