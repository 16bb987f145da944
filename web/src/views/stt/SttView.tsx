import { useCallback, useEffect, useId, useRef, useState } from "react";
import type { Unlisten } from "../../api/backend";
import type {
  AudioInputDevice,
  ExportConflictChoice,
  ExportStatus,
  ProjectSummary,
  SttCapability,
  SttInterim,
  TranscriptSegment,
} from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { codePointLength, sliceCodePoints } from "../tts/offsets";
import { useKeptInView } from "../shared/Notice";
import { ActionNotices, ModelNotice } from "./ActionNotices";
import { refusedField } from "./segments";
import { SegmentList } from "./SegmentList";
import {
  diarizationFailureKey,
  elapsedMs,
  formatClock,
  isDiarizing,
  isPaused,
  isReady,
  isRecording,
  lacksLiveCapture,
  readinessWarning,
  recordButton,
  speakerCountOptions,
} from "./session";
import { StartView, useProjectStart, type ProjectOpening } from "./StartView";
import { useFlushOnLeave, useSttWorkspace } from "./useWorkspace";
import "../shared/forms.css";
import "./stt.css";

export { transcriptPageSize } from "./useTranscript";
export { emptyWorkspace } from "./useWorkspace";
export const notesLimit = 10_000;
export const pollIntervalMs = 1000;
const exportFormats = ["txt", "md", "json", "srt", "vtt"] as const;
type TranscriptFormat = (typeof exportFormats)[number];
type SourceMode = "microphone" | "desktop";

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
  const { takePendingImport, discardCreated, forgetGoneProject } = opening;
  const { t } = useI18n();
  const { snapshot } = useAppState();
  const projectId = project.id;
  const ws = useSttWorkspace(project, forgetGoneProject);
  const {
    backend,
    workspace,
    workspaceRef,
    session,
    sessionId,
    transcript,
    transcriptRef,
    disposed,
    busy,
    busyBesidesSaves,
    act,
    reload,
    showFailure,
    transcriptIsGone,
  } = ws;
  const { failure, exportedFile, transcriptGone } = ws.notices;

  const [locale, setLocale] = useState(project.locale || "en-US");
  const [capability, setCapability] = useState<SttCapability | null>(null);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [device, setDevice] = useState("system-default");
  const [sourceMode, setSourceMode] = useState<SourceMode>("microphone");
  const [speakerCount, setSpeakerCount] = useState(1);
  const [interim, setInterim] = useState<SttInterim | null>(null);
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  const [microphoneTested, setMicrophoneTested] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const ready = isReady(capability);
  const recording = isRecording(session);
  const paused = isPaused(session);
  const diarizing = isDiarizing(session);
  const desktopMode = sourceMode === "desktop";
  const elapsed = elapsedMs(session, now);
  const noLiveCapture = lacksLiveCapture(capability);
  const noCaptureNote = useId();

  const importRecording = useCallback(
    (recognitionLocale: string, count: number) =>
      act(() =>
        backend.invoke("import_media_for_transcription", {
          request: { projectId },
          locale: recognitionLocale,
          speakerCount: count,
        }),
      ),
    [act, backend, projectId],
  );

  // Opening: the workspace, then the source and speaker count of its session; a project
  // created for an import runs it now, and goes again when the import stores nothing (a
  // failure or a cancelled dialog), also when the view has closed meanwhile.
  useEffect(() => {
    const pending = takePendingImport(projectId);
    if (pending !== null) setSpeakerCount(pending);
    reload().then(
      (loaded) => {
        if (disposed.current || loaded.session === null) return;
        setSourceMode(loaded.session.inputDeviceId === "desktop-default" ? "desktop" : "microphone");
        if (pending === null) setSpeakerCount(loaded.session.requestedSpeakerCount);
      },
      showFailure,
    );
    if (pending === null) return;
    const outcome: { imported: boolean; reason: unknown } = { imported: false, reason: null };
    void act(async () => {
      try {
        const answer = await backend.invoke("import_media_for_transcription", {
          request: { projectId },
          locale: project.locale || "en-US",
          speakerCount: pending,
        });
        outcome.imported = answer !== null;
      } catch (reason) {
        outcome.reason = reason ?? "null";
        throw reason;
      }
    }).then(() => {
      if (!outcome.imported) void discardCreated(projectId, outcome.reason);
    });
    // Runs once for this project: the workspace is keyed by it.
  }, []);

  // The capability of the locale, and the input devices when it is available.
  useEffect(() => {
    let live = true;
    setCapability(null);
    backend.invoke<SttCapability | null>("get_stt_capability", { request: { locale } }).then(
      (answer) => {
        if (!live) return;
        setCapability(answer);
        if (!answer?.available) return;
        backend.invoke<AudioInputDevice[] | null>("list_audio_input_devices", { locale }).then(
          (list) => {
            if (!live) return;
            const found = list ?? [];
            setDevices(found);
            setDevice(found.find((d) => d.isDefault)?.id ?? "system-default");
          },
          () => {
            if (!live) return;
            setDevices([]);
            setDevice("system-default");
          },
        );
      },
      (reason) => {
        if (live) showFailure(reason);
      },
    );
    return () => {
      live = false;
    };
  }, [backend, locale, showFailure]);

  // While recording: the elapsed time and the workspace every second.
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      reload().catch(showFailure);
    }, pollIntervalMs);
    return () => clearInterval(timer);
  }, [recording, reload, showFailure]);

  // Live events of this session, inside the shell only. Each event is checked against the
  // session shown when it arrives: a listener of the last session may still be called.
  useEffect(() => {
    if (!backend.inShell || sessionId === null) return;
    let live = true;
    const stops: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) =>
      subscription.then(
        (stop) => {
          if (live) stops.push(stop);
          else stop();
        },
        () => {},
      );
    void keep(
      backend.listen<TranscriptSegment>("stt-segment", (segment) => {
        if (segment.sessionId !== workspaceRef.current.session?.id) return;
        if (transcriptRef.current.appendLive(segment)) setInterim(null);
      }),
    );
    void keep(
      backend.listen<SttInterim>("stt-interim", (payload) => {
        if (payload.sessionId === workspaceRef.current.session?.id) setInterim(payload);
      }),
    );
    void keep(backend.listen("stt-session", () => void reload().catch(showFailure)));
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [backend, sessionId, reload, showFailure]);

  useFlushOnLeave(ws.flushPending);

  // ----- capture -----
  const record = recordButton({
    ready,
    busy,
    state: session?.state ?? null,
    desktopMode,
    supportsDesktopAudio: capability?.supportsDesktopAudio ?? false,
    liveCapture: !noLiveCapture,
  });

  const pressRecord = () => {
    void act(() => {
      if (record.action === "pause") return backend.invoke("pause_live_stt", { request: { sessionId } });
      if (record.action === "resume") return backend.invoke("resume_live_stt", { request: { sessionId } });
      return backend.invoke("start_live_stt", {
        request: {
          projectId,
          locale,
          inputDeviceId: desktopMode ? "desktop-default" : device,
          rawRecordingEnabled: snapshot.settings.rawRecordingEnabled,
          speakerCount,
        },
      });
    });
  };

  const chooseSource = (mode: SourceMode) => {
    if (mode === sourceMode) return;
    const state = session?.state;
    if (sessionId !== null && (state === "recording" || state === "paused" || state === "recoverable")) {
      void act(async () => {
        await backend.invoke("switch_live_stt_source", {
          request: { sessionId, inputDeviceId: mode === "desktop" ? "desktop-default" : "system-default" },
        });
        if (!disposed.current) setSourceMode(mode);
      });
    } else setSourceMode(mode);
  };

  const testMicrophone = () => {
    void act(() => backend.invoke("test_audio_input", { locale })).then((done) => {
      if (done && !disposed.current) setMicrophoneTested(true);
    });
  };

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
  const warning = readinessWarning(capability);
  const diarizationFailure = diarizationFailureKey(session);
  const stateLabel = t(`stt.state.${session?.state ?? "ready"}`);
  const sourceLabel = t(desktopMode ? "stt.desktopAudio" : "stt.microphone");
  const capturing = recording ? t(desktopMode ? "stt.capturingDesktop" : "stt.listening") : t("stt.noAudioCapture");
  const localeOptions = capability && capability.locales.length > 0 ? capability.locales : [locale];
  const offeredLocales = localeOptions.includes(locale) ? localeOptions : [locale, ...localeOptions];
  const notesLength = codePointLength(ws.notes);
  const selected = transcript.selected;
  const splittable = selected !== null && codePointLength(selected.editedText) >= 2;
  const segmentCount =
    transcript.count === null ? t("common.loading") : t("stt.segmentCount", { count: transcript.count });
  const segmentActionsBusy = busyBesidesSaves || transcript.segmentActionRunning;
  const saveLabel = t(ws.saveState === "saved" ? "stt.saved" : ws.saveState === "saving" ? "stt.saving" : "stt.unsaved");
  const supportsDesktopAudio = capability?.supportsDesktopAudio ?? false;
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
        {diarizing && (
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
          <div className="panel stt-capture">
            <div className="segmented" role="group" aria-label={t("stt.audioSource")}>
              <button
                type="button"
                aria-pressed={!desktopMode}
                disabled={busy || diarizing}
                onClick={() => chooseSource("microphone")}
              >
                {t("stt.microphone")}
              </button>
              <button
                type="button"
                aria-pressed={desktopMode}
                disabled={busy || diarizing || !supportsDesktopAudio}
                title={supportsDesktopAudio ? undefined : t("stt.desktopAudioUnavailable")}
                onClick={() => chooseSource("desktop")}
              >
                {t("stt.desktopAudio")}
              </button>
            </div>
            {desktopMode ? (
              <div>
                <strong>{t("stt.systemOutput")}</strong>
                <p className="muted">{t("stt.desktopAudioDescription")}</p>
              </div>
            ) : (
              <div className="stt-row">
                <label className="field">
                  <span>{t("stt.microphone")}</span>
                  <select
                    value={device}
                    disabled={!ready || recording || paused || noLiveCapture}
                    aria-describedby={noLiveCapture ? noCaptureNote : undefined}
                    onChange={(e) => setDevice(e.target.value)}
                  >
                    {devices.length === 0 ? (
                      <option value={device}>{t("stt.noMicrophone")}</option>
                    ) : (
                      devices.map((d) => (
                        <option key={d.id} value={d.id}>
                          {d.id === "system-default" ? t("stt.defaultMicrophone") : d.label}
                        </option>
                      ))
                    )}
                  </select>
                </label>
                <button
                  type="button"
                  className="button"
                  disabled={!ready || busy || recording || paused || noLiveCapture}
                  aria-describedby={noLiveCapture ? noCaptureNote : undefined}
                  onClick={testMicrophone}
                >
                  {t(microphoneTested ? "stt.microphoneReady" : "stt.testMicrophone")}
                </button>
              </div>
            )}
            {noLiveCapture && (
              <p id={noCaptureNote} className="muted">
                {t("stt.liveCaptureUnavailable")}
              </p>
            )}
            <div className="stt-row">
              <button
                type="button"
                className="button button-primary"
                disabled={!record.enabled}
                aria-describedby={noLiveCapture ? noCaptureNote : undefined}
                onClick={pressRecord}
              >
                {t(record.label)}
              </button>
              <button
                type="button"
                className="button"
                disabled={!(recording || paused) || busy}
                onClick={() => void act(() => backend.invoke("stop_live_stt", { request: { sessionId } }))}
              >
                {t("stt.stop")}
              </button>
              <button
                type="button"
                className="button"
                disabled={!(recording || paused) || busy}
                onClick={() => void act(() => backend.invoke("cancel_live_stt", { request: { sessionId } }))}
              >
                {t("common.cancel")}
              </button>
              <button
                type="button"
                className="button"
                disabled={!ready || busy || recording || paused}
                onClick={() => void importRecording(locale, speakerCount)}
              >
                {t("stt.uploadAudio")}
              </button>
            </div>
            <div className="stt-row">
              <label className="field">
                <span>{t("stt.locale")}</span>
                <select value={locale} disabled={recording || paused} onChange={(e) => setLocale(e.target.value)}>
                  {offeredLocales.map((code) => (
                    <option key={code} value={code}>
                      {code}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t("stt.numberOfSpeakers")}</span>
                <select
                  value={speakerCount}
                  disabled={recording || paused || diarizing}
                  onChange={(e) => setSpeakerCount(Number(e.target.value))}
                >
                  {speakerCountOptions(t).map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <p className="muted">{t("stt.onDeviceRequired")}</p>
            <p className="muted">{t("stt.speakerCountDescription")}</p>
            <p className="stt-status">
              <strong>{stateLabel}</strong> · {capturing} · {t("stt.elapsed")} {formatClock(elapsed)}
            </p>
          </div>

          <SegmentList
            transcript={transcript}
            recording={recording}
            interim={interim}
            actionsBusy={segmentActionsBusy}
            busy={busy}
          />
        </div>

        <aside className="stt-inspector">
          <div className="panel">
            <label className="field">
              <span>{t("stt.notes")}</span>
              <textarea
                rows={6}
                value={ws.notes}
                onChange={(e) => {
                  ws.typeNotes(sliceCodePoints(e.target.value, 0, notesLimit));
                }}
                onBlur={ws.saveProjectOnLeave}
              />
            </label>
            <span className="muted units">
              {notesLength}/{notesLimit}
            </span>
          </div>
          <div className="panel">
            <h2>{t("stt.bookmarks")}</h2>
            {workspace.bookmarks.length === 0 ? (
              <p className="muted">{t("stt.noBookmarks")}</p>
            ) : (
              <ul className="rows" aria-label={t("stt.bookmarks")}>
                {workspace.bookmarks.map((bookmark) => (
                  <li key={bookmark.id} className="row">
                    {formatClock(bookmark.positionMs)} · {bookmark.label}
                  </li>
                ))}
              </ul>
            )}
            <button
              type="button"
              className="button"
              disabled={sessionId === null || busy}
              onClick={() =>
                void act(() =>
                  backend.invoke("add_stt_bookmark", {
                    request: { sessionId, positionMs: selected?.startMs ?? elapsed, label: t("stt.bookmarkLabel") },
                  }),
                )
              }
            >
              {t("stt.addBookmark")}
            </button>
          </div>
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
        <span className="units">{formatClock(elapsed)}</span>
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
