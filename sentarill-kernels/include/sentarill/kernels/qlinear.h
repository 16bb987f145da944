#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sentarill/kernels/aligned.h"

namespace sentarill::kernels {

// A linear layer y = x·W + bias, with float weights or signed 8-bit ones; exactly one of the
// two weight vectors is filled.
struct LinearLayer {
  std::vector<float> weights;            // in × out, row-major; empty for 8-bit layers
  std::vector<std::int8_t> weights_i8;   // out × in, row-major; empty for float layers
  std::vector<float> weight_scales;      // one per output, or one for all
  std::vector<std::int8_t> zero_points;  // one per output, or one for all
  std::vector<float> bias;               // out values
  std::size_t in = 0;
  std::size_t out = 0;
  // The 8-bit weights again for the vector kernels (vpdpbusd, and 16-bit products on AVX2):
  // ⌈in/4⌉ blocks of 4 inputs, each with the 4 bytes of every output (outputs rounded up to a
  // multiple of 16, zeros past them), and the sum of each output's weights. Empty until
  // pack_linear_i8.
  AlignedVector<std::int8_t> vnni_weights;
  std::vector<std::int32_t> weight_sums;
};

// Fills vnni_weights and weight_sums of an 8-bit layer.
void pack_linear_i8(LinearLayer& layer);

// x holds G groups of R rows of `in` values; returns G·R rows of `out` values. The 8-bit form
// quantises each group's inputs to unsigned bytes with the group's own range.
std::vector<float> linear_forward(std::span<const float> x, std::size_t groups, std::size_t rows,
                                  const LinearLayer& layer);

// The activation quantisation of one group: scale and zero point from the range of the values
// (0 always included, NaN passed over).
struct GroupQuant {
  float scale;
  std::int32_t zero_point;
};
GroupQuant group_quant(std::span<const float> values);
std::uint8_t quantize_u8(float x, GroupQuant q);

}  // namespace sentarill::kernels
