#include "sentarill/kernels/accelerate.h"

#include <cblas.h>
#include <dnnl.h>
#include <dnnl_debug.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sentarill/kernels/cpu_features.h"

namespace sentarill::kernels {
namespace {

// With SENTARILL_CPU_LEVEL set, oneDNN's generated kernels go no higher than our own, so a
// process capped at avx2 runs what an AVX2 processor runs. oneDNN takes the cap only before
// its first kernel is made; a cap it refuses is said once on standard error.
void cap_onednn_isa() {
  const char* text = std::getenv("SENTARILL_CPU_LEVEL");
  if (text == nullptr || *text == '\0') return;
  dnnl_cpu_isa_t isa = dnnl_cpu_isa_all;
  const char* isa_name = "";
  switch (supported_cpu_levels().back()) {
    case CpuLevel::kPortable:
      isa = dnnl_cpu_isa_sse41;
      isa_name = "sse41";
      break;
    case CpuLevel::kAvx2:
      isa = dnnl_cpu_isa_avx2;
      isa_name = "avx2";
      break;
    case CpuLevel::kAvxVnni:
      isa = dnnl_cpu_isa_avx2_vnni;
      isa_name = "avx2_vnni";
      break;
    case CpuLevel::kAvx512:
      return;
  }
  const dnnl_status_t status = dnnl_set_max_cpu_isa(isa);
  if (status == dnnl_success) return;
  std::fprintf(stderr,
               "sentarill: oneDNN refused SENTARILL_CPU_LEVEL=%s (at most %s): %s; its kernels "
               "may run above that level\n",
               text, isa_name, dnnl_status2str(status));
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
