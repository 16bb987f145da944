#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sentarill::kernels {

// Leaves new elements uninitialised on resize, so reused work tensors are not cleared before
// a kernel overwrites them.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using FloatBuffer = std::vector<float, UninitAllocator<float>>;

// Dense f32 tensor of N items × C channels × T steps, row-major: (n, c, t) is at (n·C + c)·T + t.
struct Tensor3 {
  std::size_t n = 0;
  std::size_t c = 0;
  std::size_t t = 0;
  FloatBuffer data;

  Tensor3() = default;
  // All values zero.
  Tensor3(std::size_t n_, std::size_t c_, std::size_t t_);
  // Sets the sizes; keeps the storage, and the values when the length does not change.
  void reshape(std::size_t n_, std::size_t c_, std::size_t t_);
  float& at(std::size_t i, std::size_t ch, std::size_t s) { return data[(i * c + ch) * t + s]; }
  float at(std::size_t i, std::size_t ch, std::size_t s) const {
    return data[(i * c + ch) * t + s];
  }
};

// Per item and channel: (x − mean) / sqrt(var + 1e-5) · weight[c] + bias[c], population
// variance. Weight and bias hold C values.
void instance_norm_1d(Tensor3& x, std::span<const float> weight, std::span<const float> bias);

// Unpadded 1-D convolution: N × c_out × ((T − k) / stride + 1). weights are c_out × C × k;
// an absent bias counts as zeros. Requires T ≥ k and stride ≥ 1.
Tensor3 conv1d_forward(const Tensor3& x, std::span<const float> weights,
                       std::optional<std::span<const float>> bias, std::size_t c_out, std::size_t k,
                       std::size_t stride);

// The same into a tensor the caller keeps, so repeated calls reuse its storage. With
// `absolute` every output value is replaced by its absolute value as it is stored, which
// saves the network a pass over the largest tensor.
void conv1d_forward_into(const Tensor3& x, std::span<const float> weights,
                         std::optional<std::span<const float>> bias, std::size_t c_out,
                         std::size_t k, std::size_t stride, Tensor3& out, bool absolute = false);

// A one-channel convolution without bias, the absolute value of every output and the
// max-pool of three, in one pass where the processor has AVX-512F or AVX2 and FMA: out
// becomes N × c_out × ((L − 3) / 3 + 1) with L = (T − k) / stride + 1. Requires C = 1 and
// L ≥ 3.
void conv1d_abs_max_pool3_into(const Tensor3& x, std::span<const float> weights, std::size_t c_out,
                               std::size_t k, std::size_t stride, Tensor3& out);

// A stride-1 convolution with its bias followed by the max-pool of three, in one pass where
// the processor has AVX-512F or AVX2 and FMA: out becomes N × c_out × ((L − 3) / 3 + 1) with
// L = T − k + 1. Requires L ≥ 3.
void conv1d_max_pool3_into(const Tensor3& x, std::span<const float> weights,
                           std::span<const float> bias, std::size_t c_out, std::size_t k,
                           Tensor3& out);

// Window 3, stride 3; a NaN survives only when the whole window is NaN. Requires T ≥ 3.
Tensor3 max_pool1d_k3(const Tensor3& x);
void max_pool1d_k3_into(const Tensor3& x, Tensor3& out);

// Output positions per column matrix of the matrix paths of conv1d_forward.
inline constexpr std::size_t kConvChunk = 2048;

}  // namespace sentarill::kernels
