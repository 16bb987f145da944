import { useId } from "react";
import type { ProjectSummary } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { codePointLength } from "../tts/offsets";
import { useKeptInView } from "../shared/Notice";
import { ReadOnlyProject } from "../shared/ReadOnlyProject";
import { TitleTooLong, titleOverflow } from "../shared/TitleLength";
import { useFlushOnLeave } from "../shared/useFlushOnLeave";
import { ActionNotices, ModelNotice } from "./ActionNotices";
import { Bookmarks } from "./Bookmarks";
import { CapturePanel } from "./CapturePanel";
import { ExportConflictDialog, ExportPanel } from "./ExportPanel";
import { NotesPanel } from "./NotesPanel";
import { Recoveries } from "./Recoveries";
import { SegmentList } from "./SegmentList";
import { transcriptCount } from "./segments";
import { diarizationFailureKey, formatClock, readinessWarning } from "./session";
import { StartView, useProjectStart, type ProjectOpening } from "./StartView";
import { useCapture } from "./useCapture";
import { useTranscriptExport } from "./useTranscriptExport";
import { useSttWorkspace } from "./useWorkspace";
import "../shared/forms.css";
import "./stt.css";

export { transcriptPageSize } from "./useTranscript";
export { emptyWorkspace } from "./useWorkspace";
export { notesLimit } from "./NotesPanel";
export { pollIntervalMs } from "./useCapture";

// The Speech to Text view: without a transcription project it offers to create one.
export function SttView() {
  const { snapshot, selectedProjectId, addressProjectPending } = useAppState();
  const { t } = useI18n();
  const project =
    snapshot.projects.find((p) => p.id === selectedProjectId && p.projectType !== "tts_document") ?? null;
  const start = useProjectStart(project === null);
  // A reloaded address names a transcript: it opens once the projects are read.
  if (project === null && addressProjectPending) {
    return (
      <section className="view stt" aria-busy="true">
        <header className="view-header">
          <h1>{t("nav.stt")}</h1>
        </header>
        <p className="muted">{t("common.loading")}</p>
      </section>
    );
  }
  if (project === null) return <StartView start={start} />;
  return <ProjectWorkspace key={project.id} project={project} opening={start.opening} />;
}

// An open transcription project: its capture, segments, notes, bookmarks and export.
function ProjectWorkspace({ project, opening }: { project: ProjectSummary; opening: ProjectOpening }) {
  const { forgetGoneProject } = opening;
  const { t } = useI18n();
  const ws = useSttWorkspace(project, forgetGoneProject);
  const { session, sessionId, transcript, busy } = ws;
  const { failure, exportedFile, transcriptGone } = ws.notices;

  const capture = useCapture(ws, project, opening);
  const exporting = useTranscriptExport(ws, project.title);
  // What is typed is sent when the view or the page goes; a reload or close asks first while
  // any of it is not stored.
  useFlushOnLeave(ws.flushPending, ws.unsaved);

  // A title longer than the store keeps is said at its field and not sent.
  const titleLength = titleOverflow(ws.title);
  const titleError = useId();

  const warning = readinessWarning(capture.capability);
  const diarizationFailure = diarizationFailureKey(session);
  const stateLabel = t(`stt.state.${session?.state ?? "ready"}`);
  // Where the transcript came from: an imported file, else the input that captures it.
  const sourceLabel = t(
    session?.sourceKind === "import" ? "stt.importedFile" : capture.desktopMode ? "stt.desktopAudio" : "stt.microphone",
  );
  const selected = transcript.selected;
  const splittable = ws.editable && selected !== null && codePointLength(selected.editedText) >= 2;
  const total = transcriptCount(transcript);
  const segmentCount = total === null ? t("common.loading") : t("stt.segmentCount", { count: total });
  const segmentActionsBusy = ws.busyBesidesSaves || transcript.segmentActionRunning;
  const saveLabel = t(ws.saveState === "saved" ? "stt.saved" : ws.saveState === "saving" ? "stt.saving" : "stt.unsaved");
  const actionNotices = useKeptInView<HTMLDivElement>(
    failure ?? exportedFile ?? (transcriptGone ? true : transcript.changedElsewhere.length > 0 ? transcript.changedElsewhere : null),
  );

  return (
    <section className="view stt">
      <header className="view-header">
        <h1>{t("nav.stt")}</h1>
        <div className="header-actions">
          <div className="field-with-error">
            <label className="field stt-title">
              <span>{t("stt.projectTitle")}</span>
              <input
                className="text-input"
                dir="auto"
                value={ws.title}
                aria-invalid={titleLength !== null}
                aria-describedby={titleLength !== null ? titleError : undefined}
                onChange={(e) => ws.typeTitle(e.target.value)}
                onBlur={() => {
                  if (titleLength === null) ws.saveProjectOnLeave();
                }}
              />
            </label>
            {titleLength !== null && <TitleTooLong id={titleError} count={titleLength} />}
          </div>
          <button
            type="button"
            className="button button-primary"
            disabled={busy || ws.title.trim() === "" || titleLength !== null}
            onClick={() => void ws.saveProject()}
          >
            {t("stt.saveProject")}
          </button>
          <span className="muted" role="status">
            {saveLabel}
          </span>
        </div>
      </header>

      {!ws.editable && (
        <ReadOnlyProject status={project.status} kind="transcript" restoring={ws.restoring} onRestore={ws.restore} />
      )}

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
        <Recoveries ws={ws} />
      </div>

      <div className="stt-layout">
        <div className="stt-main">
          <CapturePanel capture={capture} busy={busy} readOnly={!ws.editable} />

          <SegmentList
            transcript={transcript}
            recording={capture.recording}
            interim={capture.interim}
            actionsBusy={segmentActionsBusy}
            busy={busy}
            readOnly={!ws.editable}
          />
        </div>

        <aside className="stt-inspector">
          <NotesPanel
            notes={ws.notes}
            readOnly={!ws.editable}
            onType={ws.typeNotes}
            onLeave={ws.saveProjectOnLeave}
            conflict={ws.notesConflict}
            copiedTo={ws.notesCopiedTo}
            onTakeStored={ws.takeStoredNotes}
            onKeepMine={ws.keepMineNotes}
            onCopyMine={() => void ws.copyMineNotes()}
          />
          <Bookmarks ws={ws} positionMs={selected?.startMs ?? capture.elapsed} />
          <div className="panel" id="stt-tools" tabIndex={-1} role="region" aria-labelledby="stt-tools-heading">
            <h2 id="stt-tools-heading">{t("stt.editTools")}</h2>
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
                disabled={!ws.editable || selected === null || segmentActionsBusy}
                onClick={() => selected && void transcript.merge(selected.id)}
              >
                {t("stt.mergeNext")}
              </button>
            </div>
          </div>
          <ExportPanel exporting={exporting} disabled={transcript.visible.length === 0 || busy || sessionId === null} />
        </aside>
      </div>

      <footer className="stt-footer">
        <span>{sourceLabel}</span>
        <span>{stateLabel}</span>
        <span className="units">{formatClock(capture.elapsed)}</span>
        <span>{segmentCount}</span>
        <span>{t(ws.saveState === "saved" ? "stt.saved" : "stt.unsaved")}</span>
      </footer>

      <ExportConflictDialog exporting={exporting} />
    </section>
  );
}
