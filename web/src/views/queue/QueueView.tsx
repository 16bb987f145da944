import { useEffect, useRef, useState } from "react";
import { ArrowDown, ArrowUp, AudioLines, Cloud, FileAudio, Mic, RotateCcw, Trash2, X } from "lucide-react";
import { jobErrorKey } from "../../api/errors";
import type { JobSummary } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { historyPageSize, useAppState } from "../../state/AppStateProvider";
import { useKeptInView } from "../shared/Notice";
import { useFocusKept } from "../shared/useFocusKept";
import { ProgressBar } from "../shared/ProgressBar";
import { statusKeys } from "../shared/labels";
import { historyEventKey } from "./historyLabels";

function KindIcon({ job }: { job: JobSummary }) {
  if (job.kind === "stt_transcription") return <Mic size={18} aria-hidden="true" />;
  if (job.kind === "tts_synthesis") return <AudioLines size={18} aria-hidden="true" />;
  return <FileAudio size={18} aria-hidden="true" />;
}

export function QueueView() {
  const { t, locale, formatNumber } = useI18n();
  const {
    snapshot,
    retryJob,
    cancelJob,
    moveJob,
    clearCompletedJobs,
    refreshHistory,
    loadNewHistory,
    loadMoreHistory,
    clearHistory,
    historyCursor,
  } = useAppState();
  const [failed, setFailed] = useState(false);
  const failureNotice = useKeptInView<HTMLDivElement>(failed);
  const list = useRef<HTMLUListElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusKept(list, heading);

  // Every action clears the notice first; a failure shows the fixed queue notice.
  const run = (action: () => Promise<unknown>) => {
    setFailed(false);
    action().catch(() => setFailed(true));
  };

  useEffect(() => {
    run(refreshHistory);
    // Only when the view opens.
  }, []);

  // Every change of a job's status, and every move or removal, is a history event: new events
  // are taken when the jobs shown change so (progress alone does not).
  const jobStates = snapshot.jobs.map((job) => `${job.id}:${job.status}`).join(",");
  const shownStates = useRef(jobStates);
  useEffect(() => {
    if (shownStates.current === jobStates) return;
    shownStates.current = jobStates;
    loadNewHistory().catch(() => {});
  }, [jobStates, loadNewHistory]);

  const when = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" });
  // The project an event is about: its own, or the one of the job it names.
  const projectTitle = (entityId: string | null) => {
    if (entityId === null) return null;
    const projectId = snapshot.jobs.find((job) => job.id === entityId)?.projectId ?? entityId;
    return snapshot.projects.find((p) => p.id === projectId)?.title ?? null;
  };

  const jobs = snapshot.jobs;
  // Jobs of one label from two projects (of one title) are named apart by their place in the list.
  const labelProjects = new Map<string, Set<string | null>>();
  for (const job of jobs) labelProjects.set(job.label, (labelProjects.get(job.label) ?? new Set<string | null>()).add(job.projectId));
  const jobName = (job: JobSummary, index: number) =>
    labelProjects.get(job.label)!.size > 1 ? t("queue.jobNumbered", { job: job.label, number: index + 1 }) : job.label;
  const queuedIds = jobs.filter((job) => job.status === "queued").map((job) => job.id);
  const history = snapshot.recentHistory;

  return (
    <section className="view queue">
      <header className="view-header">
        <h1 ref={heading} tabIndex={-1}>
          {t("queue.title")}
        </h1>
        <div className="header-actions">
          <button type="button" className="button" onClick={() => run(clearCompletedJobs)}>
            <Trash2 size={16} aria-hidden="true" />
            {t("queue.clearCompleted")}
          </button>
        </div>
      </header>
      {failed && (
        <div ref={failureNotice} className="alert action-notice" role="alert">
          {t("queue.actionFailed")}
        </div>
      )}
      {jobs.length === 0 ? (
        <p className="empty">{t("queue.empty")}</p>
      ) : (
        <ul ref={list} className="rows job-list" aria-label={t("queue.title")}>
          {jobs.map((job, index) => {
            const name = jobName(job, index);
            const place = queuedIds.indexOf(job.id);
            const active = job.status === "running" || job.status === "queued";
            return (
              <li key={job.id} className="row job-row" data-job-id={job.id} data-row-id={job.id}>
                <KindIcon job={job} />
                <bdi className="row-title">{job.label}</bdi>
                <span className="muted">{t(`queue.kind.${job.kind}`)}</span>
                {job.engineLocation === "cloud" && (
                  <span className="tag tag-cloud">
                    <Cloud size={12} aria-hidden="true" />
                    {t("common.cloud")}
                  </span>
                )}
                {active && <ProgressBar value={job.completedUnits} max={job.totalUnits} label={name} />}
                {job.errorCode !== null && (
                  <span className="error-code">{t(jobErrorKey(job.errorCode))}</span>
                )}
                <span className={`chip chip-${job.status}`}>{t(statusKeys[job.status])}</span>
                <span className="muted units">
                  {formatNumber(job.completedUnits)}/{formatNumber(job.totalUnits)}
                </span>
                <span className="row-actions">
                  {job.status === "queued" && (
                    <>
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={t("queue.moveJobUp", { job: name })}
                        title={t("queue.moveUp")}
                        data-action="up"
                        disabled={place <= 0}
                        onClick={() => run(() => moveJob(job.id, "up"))}
                      >
                        <ArrowUp size={16} aria-hidden="true" />
                      </button>
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={t("queue.moveJobDown", { job: name })}
                        title={t("queue.moveDown")}
                        data-action="down"
                        disabled={place === queuedIds.length - 1}
                        onClick={() => run(() => moveJob(job.id, "down"))}
                      >
                        <ArrowDown size={16} aria-hidden="true" />
                      </button>
                    </>
                  )}
                  {job.retryable && (
                    <button
                      type="button"
                      className="button button-small"
                      aria-label={t("queue.retryJob", { job: name })}
                      onClick={() => run(() => retryJob(job.id))}
                    >
                      <RotateCcw size={14} aria-hidden="true" />
                      {t("common.retry")}
                    </button>
                  )}
                  {active && (
                    <button
                      type="button"
                      className="button button-small"
                      aria-label={t("queue.cancelJob", { job: name })}
                      onClick={() => run(() => cancelJob(job.id))}
                    >
                      <X size={14} aria-hidden="true" />
                      {t("common.cancel")}
                    </button>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <section className="panel history" aria-labelledby="queue-history">
        <header className="panel-header">
          <div>
            <h2 id="queue-history">{t("history.title")}</h2>
            <p className="muted">{t("history.description")}</p>
          </div>
          <button type="button" className="button" onClick={() => run(clearHistory)}>
            {t("history.clear")}
          </button>
        </header>
        {history.length === 0 ? (
          <p className="empty">{t("history.empty")}</p>
        ) : (
          <ul className="rows history-list" aria-label={t("history.title")}>
            {history.map((event) => (
              <li key={event.id} className="row">
                <span className="row-title">{t(historyEventKey(event.eventType))}</span>
                {projectTitle(event.entityId) !== null && <bdi>{projectTitle(event.entityId)}</bdi>}
                <span className="muted">{when.format(event.createdAt)}</span>
              </li>
            ))}
          </ul>
        )}
        {history.length >= historyPageSize && historyCursor !== null && (
          <button type="button" className="button" onClick={() => run(loadMoreHistory)}>
            {t("history.loadMore")}
          </button>
        )}
      </section>
    </section>
  );
}
