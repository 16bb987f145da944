#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "sentarill/errors.h"

namespace sentarill {

// Largest cohort file read.
inline constexpr std::uintmax_t kMaxCohortBytes = 8'388'608;

// Reads a 2-D NPY matrix (versions 1 and 2; "<f4", "<f8" or "<i8"; C order) as
// L2-normalised f32 rows. Every failure is a CohortError with the path.
std::expected<std::vector<std::vector<float>>, CohortError> load_cohort(
    const std::filesystem::path& path);

}  // namespace sentarill
