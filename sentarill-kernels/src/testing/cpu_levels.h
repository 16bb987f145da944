#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {

// Runs fn(level) at every level this process may run, portable first, each under an override
// of the features and a trace that names the level.
template <class Fn>
void for_each_cpu_level(Fn&& fn) {
  for (CpuLevel level : supported_cpu_levels()) {
    SCOPED_TRACE("level " + std::string(cpu_level_name(level)));
    const ScopedCpuFeatureOverride at(level);
    fn(level);
  }
}

}  // namespace sentarill::kernels
