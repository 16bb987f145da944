#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sentarill/kernels/kernel_error.h"

namespace sentarill::kernels {

// One named constant tensor of an ONNX graph. The value count always equals the product of
// dims (1 without dims).
struct OnnxInitializer {
  std::string name;
  Shape dims;
  std::variant<std::vector<float>, std::vector<std::int8_t>, std::vector<std::int32_t>> data;
};

using InitializerMap = std::unordered_map<std::string, OnnxInitializer>;

// An int8 weight as stored, for consumers that run integer arithmetic on it.
struct QuantizedWeight {
  std::vector<std::int8_t> values;       // row-major in the stored shape
  std::vector<float> scales;             // one per tensor or one per channel, as stored
  std::vector<std::int8_t> zero_points;  // as stored, or zeros (as many as scales, at least one)
};

// Files above this size are refused before they are read.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{1} << 30;

// Reads the initializers of an ONNX model file. Only FLOAT, INT8 and INT32 tensors are kept;
// any other data type is dropped silently.
KernelResult<InitializerMap> read_onnx_initializers(const std::filesystem::path& path);

// The same over bytes already in memory.
KernelResult<InitializerMap> parse_onnx_initializers(std::span<const std::uint8_t> bytes);

// The float values of `name` in row-major order of `expected`. Falls back to dequantising
// `name`_quantized with its scales and zero points; a stored [A, B, C] where [A, C, B] is
// expected comes back with its last two axes swapped.
KernelResult<std::vector<float>> get_f32_initializer(const InitializerMap& map,
                                                     std::string_view name,
                                                     std::span<const std::size_t> expected);

// The int8 form `name`_quantized, which must have exactly the expected shape.
KernelResult<QuantizedWeight> get_i8_initializer(const InitializerMap& map, std::string_view name,
                                                 std::span<const std::size_t> expected);

}  // namespace sentarill::kernels
