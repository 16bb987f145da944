#pragma once

namespace sentarill::kernels {

// Process-wide once: makes every BLAS product run on the calling thread alone
// (openblas_set_num_threads(1)); parallelism comes from the callers' own threads. Writes no
// environment variable. Runs before the first BLAS product.
void accelerate_init_once();

// Run by the model loaders before they read their files; makes sure accelerate_init_once ran.
void matmul_env_init_once();

}  // namespace sentarill::kernels
