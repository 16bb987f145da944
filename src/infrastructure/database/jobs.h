#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/records/store_enums.h"
#include "infrastructure/database/database.h"

namespace quorlen::database {

// A job as the rest of the program sees it.
struct JobSummary {
  std::string id;
  std::optional<std::string> project_id;  // none once the project is gone
  std::string label;
  JobKind kind = JobKind::kTtsSynthesis;
  JobStatus status = JobStatus::kQueued;
  EngineLocation engine_location = EngineLocation::kLocal;
  std::int64_t completed_units = 0;
  std::int64_t total_units = 0;
  std::optional<std::string> error_code;
  bool retryable = false;
  std::int64_t retry_count = 0;
  std::int64_t queue_position = 0;  // 0 when the job has no queue row
  std::int64_t updated_at = 0;

  bool operator==(const JobSummary&) const = default;
};

// "invalid_job_transition", "error.generic", not retryable, no details.
AppError invalid_job_transition_error();

// One job, hidden or not; a missing id is field "job".
Result<JobSummary> get_job_summary(Database& database, std::string_view job_id);

// Up to 500 visible jobs: running, then queued, then the rest; each group by
// queue position (no queue row first), ties newest update first.
Result<std::vector<JobSummary>> list_jobs(Database& database);

// Up to 100 ids of visible queued jobs that have a queue row, in queue order.
Result<std::vector<std::string>> list_queued_job_ids(Database& database);

// Moves a job whose current status text is one of `allowed` to `target` (not
// queued), writing completed_units, error_code and retryable as given, and
// records the matching history event in the same transaction. The status is
// read under one hold of the lock and compared-and-set under a second: a job
// that changed in between fails with field "job" and nothing is written.
Result<void> transition_job_status(Database& database, std::string_view job_id,
                                   std::span<const std::string_view> allowed, JobStatus target,
                                   std::int64_t completed_units,
                                   std::optional<std::string_view> error_code, bool retryable);

// A finished output file as the job's artifact of kind "audio".
struct AudioArtifactFile {
  std::string id;             // new UUID of the row
  std::string relative_path;  // under the data folder, "/"-separated
  std::int64_t byte_size = 0;
  std::string sha256;  // lower-case hex
};

// In one transaction: replaces the job's artifact rows by file, and moves the
// job from running to completed with completed units = its total units, with
// the history event. A job that is no longer running fails with field "job"
// and nothing is written; a kill leaves either both changes or neither.
// place, when given, runs last before the commit, under the store's lock, once
// the job was found running and its row written (it puts the file under its
// name); its failure is the answer and nothing is written.
Result<void> complete_job_with_artifact(Database& database, std::string_view job_id,
                                        const AudioArtifactFile& file,
                                        const std::function<Result<void>()>& place = {});

// Removes every artifact row of the job (an earlier attempt's).
Result<void> drop_job_artifacts(Database& database, std::string_view job_id);

// A job as the start-up sweep of the generated folders sees it: the files it
// makes there are named for its id, in its project's folder.
struct JobFiles {
  std::string job_id;
  std::string project_id;
  bool has_artifact = false;  // a row records its output
};

// Every job whose id and project are text.
Result<std::vector<JobFiles>> list_job_files(Database& database);

// Sets the completed units of a running job, never backwards nor past its
// total (else field "progress"), and answers the job's fresh summary.
Result<JobSummary> update_job_progress(Database& database, std::string_view job_id,
                                       std::int64_t completed_units);

// At start-up: the 500 least recently updated running jobs become failed with
// "app_interrupted" and retryable, each with its history event, in one
// transaction. Answers how many running jobs were found.
Result<std::int64_t> recover_interrupted_jobs(Database& database);

// Row readers shared by the job queries. A job row has the thirteen columns of
// JobSummary in its order, with the three enumeration texts undecoded.
Result<JobSummary> map_job_row(const Statement& row);
// Column 0 of every row as text.
Result<std::vector<std::string>> collect_job_id_rows(Statement& statement);

}  // namespace quorlen::database
