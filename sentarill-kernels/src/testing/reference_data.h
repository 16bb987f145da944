#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sentarill::kernels::testing {

// The folder the test-model fixture generated (TESTMODELS_DIR).
std::filesystem::path models_dir();

// A raw little-endian f32 file of the folder, and a reference output's dims.
std::vector<float> read_f32(const std::string& file);
std::vector<std::size_t> read_shape(const std::string& file);

// Largest absolute difference; the sizes must match.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace sentarill::kernels::testing

#include "sentarill/kernels/onnx_init.h"

namespace sentarill::kernels::testing {

// One generated single-operator run: its model's initializers, its input and the reference
// output.
struct ReferenceCase {
  InitializerMap weights;
  std::vector<float> input;
  std::vector<std::size_t> input_dims;
  std::vector<float> output;
  std::vector<std::size_t> output_dims;
};

// Reads run NAME of the manifest with input INPUT and output OUTPUT.
ReferenceCase load_case(const std::string& name, const std::string& input = "x",
                        const std::string& output = "y", bool read_weights = true);

}  // namespace sentarill::kernels::testing
