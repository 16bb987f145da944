/*
 * Spreads numbered jobs over a small pool of detached threads and the calling thread.
 * conv_run_jobs starts the pool on first use and, if it gets the dispatch lock, has conv_pool_run
 * publish the job and wake the threads; otherwise it runs the jobs itself. Threads and caller
 * claim indexes from one shared counter, and the run ends when every worker has checked out. The
 * two split functions compute which part of the channels or rows a job covers.
 */
#include "sentarill/kernels/intra.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>

#include "check.h"

namespace sentarill::kernels {
namespace {

// The job fields are written before generation goes up under the lock, and workers copy them under
// that lock after seeing the new number. pending counts workers still busy with the current run,
// not jobs.
struct ConvPool {
  std::mutex lock;
  std::condition_variable start;
  std::condition_variable done;
  std::uint64_t generation = 0;  // under lock
  std::atomic<std::uint64_t> next_job{0};
  std::size_t job_count = 0;
  ConvJobFn job_fn = nullptr;
  void* job_ctx = nullptr;
  std::atomic<std::uint64_t> pending{0};
  std::size_t workers = 0;
};

ConvPool* g_pool = nullptr;
std::mutex g_dispatch_lock;

// Counts the processors this process may run on; 0 means the query failed, and the pool then gets
// no workers.
std::size_t processors_of_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

void run_job(ConvJobFn fn, void* ctx, std::size_t i) {
  try {
    fn(ctx, i);
  } catch (...) {
    fatal("a convolution job failed");
  }
}

void take_jobs(ConvPool& pool, std::size_t n, ConvJobFn fn, void* ctx) {
  for (;;) {
    // Each index goes to exactly one taker, and each taker stops on its first index past the end:
    // 5 jobs and 3 takers leave the counter at 8.
    const std::uint64_t i = pool.next_job.fetch_add(1, std::memory_order_acq_rel);
    if (i >= n) return;
    run_job(fn, ctx, static_cast<std::size_t>(i));
  }
}

void conv_worker_loop(ConvPool* pool) {
  // Matches the pool's initial generation, so a new thread sleeps until the first run, yet still
  // notices one published before it got here.
  std::uint64_t seen = 0;
  for (;;) {
    std::size_t n;
    ConvJobFn fn;
    void* ctx;
    {
      std::unique_lock guard(pool->lock);
      pool->start.wait(guard, [&] { return pool->generation != seen; });
      seen = pool->generation;
      n = pool->job_count;
      fn = pool->job_fn;
      ctx = pool->job_ctx;
    }
    take_jobs(*pool, n, fn, ctx);
    if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Notifying under the lock keeps the signal from falling between the dispatcher's test of
      // pending and its sleep.
      std::lock_guard guard(pool->lock);
      pool->done.notify_one();
    }
  }
}

}  // namespace

void conv_pool_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* pool = new ConvPool();
    const std::size_t procs = processors_of_process();
    // The caller works too, so one processor is left for it: 1 processor gives no workers, 2 give
    // one, 3 or more give two. The test for 0 keeps procs - 1 from wrapping.
    pool->workers = procs == 0 ? 0 : std::min<std::size_t>(procs - 1, 2);
    g_pool = pool;
    for (std::size_t i = 0; i < pool->workers; ++i) {
      try {
        std::thread(conv_worker_loop, pool).detach();
      } catch (const std::system_error&) {
        fatal("failed to spawn thread");
      }
    }
  });
}

std::size_t conv_pool_workers() {
  conv_pool_init();
  return g_pool->workers;
}

std::optional<std::unique_lock<std::mutex>> try_lock_conv_dispatch() {
  std::unique_lock guard(g_dispatch_lock, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return guard;
}

// Needs an initialised pool and the dispatch lock held by the caller, since the job fields and
// counters serve one run at a time.
void conv_pool_run(std::size_t count, ConvJobFn fn, void* ctx) {
  ConvPool& pool = *g_pool;
  pool.job_fn = fn;
  pool.job_ctx = ctx;
  pool.job_count = count;
  pool.next_job.store(0, std::memory_order_release);
  pool.pending.store(pool.workers, std::memory_order_release);
  {
    std::lock_guard guard(pool.lock);
    ++pool.generation;
    pool.start.notify_all();
  }
  take_jobs(pool, count, fn, ctx);
  std::unique_lock guard(pool.lock);
  // Waits even for workers that got no job: a late one could otherwise claim indexes of the next
  // run with the old function and context.
  pool.done.wait(guard, [&] { return pool.pending.load(std::memory_order_acquire) == 0; });
}

void conv_run_jobs(std::size_t count, ConvJobFn fn, void* ctx) {
  conv_pool_init();
  if (count >= 2 && g_pool->workers >= 1) {
    // A busy pool is not waited for; the jobs then run in order on this thread.
    if (auto guard = try_lock_conv_dispatch()) {
      conv_pool_run(count, fn, ctx);
      return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) run_job(fn, ctx, i);
}

// Ranges start on multiples of 4, the first r parts take one extra group, and the last also takes
// the channels beyond the last full group. For 22 channels in 3 parts: 0–8, 8–16, 16–22.
std::pair<std::size_t, std::size_t> split_channel_groups(std::size_t c_out, std::size_t b,
                                                         std::size_t j) {
  j = std::max<std::size_t>(j, 1);
  const std::size_t groups = c_out / 4, q = groups / j, r = groups % j;
  const std::size_t start = 4 * (b * q + std::min(r, b));
  const std::size_t end = b + 1 >= j ? c_out : start + 4 * (q + (b < r ? 1 : 0));
  return {start, end};
}

std::pair<std::size_t, std::size_t> split_row_bands(std::size_t rows, std::size_t b,
                                                    std::size_t j) {
  j = std::max<std::size_t>(j, 1);
  // Rounds up, so later bands may be short or empty: 5 rows in 4 bands give 0–2, 2–4, 4–5 and 5–5.
  const std::size_t per = (rows + j - 1) / j;
  const std::size_t start = std::min(b * per, rows);
  return {start, std::min(start + per, rows)};
}

}  // namespace sentarill::kernels
