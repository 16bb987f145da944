// Runs in the accelerate test's process, with OMP_NUM_THREADS=4 in its environment.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sentarill/kernels/gemm.h"

namespace sentarill::kernels {
namespace {

TEST(GemmThreads, ALibraryProductLeavesItsThreadSingleThreaded) {
  ASSERT_STREQ(std::getenv("OMP_NUM_THREADS"), "4");
  int before = 0, after_small = 0, after_library = 0;
  std::thread worker([&] {
    before = omp_get_max_threads();
    std::vector<float> a(512), b(128 * 128), c(512);
    ASSERT_FALSE(uses_blas(1, 8, 128));
    gemm_accumulate(a, b, c, 1, 8, 128);
    after_small = omp_get_max_threads();
    ASSERT_TRUE(uses_blas(4, 128, 128));
    gemm_accumulate(a, b, c, 4, 128, 128);
    after_library = omp_get_max_threads();
    // Something else on this thread asks for more; the next product undoes it.
    omp_set_num_threads(3);
    linear_sgemm(a, b, std::vector<float>(128), c, 4, 128, 128);
    after_library = std::max(after_library, omp_get_max_threads());
  });
  worker.join();
  EXPECT_EQ(before, 4);
  EXPECT_EQ(after_small, 4);  // the own kernels leave the setting alone
  EXPECT_EQ(after_library, 1);
  EXPECT_EQ(omp_get_max_threads(), 4);  // other threads keep theirs
}

}  // namespace
}  // namespace sentarill::kernels
