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
