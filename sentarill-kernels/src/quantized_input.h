#pragma once

// The per-thread 8-bit input of the next integer convolution and the mark that says whose
// quantisation it holds. Shared by the convolution entry and the network code that produces
// a layer's input.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sentarill/kernels/conv.h"
#include "thread_scratch.h"

namespace sentarill::kernels {

struct QuantizedInputMark {
  bool valid = false;
  float scale = 0.0f;  // as stored, before a tiny scale is replaced by 1.0
  std::int8_t zero_point = 0;
  std::size_t len = 0;
};

struct ActivationScratch {
  std::vector<std::int8_t> bytes;  // only grows; new bytes 0; kept between calls
  QuantizedInputMark mark;
  void grow(std::size_t len) {
    if (bytes.size() < len) bytes.resize(len, 0);
  }
};

inline ThreadScratch<ActivationScratch>::Guard borrow_activation_scratch() {
  return ThreadScratch<ActivationScratch>::borrow("integer activation buffer borrowed twice");
}

// Makes the first input.size() bytes of the scratch the layer's quantised input: reads and
// clears the mark, and quantises again unless the mark names this very quantisation.
void quantize_layer_input(const ConvLayer& layer, std::span<const float> input,
                          ActivationScratch& scratch);

// The fused ReLU (with an optional residual) and quantisation into the scratch, vector form
// first; sets the mark.
void relu_quantize_into(std::span<float> x, std::optional<std::span<const float>> residual,
                        ActQuant quant, ActivationScratch& scratch);

}  // namespace sentarill::kernels
