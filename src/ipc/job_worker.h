#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/app_handle.h"
#include "common/app_error.h"
#include "infrastructure/backup/unfinished_work.h"

namespace quorlen::ipc {

// A job's files are made in "projects/<id>/generated/.quorlen-job-<job id>",
// removed when the attempt ends; a killed attempt's is left for the start.
using backup::kJobWorkFolderPrefix;

// Starts the durable job worker unless one runs: job_worker_started is flipped by
// compare-and-set and the worker becomes one job on the pool for blocking work,
// where it runs every queued job in turn, one at a time, and ends when the queue
// is empty. Call it after a job has been committed to the queue.
void ensure_job_worker(std::shared_ptr<application::AppHandle> app);

// For the program's end: no worker starts from now on, the running job's cancel
// flag is set (the job stays running in the store, for the start-up repair), and
// the call returns once the worker has left.
void stop_job_worker(application::AppState& state);

// How the worker waits before it takes up again a job whose move to running (or,
// after an unreadable payload, to failed) could not be recorded: 1 s, doubling up
// to 60 s, back to 1 s after any other outcome. A running job whose move to
// failed the store refuses (busy past its time-out) is tried again after 1 s
// each time, before the worker goes on.
using WorkerPause = std::function<void(std::chrono::milliseconds)>;

// The worker's body. Only its starter calls it, with job_worker_started set.
void run_job_worker(const std::shared_ptr<application::AppHandle>& app, const WorkerPause& pause);

// Test seam at the steps that take a job's finished output to its own name
// and its artifact row. Only tests install a hook.
enum class OutputStep {
  kChecked,     // checked and hashed under its hidden name, after the last look at the cancel flag
  kRowWritten,  // in the completing transaction: the job found running, its row written
  kPlaced,      // renamed to its own name, the transaction not yet committed
};
// Called on the worker's thread at each step, with the store's lock held at
// the last two (the hook must not use the store then). An error answered
// fails the step with it, as a commit that does not happen would. The hook
// may act as another command would, or end the process.
using OutputStepHook = std::function<Result<void>(OutputStep step)>;

// Installs a hook for the object's lifetime; one at a time.
class ScopedOutputStepHook {
 public:
  explicit ScopedOutputStepHook(OutputStepHook hook);
  ~ScopedOutputStepHook();
  ScopedOutputStepHook(const ScopedOutputStepHook&) = delete;
  ScopedOutputStepHook& operator=(const ScopedOutputStepHook&) = delete;
};

struct ArtifactDigest {
  std::int64_t byte_size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Size and SHA-256 of a file, streamed through a 64 KiB buffer.
// "filesystem_operation_failed" when it cannot be read; "artifact_too_large" when
// its size does not fit a signed 64-bit count.
Result<ArtifactDigest> hash_artifact_file(const std::filesystem::path& path);

}  // namespace quorlen::ipc
