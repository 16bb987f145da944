#include "sentarill/kernels/accelerate.h"

#include <cblas.h>

#include <mutex>

namespace sentarill::kernels {

void accelerate_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void matmul_env_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { accelerate_init_once(); });
}

}  // namespace sentarill::kernels
