#include "sentarill/hungarian.h"

#include <limits>

namespace sentarill {

// Shortest augmenting paths with row and column potentials; index 0 of the
// working arrays is the sentinel column.
std::optional<std::vector<std::size_t>> hungarian_assign(
    std::span<const std::vector<float>> costs) {
  const std::size_t n = costs.size();
  if (n == 0) return std::vector<std::size_t>{};
  for (const auto& row : costs) {
    if (row.size() != n) return std::nullopt;
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> u(n + 1, 0.0f);
  std::vector<float> v(n + 1, 0.0f);
  std::vector<std::size_t> p(n + 1, 0);
  std::vector<std::size_t> way(n + 1, 0);
  std::vector<float> minv(n + 1);
  std::vector<bool> used(n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), false);
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      float delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const float cur = costs[i0 - 1][j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) {
        // Only non-finite costs leave no column below +inf; take the first free
        // column so every pass still marks one column and the loop ends.
        for (std::size_t j = 1; j <= n && j1 == 0; ++j) {
          if (!used[j]) j1 = j;
        }
        delta = 0.0f;
      }
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> result(n, 0);
  for (std::size_t j = 1; j <= n; ++j) {
    if (p[j] != 0) result[p[j] - 1] = j - 1;
  }
  return result;
}

}  // namespace sentarill
