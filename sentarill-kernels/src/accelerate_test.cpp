// Runs with OPENBLAS_NUM_THREADS=4 in its environment (set by the test registration).
#include "sentarill/kernels/accelerate.h"

#include <cblas.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

#include "sentarill/kernels/segmentation_weights.h"

namespace sentarill::kernels {
namespace {

TEST(AccelerateInit, FirstModelLoadMakesBlasSingleThreaded) {
  ASSERT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "4");
  // OpenBLAS caps the variable at the processors this process may run on.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one processor online: OpenBLAS starts single-threaded already";
  }
  ASSERT_GT(openblas_get_num_threads(), 1);
  // A load that fails on its file still runs the set-up first.
  auto r = load_segmentation_model("/nonexistent/segmentation.onnx");
  ASSERT_FALSE(r);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  // The environment is left alone.
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "4");
  EXPECT_EQ(std::getenv("VECLIB_MAXIMUM_THREADS"), nullptr);
  matmul_env_init_once();
  accelerate_init_once();
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

}  // namespace
}  // namespace sentarill::kernels
