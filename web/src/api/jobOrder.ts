import type { JobSummary } from "./types";

const groupRank: Partial<Record<JobSummary["status"], number>> = { running: 0, queued: 1 };

// The order in which the native side lists jobs: running, queued, the rest; then by queue
// position; ties by the newest change.
export function compareJobsInListOrder(a: JobSummary, b: JobSummary): number {
  return (
    (groupRank[a.status] ?? 2) - (groupRank[b.status] ?? 2) ||
    a.queuePosition - b.queuePosition ||
    b.updatedAt - a.updatedAt
  );
}

export function sortJobs(jobs: JobSummary[]): JobSummary[] {
  return [...jobs].sort(compareJobsInListOrder);
}
