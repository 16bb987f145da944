// Runs with OPENBLAS_NUM_THREADS=4 and OMP_NUM_THREADS=4 in its environment (set by the test
// registration).
#include "sentarill/kernels/accelerate.h"

#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sentarill/kernels/gemm.h"
#include "sentarill/kernels/segmentation_weights.h"

namespace sentarill::kernels {
namespace {

TEST(AccelerateInit, FirstModelLoadMakesBlasSingleThreaded) {
  ASSERT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "4");
  // OpenBLAS caps the variable at the processor count; every machine here has two or more.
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

TEST(AccelerateInit, ALibraryProductLeavesItsThreadSingleThreaded) {
  ASSERT_STREQ(std::getenv("OMP_NUM_THREADS"), "4");
  int before = 0, after_small = 0, after_library = 0;
  std::thread worker([&] {
    before = omp_get_max_threads();
    std::vector<float> a(512), b(512 * 128), c(512);
    ASSERT_FALSE(uses_blas(1, 8, 128));
    gemm_accumulate(a, b, c, 1, 8, 128);
    after_small = omp_get_max_threads();
    ASSERT_TRUE(uses_blas(4, 128, 128));
    gemm_accumulate(a, b, c, 4, 128, 128);
    after_library = omp_get_max_threads();
  });
  worker.join();
  EXPECT_EQ(before, 4);
  EXPECT_EQ(after_small, 4);  // the own kernels leave the setting alone
  EXPECT_EQ(after_library, 1);
  EXPECT_EQ(omp_get_max_threads(), 4);  // other threads keep theirs
}

}  // namespace
}  // namespace sentarill::kernels
