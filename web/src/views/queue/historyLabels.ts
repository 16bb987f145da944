import type { MessageKey } from "../../i18n/catalogue";

const eventKeys: Record<string, MessageKey> = {
  project_created: "history.projectCreated",
  project_duplicated: "history.projectDuplicated",
  project_renamed: "history.projectRenamed",
  project_status_changed: "history.projectStatusChanged",
  project_deleted: "history.projectDeleted",
  job_queued: "history.jobQueued",
  job_started: "history.jobStarted",
  job_completed: "history.jobCompleted",
  job_failed: "history.jobFailed",
  job_cancelled: "history.jobCancelled",
  job_retried: "history.jobRetried",
  job_reordered: "history.jobReordered",
  job_recovered_as_failed: "history.jobRecovered",
  completed_jobs_cleared: "history.completedCleared",
};

export function historyEventKey(eventType: string): MessageKey {
  return Object.prototype.hasOwnProperty.call(eventKeys, eventType)
    ? eventKeys[eventType]
    : "history.activity";
}
