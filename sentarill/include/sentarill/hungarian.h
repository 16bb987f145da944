#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sentarill {

// Minimum-cost assignment on a square matrix of f32 costs: element i of the
// answer is the column given to row i (ties go to the lowest column). Nothing
// when a row's length differs from the number of rows; empty for 0 rows.
std::optional<std::vector<std::size_t>> hungarian_assign(std::span<const std::vector<float>> costs);

}  // namespace sentarill
