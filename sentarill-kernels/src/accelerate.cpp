#include "sentarill/kernels/accelerate.h"

#include <cblas.h>
#include <dnnl.h>

#include <cstdlib>
#include <mutex>

#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

// With SENTARILL_CPU_LEVEL set, oneDNN's generated kernels go no higher than our own, so a
// process capped at avx2 runs what an AVX2 processor runs. oneDNN takes the cap only before
// its first kernel is made.
void cap_onednn_isa() {
  const char* text = std::getenv("SENTARILL_CPU_LEVEL");
  if (text == nullptr || *text == '\0') return;
  switch (supported_cpu_levels().back()) {
    case CpuLevel::kPortable:
      dnnl_set_max_cpu_isa(dnnl_cpu_isa_sse41);
      break;
    case CpuLevel::kAvx2:
      dnnl_set_max_cpu_isa(dnnl_cpu_isa_avx2);
      break;
    case CpuLevel::kAvx512:
      break;
  }
}

}  // namespace

void accelerate_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    cap_onednn_isa();
    openblas_set_num_threads(1);
  });
}

void matmul_env_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { accelerate_init_once(); });
}

}  // namespace sentarill::kernels
