#pragma once

#include <cstdio>
#include <cstdlib>

namespace sentarill::kernels {

// Stops the process on a broken precondition: only a programming error gets here.
[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "sentarill-kernels: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    fatal(what);
}

}  // namespace sentarill::kernels
