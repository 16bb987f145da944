#pragma once

// The convolution thread pool: a process-wide pool of at most two workers that runs one batch
// of jobs at a time together with the dispatching thread.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace sentarill::kernels {

// A job of a batch: called with the batch's context and a job index. Jobs of one batch write
// disjoint data. A job that throws ends the process.
using ConvJobFn = void (*)(void* ctx, std::size_t job);

// Creates the pool on the first call (processors of the process minus one, at most two
// workers); later calls do nothing.
void conv_pool_init();

// The pool's worker count (0 when the system cannot report its processors).
std::size_t conv_pool_workers();

// Admits one dispatching thread at a time. Empty when another thread holds it.
std::optional<std::unique_lock<std::mutex>> try_lock_conv_dispatch();

// Runs jobs 0 .. count − 1 on the workers and the calling thread; returns when all are done.
// The caller holds the dispatch lock.
void conv_pool_run(std::size_t count, ConvJobFn fn, void* ctx);

// Runs a batch of jobs for one image: on the pool when there are two jobs or more, workers
// exist and the dispatch lock is free; otherwise every job on the calling thread in order.
void conv_run_jobs(std::size_t count, ConvJobFn fn, void* ctx);

// [start, end) channels of job b of j: whole groups of four, the first c_out / 4 mod j jobs
// one group more, the last job also the channels beyond the last group.
std::pair<std::size_t, std::size_t> split_channel_groups(std::size_t c_out, std::size_t b,
                                                         std::size_t j);

// [start, end) rows of band b of j over `rows` rows: ceil(rows / j) each; may be empty.
std::pair<std::size_t, std::size_t> split_row_bands(std::size_t rows, std::size_t b, std::size_t j);

}  // namespace sentarill::kernels
