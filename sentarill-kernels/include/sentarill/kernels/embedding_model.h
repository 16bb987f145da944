#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sentarill/kernels/conv.h"
#include "sentarill/kernels/kernel_error.h"
#include "sentarill/kernels/onnx_init.h"

namespace sentarill::kernels {

// One convolution of the trunk: its initializers, sizes and input activation tensor (null
// for the stem). Rows are in the order the network consumes them.
struct ResnetConvRow {
  const char* weight;
  const char* bias;
  std::size_t c_out;
  std::size_t c_in;
  std::size_t kernel;
  std::size_t stride;
  const char* input;
};
extern const std::array<ResnetConvRow, 36> kResnet34ConvTable;

struct ResidualBlock {
  ConvLayer conv1;
  ConvLayer conv2;
  std::optional<ConvLayer> shortcut;  // first block of stages 2 to 4
};

// The activation parameters of the quantised statistics pooling; all five or none.
struct PoolQuant {
  ActQuant centred;   // onnx::Mul_350
  ActQuant variance;  // onnx::Mul_352
  ActQuant frames;    // onnx::Mul_353
  ActQuant unbiased;  // onnx::Add_357
  ActQuant epsilon;   // onnx::Add_358
};

// The ResNet34 speaker-embedding network. Read-only after loading; may be shared by any
// number of threads.
struct EmbeddingModel {
  ConvLayer stem;
  std::array<std::vector<ResidualBlock>, 4> stages;  // 3, 4, 6 and 3 blocks
  std::vector<float> seg1_weight;                    // 256 × 5120, row-major (output, input)
  std::vector<float> seg1_bias;                      // 256
  std::vector<float> mean_vec;                       // 256
  std::optional<ActQuant> gemm_quant;                // the pooled vector entering the head
  std::optional<ActQuant> means_quant;               // its means half
  std::optional<ActQuant> stds_quant;                // its deviations half
  std::optional<ActQuant> head_quant;                // the head output before mean_vec
  std::optional<PoolQuant> pool_quant;
  std::filesystem::path model_path;
  // The trunk runs only through the compiled graph; the layers carry sizes but no weights.
  bool graph_only = false;
};

// Reads the embedding model file. Every reader or lookup error ends the load unchanged. A
// convolution weight stored in int8 form makes an integer layer, any other a float layer.
KernelResult<EmbeddingModel> load_embedding_model(const std::filesystem::path& path);

// The scale (NAME_scale, rank 0) and zero point (NAME_zero_point, its first integer value; a
// float or empty one gives −128) of an activation tensor; absent without a name or a scale.
std::optional<ActQuant> get_activation_quant(const InitializerMap& map,
                                             std::optional<std::string_view> name);

}  // namespace sentarill::kernels
