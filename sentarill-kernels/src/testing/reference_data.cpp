/*
 * Loads the files of generated reference runs for the tests. Problems with the folder, a data file
 * or a model are recorded as non-fatal test failures and give an empty result, so the calling test
 * goes on and must cope with empty data.
 */
#include "testing/reference_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace sentarill::kernels::testing {

std::filesystem::path models_dir() {
  const char* dir = std::getenv("TESTMODELS_DIR");
  if (!dir || !*dir) {
    ADD_FAILURE() << "TESTMODELS_DIR is not set; run through ctest";
    return {};
  }
  return dir;
}

std::vector<float> read_f32(const std::string& file) {
  // Opening at the end makes tellg() the file size; seekg(0) then goes back before the read.
  std::ifstream in(models_dir() / file, std::ios::binary | std::ios::ate);
  if (!in) {
    ADD_FAILURE() << "cannot read " << (models_dir() / file);
    return {};
  }
  std::vector<float> v(static_cast<std::size_t>(in.tellg()) / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

std::vector<std::size_t> read_shape(const std::string& file) {
  std::ifstream in(models_dir() / file);
  std::vector<std::size_t> dims;
  std::size_t d;
  while (in >> d) dims.push_back(d);
  return dims;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Does not stop on a mismatch, so the loop runs over the shorter length.
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= worst)) worst = d;  // NaN counts as worst
  }
  return worst;
}

}  // namespace sentarill::kernels::testing

namespace sentarill::kernels::testing {

// For conv_c1 with the defaults this reads conv_c1.onnx, conv_c1.in.x.f32, conv_c1.y.f32 and
// conv_c1.y.shape.
ReferenceCase load_case(const std::string& name, const std::string& input,
                        const std::string& output, bool read_weights) {
  ReferenceCase c;
  if (read_weights) {
    auto map = read_onnx_initializers(models_dir() / (name + ".onnx"));
    if (map) {
      c.weights = std::move(*map);
    } else {
      ADD_FAILURE() << map.error().to_string();
    }
  }
  c.input = read_f32(name + ".in." + input + ".f32");
  c.output = read_f32(name + "." + output + ".f32");
  c.output_dims = read_shape(name + "." + output + ".shape");
  return c;
}

}  // namespace sentarill::kernels::testing
