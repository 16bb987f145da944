import { useCallback, useEffect, useId, useRef, useState } from "react";
import type { Unlisten } from "../../api/backend";
import type { InvokeOptions } from "../../bridge";
import { isProjectGone, isRefusedExportPath } from "../../api/errors";
import type {
  AudioInputDevice,
  ExportConflictChoice,
  ExportStatus,
  ProjectSummary,
  SttCapability,
  SttInterim,
  SttWorkspace,
  TranscriptSegment,
} from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { codePointLength, sliceCodePoints } from "../tts/offsets";
import { useKeptInView } from "../shared/Notice";
import { useOnUnmount } from "../tts/useTtsSaving";
import { ActionNotices, ModelNotice } from "./ActionNotices";
import { refusedField } from "./segments";
import { SegmentList } from "./SegmentList";
import { useTranscript, type ActOptions } from "./useTranscript";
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
import "../shared/forms.css";
import "./stt.css";

export { transcriptPageSize } from "./useTranscript";
export const notesLimit = 10_000;
export const pollIntervalMs = 1000;
const exportFormats = ["txt", "md", "json", "srt", "vtt"] as const;
type TranscriptFormat = (typeof exportFormats)[number];
type SaveState = "saved" | "saving" | "unsaved";
type SourceMode = "microphone" | "desktop";

export function emptyWorkspace(): SttWorkspace {
  return { session: null, segments: [], segmentsNextAfterPosition: null, notes: "", bookmarks: [], recoveries: [] };
}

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
  const { backend, snapshot, renameProject } = useAppState();
  const projectId = project.id;

  const [locale, setLocale] = useState(project.locale || "en-US");
  const [capability, setCapability] = useState<SttCapability | null>(null);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [device, setDevice] = useState("system-default");
  const [sourceMode, setSourceMode] = useState<SourceMode>("microphone");
  const [speakerCount, setSpeakerCount] = useState(1);
  const [workspace, setWorkspace] = useState<SttWorkspace>(emptyWorkspace);
  const [interim, setInterim] = useState<SttInterim | null>(null);
  const [title, setTitle] = useState(project.title);
  const [notes, setNotes] = useState("");
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [busyCount, setBusyCount] = useState(0);
  // The part of busyCount that is segment saves: they leave the segment actions enabled, since
  // leaving a field for one of those buttons starts its segment's save.
  const [savingCount, setSavingCount] = useState(0);
  // A refused export target also names the extension its format needs.
  const [failure, setFailure] = useState<{ reason: unknown; extension?: string } | null>(null);
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  // The open session was found deleted elsewhere.
  const [transcriptGone, setTranscriptGone] = useState(false);
  const [exportedFile, setExportedFile] = useState<string | null>(null);
  const [microphoneTested, setMicrophoneTested] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const busy = busyCount > 0;
  const busyBesidesSaves = busyCount > savingCount;
  const session = workspace.session;
  const sessionId = session?.id ?? null;
  const ready = isReady(capability);
  const recording = isRecording(session);
  const paused = isPaused(session);
  const diarizing = isDiarizing(session);
  const desktopMode = sourceMode === "desktop";
  const elapsed = elapsedMs(session, now);
  const noLiveCapture = lacksLiveCapture(capability);
  const noCaptureNote = useId();

  // Read by callbacks that outlive the render that made them.
  const disposed = useRef(false);
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const latest = useRef({ title, notes, projectTitle: project.title, sessionId });
  latest.current = { title, notes, projectTitle: project.title, sessionId };
  // Project fields changed since their last save; what each save last sent.
  const projectDirty = useRef(false);
  const projectSaving = useRef(false);
  const projectSent = useRef<string | null>(null);
  const notesEdited = useRef(false);
  const loadRequest = useRef(0);

  // The transcript's segments, edits and saves; it reaches the workspace's actions through
  // the last render's.
  const actRef = useRef<(run: () => Promise<unknown>, options?: ActOptions) => Promise<boolean>>(async () => false);
  const showFailureRef = useRef<(reason: unknown) => void>(() => {});
  const settleRef = useRef(() => {});
  const goneRef = useRef<() => Promise<boolean>>(async () => false);
  const transcript = useTranscript({
    backend,
    act: (run, options) => actRef.current(run, options),
    showFailure: (reason) => showFailureRef.current(reason),
    settle: () => settleRef.current(),
    transcriptIsGone: () => goneRef.current(),
    disposed,
  });
  const transcriptRef = useRef(transcript);
  transcriptRef.current = transcript;

  useEffect(() => {
    disposed.current = false;
    return () => {
      disposed.current = true;
    };
  }, []);

  const showFailure = useCallback((reason: unknown, exportFormat?: string) => {
    if (disposed.current) return;
    const extension = exportFormat !== undefined && isRefusedExportPath(reason) ? exportFormat : undefined;
    setFailure({ reason: reason ?? "null", extension });
  }, []);

  // A new action starts without the notices of the last one.
  const clearNotices = () => {
    setFailure(null);
    setExportedFile(null);
    setTranscriptGone(false);
  };

  // "unsaved" while anything is not sent or its last save failed, "saving" while a save
  // runs, "saved" only when everything typed is stored.
  const settle = () => {
    if (disposed.current) return;
    const segments = transcript.pending();
    const unsaved = projectDirty.current || segments.unsaved;
    const saving = projectSaving.current || segments.saving;
    setSaveState(unsaved ? "unsaved" : saving ? "saving" : "saved");
  };

  // Only the newest answer is taken; a null answer (outside the shell) is the empty workspace.
  // Its segments go to the transcript, which keeps what it has loaded after them.
  const reload = useCallback(async () => {
    const request = ++loadRequest.current;
    const issuedAt = transcriptRef.current.issue();
    const answer = await backend.invoke<SttWorkspace | null>("load_stt_workspace", { request: { projectId } });
    const loaded = answer ?? emptyWorkspace();
    if (!disposed.current && request === loadRequest.current) {
      // Read at once by an action waiting for a save, before the next render.
      workspaceRef.current = loaded;
      setWorkspace(loaded);
      transcriptRef.current.takeWorkspace(loaded, issuedAt);
      if (!notesEdited.current) setNotes(loaded.notes);
    }
    return loaded;
  }, [backend, projectId]);

  // Busy, no notices, the command, then the workspace again; a failed command leaves the
  // workspace as it was. Answers whether the command succeeded. An export names its format; a
  // segment save says so, and reloads nothing: its answer takes the segment's place.
  const act = useCallback(
    async (run: () => Promise<unknown>, options: ActOptions = {}): Promise<boolean> => {
      const saving = options.segmentSave === true;
      setBusyCount((n) => n + 1);
      if (saving) setSavingCount((n) => n + 1);
      clearNotices();
      let done = false;
      try {
        await run();
        done = true;
        if (!saving) await reload();
      } catch (reason) {
        // A refusal that says the transcript changed elsewhere is told as such.
        const explained = options.explain !== undefined && (await options.explain(reason));
        if (!explained) showFailure(reason, options.exportFormat);
      } finally {
        if (!disposed.current) {
          setBusyCount((n) => n - 1);
          if (saving) setSavingCount((n) => n - 1);
        }
      }
      return done;
    },
    [reload, showFailure],
  );

  actRef.current = act;
  showFailureRef.current = showFailure;
  settleRef.current = settle;

  // After a refusal that may mean the transcript went elsewhere: the workspace again says
  // whether the open session is still stored and, when it is not, the project whether it is
  // still there. A gone project leaves the view for its start, which says why.
  const transcriptIsGone = async (): Promise<boolean> => {
    const open = workspaceRef.current.session?.id ?? null;
    if (open === null) return false;
    let loaded: SttWorkspace;
    try {
      loaded = await reload();
    } catch {
      return false;
    }
    if (loaded.session?.id === open) return false;
    // Nothing typed into it can be stored any more.
    transcriptRef.current.dropTyped();
    projectDirty.current = false;
    try {
      await backend.invoke("load_project", { request: { id: projectId } });
    } catch (reason) {
      if (isProjectGone(reason)) {
        forgetGoneProject(projectId);
        return true;
      }
    }
    if (!disposed.current) setTranscriptGone(true);
    settle();
    return true;
  };
  goneRef.current = transcriptIsGone;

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

  // ----- project -----
  const saveProject = useCallback(async (options?: InvokeOptions) => {
    const { title: current, notes: currentNotes, projectTitle, sessionId: session } = latest.current;
    const trimmed = current.trim();
    if (trimmed === "") return;
    projectDirty.current = false;
    projectSaving.current = true;
    projectSent.current = JSON.stringify([trimmed, currentNotes]);
    settle();
    clearNotices();
    try {
      if (trimmed !== projectTitle) await renameProject(projectId, trimmed, options);
      if (session !== null) {
        await backend.invoke("save_stt_notes", { request: { sessionId: session, notes: currentNotes } }, options);
      }
      notesEdited.current = projectDirty.current;
    } catch (reason) {
      projectDirty.current = true;
      showFailure(reason);
    } finally {
      projectSaving.current = false;
      settle();
    }
  }, [backend, projectId, renameProject, showFailure]);

  const markProjectEdited = () => {
    projectDirty.current = true;
    settle();
  };

  const saveProjectOnLeave = () => {
    if (projectDirty.current) void saveProject();
  };

  // Sends what is typed and not sent yet: an edit whose segment is saving goes after that save.
  // At pagehide the requests are kept alive, so they reach the program after the page is gone.
  const flushPending = (options?: InvokeOptions) => {
    transcript.flushSegments(options);
    const { title: current, notes: currentNotes } = latest.current;
    if (projectDirty.current && projectSent.current !== JSON.stringify([current.trim(), currentNotes])) {
      void saveProject(options);
    }
  };

  // The page can go (reload, window closed) without the view closing first.
  const flushRef = useRef(flushPending);
  flushRef.current = flushPending;
  useEffect(() => {
    const onPageHide = () => flushRef.current({ keepalive: true });
    window.addEventListener("pagehide", onPageHide);
    return () => window.removeEventListener("pagehide", onPageHide);
  }, []);
  useOnUnmount(flushPending);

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
    else if (status.status === "completed") setExportedFile(status.fileName);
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
  const notesLength = codePointLength(notes);
  const selected = transcript.selected;
  const splittable = selected !== null && codePointLength(selected.editedText) >= 2;
  const segmentCount =
    transcript.count === null ? t("common.loading") : t("stt.segmentCount", { count: transcript.count });
  const segmentActionsBusy = busyBesidesSaves || transcript.segmentActionRunning;
  const saveLabel = t(saveState === "saved" ? "stt.saved" : saveState === "saving" ? "stt.saving" : "stt.unsaved");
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
              value={title}
              maxLength={200}
              onChange={(e) => {
                setTitle(e.target.value);
                markProjectEdited();
              }}
              onBlur={saveProjectOnLeave}
            />
          </label>
          <button
            type="button"
            className="button button-primary"
            disabled={busy || title.trim() === ""}
            onClick={() => void saveProject()}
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
                value={notes}
                onChange={(e) => {
                  setNotes(sliceCodePoints(e.target.value, 0, notesLimit));
                  notesEdited.current = true;
                  markProjectEdited();
                }}
                onBlur={saveProjectOnLeave}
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
        <span>{t(saveState === "saved" ? "stt.saved" : "stt.unsaved")}</span>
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
