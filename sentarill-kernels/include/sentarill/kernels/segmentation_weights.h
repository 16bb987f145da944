#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sentarill/kernels/kernel_error.h"
#include "sentarill/kernels/lstm.h"
#include "sentarill/kernels/onnx_init.h"
#include "sentarill/kernels/qlinear.h"

namespace sentarill::kernels {

// Every weight of the segmentation network, in the layouts of the kernels. Read-only after
// loading; may be shared by any number of threads.
struct SegmentationWeights {
  std::vector<float> wave_norm_weight;  // [1]
  std::vector<float> wave_norm_bias;    // [1]
  std::vector<float> sinc_filters;      // [80, 1, 251], no bias
  std::vector<float> norm0_weight;      // [80]
  std::vector<float> norm0_bias;        // [80]
  std::vector<float> conv1_weight;      // [60, 80, 5]
  std::vector<float> conv1_bias;        // [60]
  std::vector<float> norm1_weight;      // [60]
  std::vector<float> norm1_bias;        // [60]
  std::vector<float> conv2_weight;      // [60, 60, 5]
  std::vector<float> conv2_bias;        // [60]
  std::vector<float> norm2_weight;      // [60]
  std::vector<float> norm2_bias;        // [60]
  std::array<BiLstmLayer, 4> lstm;      // input 60, then 256; hidden 128
  std::array<LinearLayer, 3> linear;    // 256 → 128 → 128 → 7
};

// Reads the segmentation model file. The first missing or ill-shaped weight, in load order
// (LSTM layers, then the SincNet weights, then the linear layers), ends the load.
KernelResult<SegmentationWeights> load_segmentation_model(const std::filesystem::path& path);

// One layer from the ONNX LSTM initializers W [2, 4H, I], R [2, 4H, H], B [2, 8H].
KernelResult<BiLstmLayer> load_bilstm_layer(const InitializerMap& map, std::string_view w_name,
                                            std::string_view r_name, std::string_view b_name,
                                            std::size_t input_size, std::size_t hidden = 128);

// One layer from a weight of [in, out] (int8 form first, then float) and a bias of [out].
KernelResult<LinearLayer> load_linear_layer(const InitializerMap& map, std::string_view weight_name,
                                            std::string_view bias_name, std::size_t in,
                                            std::size_t out);

}  // namespace sentarill::kernels
