import { useState } from "react";
import { AudioLines, Cloud, Mic, RotateCcw } from "lucide-react";
import { failureText } from "../../api/errors";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { useKeptInView } from "../shared/Notice";
import { ProgressBar } from "../shared/ProgressBar";
import { projectTypeTag, statusKeys } from "../shared/labels";
import { relativeAge } from "./relativeAge";

// Seventy fixed bar heights (percent) for the heading's decorative waveform.
const waveform = Array.from({ length: 70 }, (_, i) =>
  Math.round(18 + 72 * Math.abs(Math.sin(i * 0.42) * Math.cos(i * 0.17))),
);

export function DashboardView() {
  const { t } = useI18n();
  const { snapshot, setView, openProject, clearSelection, retryJob } = useAppState();
  const [failure, setFailure] = useState<unknown>(null);
  const failureNotice = useKeptInView<HTMLDivElement>(failure);
  const now = Date.now();
  const recent = snapshot.projects.filter((p) => p.status === "active").slice(0, 6);
  const jobs = snapshot.jobs.slice(0, 5);

  // A new document, whatever was open before; its project is made once something is typed.
  const newDocument = () => {
    clearSelection();
    setView("tts");
  };

  const retry = (id: string) => {
    setFailure(null);
    retryJob(id).catch((reason) => setFailure(reason ?? "null"));
  };

  return (
    <section className="view dashboard">
      <header className="view-header">
        <h1>{t("dashboard.title")}</h1>
        <div className="waveform" aria-hidden="true">
          {waveform.map((height, i) => (
            <span key={i} style={{ height: `${height}%` }} />
          ))}
        </div>
      </header>
      {failure !== null && (
        <div ref={failureNotice} className="alert action-notice" role="alert">
          {failureText(failure, t)}
        </div>
      )}
      <div className="quick-actions">
        <button type="button" className="quick-action" onClick={newDocument}>
          <AudioLines size={22} aria-hidden="true" />
          <span className="quick-action-title">{t("dashboard.newTts")}</span>
          <span className="muted">{t("dashboard.newTtsDescription")}</span>
        </button>
        <button type="button" className="quick-action" onClick={() => setView("stt")}>
          <Mic size={22} aria-hidden="true" />
          <span className="quick-action-title">{t("dashboard.newStt")}</span>
          <span className="muted">{t("dashboard.newSttDescription")}</span>
        </button>
      </div>
      <div className="panels">
        <section className="panel" aria-labelledby="dashboard-recent">
          <header className="panel-header">
            <h2 id="dashboard-recent">{t("dashboard.recentProjects")}</h2>
            <button type="button" className="link-button" onClick={() => setView("projects")}>
              {t("dashboard.viewAll")}
            </button>
          </header>
          {recent.length === 0 ? (
            <div className="empty empty-projects">
              <p>{t("dashboard.noProjects")}</p>
              <button type="button" className="button" onClick={newDocument}>
                {t("dashboard.firstDocument")}
              </button>
            </div>
          ) : (
            <ul className="rows" aria-label={t("dashboard.recentProjects")}>
              {recent.map((project) => (
                <li key={project.id}>
                  <button type="button" className="row row-button" onClick={() => openProject(project)}>
                    <span className="tag">{projectTypeTag(project.projectType)}</span>
                    <bdi className="row-title">{project.title}</bdi>
                    <span className="muted">{relativeAge(project.updatedAt, now)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section className="panel" aria-labelledby="dashboard-queue">
          <header className="panel-header">
            <h2 id="dashboard-queue">{t("queue.title")}</h2>
            <button type="button" className="link-button" onClick={() => setView("queue")}>
              {t("dashboard.viewAll")}
            </button>
          </header>
          {jobs.length === 0 ? (
            <p className="muted">{t("queue.empty")}</p>
          ) : (
            <ul className="rows" aria-label={t("queue.title")}>
              {jobs.map((job) => (
                <li key={job.id} className="row">
                  <span className="tag">{job.kind === "stt_transcription" ? "STT" : "TTS"}</span>
                  <bdi className="row-title">{job.label}</bdi>
                  {job.engineLocation === "cloud" && (
                    <span className="tag tag-cloud">
                      <Cloud size={12} aria-hidden="true" />
                      {t("common.cloud")}
                    </span>
                  )}
                  {job.status === "running" && (
                    <ProgressBar value={job.completedUnits} max={job.totalUnits} label={job.label} />
                  )}
                  <span className={`chip chip-${job.status}`}>{t(statusKeys[job.status])}</span>
                  {job.retryable && (
                    <button type="button" className="button button-small" onClick={() => retry(job.id)}>
                      <RotateCcw size={14} aria-hidden="true" />
                      {t("common.retry")}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </section>
  );
}
