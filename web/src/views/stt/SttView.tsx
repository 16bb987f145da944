import { useRef, useState } from "react";
import type { ExportConflictChoice, ExportStatus, ProjectSummary } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { codePointLength } from "../tts/offsets";
import { useKeptInView } from "../shared/Notice";
import { ActionNotices, ModelNotice } from "./ActionNotices";
import { refusedField } from "./segments";
import { SegmentList } from "./SegmentList";
import { Bookmarks } from "./Bookmarks";
import { CapturePanel } from "./CapturePanel";
import { NotesPanel } from "./NotesPanel";
import { diarizationFailureKey, formatClock, readinessWarning } from "./session";
import { StartView, useProjectStart, type ProjectOpening } from "./StartView";
import { useCapture } from "./useCapture";
import { useFlushOnLeave, useSttWorkspace } from "./useWorkspace";
import "../shared/forms.css";
import "./stt.css";

export { transcriptPageSize } from "./useTranscript";
export { emptyWorkspace } from "./useWorkspace";
export { notesLimit } from "./NotesPanel";
export { pollIntervalMs } from "./useCapture";
const exportFormats = ["txt", "md", "json", "srt", "vtt"] as const;
type TranscriptFormat = (typeof exportFormats)[number];

// The Speech to Text view: without a transcription project it offers to create one.
export function SttView() {
  const { snapshot, selectedProjectId } = useAppState();
  const project =
    snapshot.projects.find((p) => p.id === selectedProjectId && p.projectType !== "tts_document") ?? null;
  const start = useProjectStart(project === null);
  if (project === null) return <StartView start={start} />;
  return <ProjectWorkspace key={project.id} project={project} opening={start.opening} />;
}

function ProjectWorkspace({ project, opening }: { project: ProjectSummary; opening: ProjectOpening }) {
  const { forgetGoneProject } = opening;
  const { t } = useI18n();
  const ws = useSttWorkspace(project, forgetGoneProject);
  const {
    backend,
    workspace,
    session,
    sessionId,
    transcript,
    disposed,
    busy,
    busyBesidesSaves,
    act,
    transcriptIsGone,
  } = ws;
  const { failure, exportedFile, transcriptGone } = ws.notices;

  const capture = useCapture(ws, project, opening);
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  useFlushOnLeave(ws.flushPending);

  // ----- export -----
  const takeExportStatus = (status: ExportStatus | null) => {
    if (disposed.current || status === null) return;
    if (status.status === "conflict") setConflictToken(status.conflictToken);
    else if (status.status === "completed") ws.showExported(status.fileName);
  };

  // An export refused for its session: the transcript may be gone.
  const explainExportRefusal = async (reason: unknown) =>
    refusedField(reason) === "stt_session" && (await transcriptIsGone());

  // The format of the export whose conflict is open.
  const conflictFormat = useRef<TranscriptFormat>("txt");

  const exportTranscript = (format: TranscriptFormat) => {
    if (sessionId === null) return;
    conflictFormat.current = format;
    void act(async () => {
      const status = await backend.invoke<ExportStatus | null>("begin_transcript_export", {
        request: { sessionId, format, suggestedName: `${project.title}.${format}` },
      });
      takeExportStatus(status);
    }, { exportFormat: format, explain: explainExportRefusal });
  };

  const resolveExport = (choice: ExportConflictChoice) => {
    const token = conflictToken;
    setConflictToken(null);
    if (token === null) return;
    void act(async () => {
      const status = await backend.invoke<ExportStatus | null>("resolve_transcript_export", {
        request: { conflictToken: token, choice },
      });
      takeExportStatus(status);
    }, { exportFormat: conflictFormat.current });
  };

  // ----- rendering -----
  const warning = readinessWarning(capture.capability);
  const diarizationFailure = diarizationFailureKey(session);
  const stateLabel = t(`stt.state.${session?.state ?? "ready"}`);
  const sourceLabel = t(capture.desktopMode ? "stt.desktopAudio" : "stt.microphone");
  const selected = transcript.selected;
  const splittable = selected !== null && codePointLength(selected.editedText) >= 2;
  const segmentCount =
    transcript.count === null ? t("common.loading") : t("stt.segmentCount", { count: transcript.count });
  const segmentActionsBusy = busyBesidesSaves || transcript.segmentActionRunning;
  const saveLabel = t(ws.saveState === "saved" ? "stt.saved" : ws.saveState === "saving" ? "stt.saving" : "stt.unsaved");
  const actionNotices = useKeptInView<HTMLDivElement>(
    failure ?? exportedFile ?? (transcriptGone ? true : transcript.changedElsewhere.length > 0 ? transcript.changedElsewhere : null),
  );

  return (
    <section className="view stt">
      <header className="view-header">
        <h1>{t("nav.stt")}</h1>
        <div className="header-actions">
          <label className="field stt-title">
            <span>{t("stt.projectTitle")}</span>
            <input
              className="text-input"
              value={ws.title}
              maxLength={200}
              onChange={(e) => {
                ws.typeTitle(e.target.value);
              }}
              onBlur={ws.saveProjectOnLeave}
            />
          </label>
          <button
            type="button"
            className="button button-primary"
            disabled={busy || ws.title.trim() === ""}
            onClick={() => void ws.saveProject()}
          >
            {t("stt.saveProject")}
          </button>
          <span className="muted" role="status">
            {saveLabel}
          </span>
        </div>
      </header>

      <div className="stt-banners">
        {warning === "stt.modelRequired" ? (
          <ModelNotice problem="stt.modelRequired" role="status" />
        ) : (
          warning !== null && (
            <p className="stt-banner stt-banner-warning" role="status">
              {t(warning)}
            </p>
          )
        )}
      </div>

      {/* What the last action left: in view wherever its control is. */}
      <ActionNotices
        ref={actionNotices}
        failure={failure}
        exportedFile={exportedFile}
        transcriptGone={transcriptGone}
        changedElsewhere={transcript.changedElsewhere}
        dismissChanged={transcript.dismissChanged}
      />

      <div className="stt-banners">
        {capture.diarizing && (
          <p className="stt-banner" role="status">
            {t("stt.detectingSpeakers")}
          </p>
        )}
        {diarizationFailure !== null && (
          <p className="stt-banner stt-banner-warning" role="status">
            {t(diarizationFailure)}
          </p>
        )}
        {workspace.recoveries.length > 0 && (
          <div className="stt-banner stt-banner-warning" role="region" aria-label={t("stt.recoveryAvailable")}>
            <p>{t("stt.recoveryAvailable")}</p>
            <ul className="rows">
              {workspace.recoveries.map((recovery) => (
                <li key={recovery.sessionId} className="row">
                  <span>{t("stt.recoverySegments", { count: recovery.segmentCount })}</span>
                  <span className="row-actions">
                    <button
                      type="button"
                      className="button button-small"
                      disabled={busy}
                      onClick={() =>
                        void act(() => backend.invoke("recover_stt_session", { request: { sessionId: recovery.sessionId } }))
                      }
                    >
                      {t("stt.recover")}
                    </button>
                    <button
                      type="button"
                      className="button button-small button-danger"
                      disabled={busy}
                      onClick={() =>
                        void act(() => backend.invoke("delete_stt_recovery", { request: { sessionId: recovery.sessionId } }))
                      }
                    >
                      {t("common.delete")}
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>

      <div className="stt-layout">
        <div className="stt-main">
          <CapturePanel capture={capture} busy={busy} />

          <SegmentList
            transcript={transcript}
            recording={capture.recording}
            interim={capture.interim}
            actionsBusy={segmentActionsBusy}
            busy={busy}
          />
        </div>

        <aside className="stt-inspector">
          <NotesPanel notes={ws.notes} onType={ws.typeNotes} onLeave={ws.saveProjectOnLeave} />
          <Bookmarks ws={ws} positionMs={selected?.startMs ?? capture.elapsed} />
          <div className="panel">
            <h2>{t("stt.editTools")}</h2>
            <div className="stt-row">
              <button
                type="button"
                className="button"
                disabled={!splittable || segmentActionsBusy}
                onClick={() => selected && void transcript.split(selected.id)}
              >
                {t("stt.splitAtCursor")}
              </button>
              <button
                type="button"
                className="button"
                disabled={selected === null || segmentActionsBusy}
                onClick={() => selected && void transcript.merge(selected.id)}
              >
                {t("stt.mergeNext")}
              </button>
            </div>
          </div>
          <div className="panel">
            <h2>{t("stt.exportTranscript")}</h2>
            <div className="stt-row">
              {exportFormats.map((format) => (
                <button
                  key={format}
                  type="button"
                  className="button"
                  disabled={transcript.visible.length === 0 || busy || sessionId === null}
                  onClick={() => exportTranscript(format)}
                >
                  {format.toUpperCase()}
                </button>
              ))}
            </div>
          </div>
        </aside>
      </div>

      <footer className="stt-footer">
        <span>{sourceLabel}</span>
        <span>{stateLabel}</span>
        <span className="units">{formatClock(capture.elapsed)}</span>
        <span>{segmentCount}</span>
        <span>{t(ws.saveState === "saved" ? "stt.saved" : "stt.unsaved")}</span>
      </footer>

      {conflictToken !== null && (
        <Dialog title={t("tts.exportConflictTitle")} onClose={() => setConflictToken(null)}>
          <p>{t("tts.exportConflict")}</p>
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => resolveExport("cancel")}>
              {t("common.cancel")}
            </button>
            <button type="button" className="button" onClick={() => resolveExport("keep_both")}>
              {t("tts.keepBoth")}
            </button>
            <button type="button" className="button button-primary" onClick={() => resolveExport("replace")}>
              {t("tts.replace")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
