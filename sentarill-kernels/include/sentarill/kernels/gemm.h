#pragma once

#include <cstddef>
#include <span>

namespace sentarill::kernels {

// Row-major float products. Products of at least kBlasThreshold multiply-adds (M·N·K) go to
// oneDNN's sgemm on the calling thread alone (each thread that multiplies sets its OpenMP
// thread count to 1); smaller ones run on the kernels here. A buffer shorter than its shape
// stops the process.
inline constexpr std::size_t kBlasThreshold = 65536;

// C = A·B + bias on every row. A is M×K, B is K×N, C is M×N; bias has exactly N values.
void linear_sgemm(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                  std::span<float> c, std::size_t m, std::size_t n, std::size_t k);

// C = A·B + bias[i] on every element of row i; bias has at least M values.
void gemm_bias_rows(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                    std::span<float> c, std::size_t m, std::size_t n, std::size_t k);

// C = C + A·B.
void gemm_accumulate(std::span<const float> a, std::span<const float> b, std::span<float> c,
                     std::size_t m, std::size_t n, std::size_t k);

// C = A·B; C is only written, so it needs no clearing first.
void gemm_product(std::span<const float> a, std::span<const float> b, std::span<float> c,
                  std::size_t m, std::size_t n, std::size_t k);

// y[i] += a·x[i] for every i below the length of y; x must be at least as long.
void axpy(float a, std::span<const float> x, std::span<float> y);

// True when a product of this shape goes to the library.
bool uses_blas(std::size_t m, std::size_t n, std::size_t k);

}  // namespace sentarill::kernels
