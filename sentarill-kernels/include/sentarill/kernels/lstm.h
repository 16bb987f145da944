#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sentarill/kernels/aligned.h"

namespace sentarill::kernels {

// Units per panel of the packed recurrent weights.
inline constexpr std::size_t kLstmPanelUnits = 16;

// One bidirectional LSTM layer. Per direction d (0 forward, 1 backward): input weights
// transposed to I × 4H, recurrent weights transposed to H × 4H, and one bias of 4H (input
// plus recurrent bias). Gate blocks of H in the order i, o, f, c.
struct BiLstmLayer {
  std::vector<float> input_weights;      // 2 × I × 4H
  std::vector<float> recurrent_weights;  // 2 × H × 4H
  std::vector<float> bias;               // 2 × 4H
  std::size_t hidden = 0;                // H
  std::size_t input = 0;                 // I
  // The recurrent weights again, per direction as ⌈H/16⌉ panels of H rows × 64 columns: the
  // i, o, f and c columns of 16 units, zero for units past H. Empty until
  // pack_recurrent_panels; the vector step needs them.
  AlignedVector<float> recurrent_panels;
};

// Fills layer.recurrent_panels from layer.recurrent_weights.
void pack_recurrent_panels(BiLstmLayer& layer);

// x is time-major T × B × I. out is refilled with T × B × 2H values: the forward hidden state
// in the first H of every step and sequence, the backward one in the last H.
void bilstm_layer_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                          std::size_t b, std::vector<float>& out);

// One direction into its half of out (T × B × 2H, already sized).
void lstm_direction_forward(const BiLstmLayer& layer, std::span<const float> x, std::size_t t,
                            std::size_t b, std::size_t direction, bool reverse,
                            std::span<float> out);

// σ(x) = 1 for x > 40, else 1 / (1 + exp(−max(x, −40))).
float lstm_sigmoid(float x);

}  // namespace sentarill::kernels
