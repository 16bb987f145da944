#pragma once

namespace sentarill::kernels {

// Process-wide once: makes OpenBLAS, where it is still called, run on the calling thread
// alone (openblas_set_num_threads(1)); parallelism comes from the callers' own threads. Writes
// no environment variable. Runs before the first library product, whose thread count is set
// per thread (gemm.h). With SENTARILL_CPU_LEVEL set, it also caps oneDNN's instruction set
// at that level (sse41 for portable); oneDNN's own users call it before their first kernel.
void accelerate_init_once();

// Run by the model loaders before they read their files; makes sure accelerate_init_once ran.
void matmul_env_init_once();

}  // namespace sentarill::kernels
