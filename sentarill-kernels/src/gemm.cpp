/*
 * Adds the row-major product of A (M×K) and B (K×N) to a starting value in C (M×N); the entry
 * points differ in that value: a bias per column, a bias per row, C's old contents or zero. Each
 * matrix entry point checks its operands, returns early when C is empty, and lets uses_blas choose
 * between oneDNN and the loops here. On the small path linear_sgemm adds scaled rows of B, while
 * the others share own_rows_kernel, which cuts C into tiles. The raw-pointer matrix helpers check
 * no lengths and rely on check_operands having run.
 */
#include "sentarill/kernels/gemm.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "check.h"
#include "sentarill/kernels/accelerate.h"

namespace sentarill::kernels {
namespace {

// Saturates instead of wrapping, so a product too big for 64 bits still compares as above the
// threshold: 2^40 · 2^40 · 2 gives the maximum, where a wrapped value could look small.
std::uint64_t product_size(std::size_t m, std::size_t n, std::size_t k) {
  std::uint64_t mn, mnk;
  if (__builtin_mul_overflow(std::uint64_t{m}, std::uint64_t{n}, &mn) ||
      __builtin_mul_overflow(mn, std::uint64_t{k}, &mnk)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return mnk;
}

// A wrapped product would come out small and let a short buffer pass the length checks.
std::size_t checked_len(std::size_t a, std::size_t b) {
  std::size_t r;
  check(!__builtin_mul_overflow(a, b, &r), "matrix size overflows");
  return r;
}

// Buffers may be longer than their shapes need; only the leading part is used.
void check_operands(std::size_t a_len, std::size_t b_len, std::size_t c_len, std::size_t m,
                    std::size_t n, std::size_t k) {
  check(a_len >= checked_len(m, k), "gemm: A is shorter than M×K");
  check(b_len >= checked_len(k, n), "gemm: B is shorter than K×N");
  check(c_len >= checked_len(m, n), "gemm: C is shorter than M×N");
  check(m <= std::numeric_limits<int>::max() && n <= std::numeric_limits<int>::max() &&
            k <= std::numeric_limits<int>::max(),
        "gemm: dimension beyond 32 bits");
}

// oneDNN takes its thread count from the calling thread's OpenMP setting, which starts from
// OMP_NUM_THREADS; each thread that multiplies makes it one. Anything else that changes the
// setting on this thread is undone at its next product.
void single_threaded_omp() {
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

// With beta 1, C already holds the bias or the values to add to and keeps them; beta 0
// overwrites C without reading it.
void library_product(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                     std::size_t k, float beta = 1.0f) {
  accelerate_init_once();
  single_threaded_omp();
  const auto dm = static_cast<dnnl_dim_t>(m), dn = static_cast<dnnl_dim_t>(n),
             dk = static_cast<dnnl_dim_t>(k);
  // Rows are contiguous, so each leading dimension is the matrix's column count: K for A, N for B
  // and C.
  const dnnl_status_t status = dnnl_sgemm('N', 'N', dm, dn, dk, 1.0f, a, dk, b, dn, beta, c, dn);
  check(status == dnnl_success, "gemm: dnnl_sgemm refused its arguments");
}

// The inner loop has a fixed count of 8, which suits vectorising; a length of 10 takes one block
// and then two single elements.
void axpy_raw(float a, const float* x, float* y, std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) y[i + j] += a * x[i + j];
  }
  for (; i < len; ++i) y[i] += a * x[i];
}

// Rows given, columns c0..c1: start from the bias (or keep C), then add A[r][k]·B[k][c].
void tail_rows(const float* a, const float* b, const float* bias, float* c, std::size_t n,
               std::size_t k, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
  for (std::size_t r = r0; r < r1; ++r) {
    float* row = c + r * n;
    if (bias) std::fill(row + c0, row + c1, bias[r]);
    // Goes through B row by row, so both B and C are read along contiguous memory. With K = 0 the
    // row keeps just its bias or old values.
    for (std::size_t kk = 0; kk < k; ++kk) {
      axpy_raw(a[r * k + kk], b + kk * n + c0, row + c0, c1 - c0);
    }
  }
}

// An R×8 block of C held in registers across the whole K loop.
template <std::size_t R>
void tile(const float* a, const float* b, const float* bias, float* c, std::size_t n, std::size_t k,
          std::size_t r0, std::size_t c0) {
  float acc[R][8];
  for (std::size_t r = 0; r < R; ++r) {
    // With a bias the old C is never read, so it may hold anything; without one the sums continue
    // from C.
    for (std::size_t j = 0; j < 8; ++j) acc[r][j] = bias ? bias[r0 + r] : c[(r0 + r) * n + c0 + j];
  }
  for (std::size_t kk = 0; kk < k; ++kk) {
    const float* brow = b + kk * n + c0;
    for (std::size_t r = 0; r < R; ++r) {
      const float av = a[(r0 + r) * k + kk];
      for (std::size_t j = 0; j < 8; ++j) acc[r][j] += av * brow[j];
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t j = 0; j < 8; ++j) c[(r0 + r) * n + c0 + j] = acc[r][j];
  }
}

// Covers R whole rows: N = 21 gives tiles at columns 0 and 8, and tail_rows finishes columns 16 to
// 20.
template <std::size_t R>
void row_block(const float* a, const float* b, const float* bias, float* c, std::size_t n,
               std::size_t k, std::size_t r0) {
  std::size_t c0 = 0;
  for (; c0 + 8 <= n; c0 += 8) tile<R>(a, b, bias, c, n, k, r0, c0);
  if (c0 < n) tail_rows(a, b, bias, c, n, k, r0, r0 + R, c0, n);
}

// The own kernel of gemm_bias_rows (bias given) and gemm_accumulate (bias null).
void own_rows_kernel(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                     std::size_t n, std::size_t k) {
  // Fewer than 8 columns hold no full tile, and a single row fills no block of 4, so tail_rows
  // does the whole job.
  if (n <= 7 || m <= 1) {
    tail_rows(a, b, bias, c, n, k, 0, m, 0, n);
    return;
  }
  std::size_t r = 0;
  if (m >= 8) {
    for (; r + 8 <= m; r += 8) row_block<8>(a, b, bias, c, n, k, r);
  }
  // At most one block of 4 follows the blocks of 8: M = 13 runs rows 0–7, then 8–11, and leaves
  // row 12 to tail_rows.
  for (; r + 4 <= m; r += 4) row_block<4>(a, b, bias, c, n, k, r);
  if (r < m) tail_rows(a, b, bias, c, n, k, r, m, 0, n);
}

}  // namespace

bool uses_blas(std::size_t m, std::size_t n, std::size_t k) {
  return product_size(m, n, k) >= kBlasThreshold;
}

void axpy(float a, std::span<const float> x, std::span<float> y) {
  // The length of y decides how much is computed; surplus values in x are ignored.
  check(x.size() >= y.size(), "axpy: x is shorter than y");
  axpy_raw(a, x.data(), y.data(), y.size());
}

void linear_sgemm(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                  std::span<float> c, std::size_t m, std::size_t n, std::size_t k) {
  // The bias runs along columns here, one value per output column, and its length must match N
  // exactly, unlike in gemm_bias_rows.
  check(bias.size() == n, "linear_sgemm: bias must have N values");
  check_operands(a.size(), b.size(), c.size(), m, n, k);
  if (m == 0 || n == 0) return;
  // Both paths below only add to C, so every row must hold the bias first; with K = 0 this copy is
  // the whole result.
  for (std::size_t i = 0; i < m; ++i) std::copy(bias.begin(), bias.end(), c.begin() + i * n);
  if (uses_blas(m, n, k)) {
    library_product(a.data(), b.data(), c.data(), m, n, k);
    return;
  }
  for (std::size_t i = 0; i < m; ++i) {
    float* row = c.data() + i * n;
    for (std::size_t kk = 0; kk < k; ++kk) axpy_raw(a[i * k + kk], b.data() + kk * n, row, n);
  }
}

void gemm_bias_rows(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                    std::span<float> c, std::size_t m, std::size_t n, std::size_t k) {
  check(bias.size() >= m, "gemm_bias_rows: bias must have at least M values");
  check_operands(a.size(), b.size(), c.size(), m, n, k);
  if (m == 0 || n == 0) return;
  if (uses_blas(m, n, k)) {
    // Only the library path needs this fill; own_rows_kernel sets the bias itself while loading
    // its sums.
    for (std::size_t i = 0; i < m; ++i) std::fill_n(c.begin() + i * n, n, bias[i]);
    library_product(a.data(), b.data(), c.data(), m, n, k);
    return;
  }
  own_rows_kernel(a.data(), b.data(), bias.data(), c.data(), m, n, k);
}

void gemm_accumulate(std::span<const float> a, std::span<const float> b, std::span<float> c,
                     std::size_t m, std::size_t n, std::size_t k) {
  check_operands(a.size(), b.size(), c.size(), m, n, k);
  if (m == 0 || n == 0) return;
  if (uses_blas(m, n, k)) {
    library_product(a.data(), b.data(), c.data(), m, n, k);
    return;
  }
  own_rows_kernel(a.data(), b.data(), nullptr, c.data(), m, n, k);
}

void gemm_product(std::span<const float> a, std::span<const float> b, std::span<float> c,
                  std::size_t m, std::size_t n, std::size_t k) {
  check_operands(a.size(), b.size(), c.size(), m, n, k);
  if (m == 0 || n == 0) return;
  if (uses_blas(m, n, k)) {
    library_product(a.data(), b.data(), c.data(), m, n, k, 0.0f);
    return;
  }
  // With a null bias the own kernel adds to what C holds, so C is cleared first. The library path
  // gets the same effect from beta 0.
  std::fill_n(c.begin(), m * n, 0.0f);
  own_rows_kernel(a.data(), b.data(), nullptr, c.data(), m, n, k);
}

}  // namespace sentarill::kernels
