import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, isErrorObject, isProjectGone, isRefusedExportPath } from "../../api/errors";
import { useI18n, type I18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { useKeptInView } from "../shared/Notice";
import { estimatedSeconds } from "./counters";
import { addEffect, effectsWithin, moveEffects, type Span } from "./effects";
import { replaceAll, replaceNext } from "./findReplace";
import { menuPosition, type MenuPosition } from "./menuPosition";
import { sliceCodePoints, toCodePoint } from "./offsets";
import { previewRequest, requestSignature, synthesisRequest } from "./requests";
import {
  type EffectKind,
  type ExportStatus,
  type JobAudio,
  type LoadedProject,
  type ProjectStatus,
  type TtsTextEffect,
  type ProjectSummary,
} from "../../api/types";
import { useChainedSaves, useDelayedTask, useOnUnmount } from "./useTtsSaving";
import { TtsEditor } from "./TtsEditor";
import { useEngineVoices } from "./useEngineVoices";
import { CloudConfirmDialog, ExportConflictDialog, type CloudAction } from "./TtsDialogs";
import { Transport } from "./Transport";
import { SelectionMenu } from "./SelectionMenu";
import { useVoiceSettings, speechValues, settingsRecord } from "./useVoiceSettings";
import { VoiceControls, studioOffers } from "./VoiceControls";
import { useShownDocument } from "./useShownDocument";

// The audio of a synthesis must start playing this long after it became the source.
export const playbackStartLimitMs = 15_000;

type Preparing = "none" | "document" | "preview" | "selection";
type Translate = I18n["t"];

// A notice is written in the catalogue at render time, so it follows a change of language.
// A job's notice names its project and reads the job's current state from the snapshot. A
// failure is an alert.
interface Notice {
  say: (t: Translate) => string;
  jobId?: string;
  alert?: boolean;
}

// Where the latest save of the document or of the settings stands; a failure keeps its reason.
type SaveState = { kind: "saved" } | { kind: "pending" } | { kind: "failed"; say: (t: Translate) => string };
const savedState: SaveState = { kind: "saved" };
const pendingState: SaveState = { kind: "pending" };
const failedState = (reason: unknown): SaveState => ({ kind: "failed", say: (t) => failureText(reason ?? "null", t) });

// A save of a project that is gone answers one of these; so does a real store failure.
function mayBeGone(reason: unknown): boolean {
  return isProjectGone(reason) || (isErrorObject(reason) && reason.code === "database_operation_failed");
}

export function TtsView() {
  const { t, locale } = useI18n();
  const state = useAppState();
  const { backend, snapshot, selectedProjectId, createProject, renameProject, setView, forgetProject, setProjectStatus } = state;

  const [projectId, setProjectId] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [originalText, setOriginalText] = useState("");
  const [title, setTitle] = useState(() => t("tts.title"));
  const [effects, setEffects] = useState<TtsTextEffect[]>([]);
  const settings = useVoiceSettings();
  const { engineId, setEngineId, voiceId, setVoiceId, localeFilter, setLocaleFilter, rate, setPitch, setVolume } = settings;
  const { wordPauseMs, exportFormat, setExportFormat, setStyle, setEmphasis, setVoiceEffect } = settings;
  // The project whose document the editor holds; until it matches the project being opened,
  // the editor is read-only and nothing is saved.
  const [loadedId, setLoadedId] = useState<string | null>(null);
  const [documentSave, setDocumentSave] = useState<SaveState>(savedState);
  const [settingsSave, setSettingsSave] = useState<SaveState>(savedState);
  // The opened project's status as the store last told it; only an active one takes edits.
  const [status, setStatus] = useState<ProjectStatus | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [currentAudio, setCurrentAudio] = useState<JobAudio | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [search, setSearch] = useState("");
  const [preparing, setPreparing] = useState<Preparing>("none");
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [audioDuration, setAudioDuration] = useState(0);
  const [cloudPending, setCloudPending] = useState<{ action: CloudAction; run: () => void } | null>(null);
  const [conflict, setConflict] = useState<string | null>(null);
  const [menu, setMenu] = useState<(MenuPosition & Span) | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [find, setFind] = useState("");
  const [replacement, setReplacement] = useState("");
  const [waitingJob, setWaitingJob] = useState<{ jobId: string; prep: number; signature: string } | null>(null);
  const [previewSource, setPreviewSource] = useState<string | null>(null);

  const editor = useRef<HTMLTextAreaElement>(null);
  const player = useRef<HTMLAudioElement>(null);
  const previewPlayer = useRef<HTMLAudioElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  // Every preparation carries this number; a reset raises it and older answers are dropped.
  const prep = useRef(0);
  const preparedSignature = useRef<string | null>(null);
  const autoPlay = useRef(false);
  const startLimit = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fetchedJob = useRef<string | null>(null);
  const previewId = useRef<string | null>(null);
  const closeMenuOnPlay = useRef(false);
  const justCreated = useRef<string | null>(null);
  const creating = useRef<Promise<ProjectSummary | null> | null>(null);
  const lastSavedSettings = useRef<string | null>(null);
  const latest = useRef({ projectId, text, originalText, title });
  latest.current = { projectId, text, originalText, title };

  const documentTimer = useDelayedTask();
  const createTimer = useDelayedTask();
  const settingsTimer = useDelayedTask();
  const settingsChain = useChainedSaves();

  const project = snapshot.projects.find((p) => p.id === projectId) ?? null;
  const opensSelected =
    selectedProjectId !== null &&
    selectedProjectId !== justCreated.current &&
    (snapshot.projects.find((p) => p.id === selectedProjectId)?.projectType ?? "tts_document") === "tts_document";
  const workingId = opensSelected ? selectedProjectId : projectId;
  const documentReady = workingId === null || workingId === loadedId;
  const editable = documentReady && (status === null || status === "active");
  const projectLocale = project?.locale ?? null;
  const showFailure = useCallback(
    (reason: unknown) => setNotice({ say: (t) => failureText(reason ?? "null", t), alert: true }),
    [],
  );
  const engineVoices = useEngineVoices(backend, {
    engineId,
    setEngineId,
    voiceId,
    setVoiceId,
    localeFilter,
    setLocaleFilter,
    search,
    documentReady,
    projectLocale,
    interfaceLocale: locale,
    showFailure,
    onCapabilities: (caps) => {
      if (!caps.supportsPitch) setPitch(0);
      if (!caps.supportsVolume) setVolume(100);
    },
  });
  const { engines, engine, capabilities, setCapabilities, voices, voice } = engineVoices;
  const showGenericFailure = useCallback(() => setNotice({ say: (t) => t("error.generic"), alert: true }), []);

  const values = speechValues(settings, effects);
  // Made when audio is prepared or compared, never on a key: it holds the whole text. The last
  // one is kept while neither the text nor the other values change.
  const signatureCache = useRef({ text: "", rest: "", signature: "" });
  const signatureNow = () => {
    const rest = JSON.stringify([projectLocale, values]);
    const cached = signatureCache.current;
    if (cached.signature === "" || cached.text !== text || cached.rest !== rest) {
      signatureCache.current = { text, rest, signature: requestSignature(text, projectLocale, values) };
    }
    return signatureCache.current.signature;
  };
  const settingsJson = JSON.stringify(settingsRecord(settings, effects));

  // ----- preparation -----
  const clearStartLimit = () => {
    if (startLimit.current !== null) clearTimeout(startLimit.current);
    startLimit.current = null;
  };

  const resetPrepared = useCallback(() => {
    prep.current += 1;
    clearStartLimit();
    autoPlay.current = false;
    fetchedJob.current = null;
    if (preparedSignature.current !== null || player.current?.getAttribute("src")) {
      player.current?.pause();
      setSource(null);
      setPlaying(false);
      setPosition(0);
      setAudioDuration(0);
    }
    preparedSignature.current = null;
    setCurrentAudio(null);
    setWaitingJob(null);
    setPreparing("none");
  }, []);

  // Audio prepared or awaited for another signature is never played for this one.
  useEffect(() => {
    const held = preparedSignature.current ?? waitingJob?.signature ?? null;
    if (held !== null && held !== signatureNow()) resetPrepared();
  });

  // ----- saving -----
  const ensureProject = useCallback((): Promise<ProjectSummary | null> => {
    if (creating.current) return creating.current;
    const trimmed = latest.current.title.trim();
    const attempt = createProject("tts_document", trimmed === "" ? t("tts.title") : trimmed).then(
      (created) => {
        justCreated.current = created.id;
        latest.current.projectId = created.id;
        setProjectId(created.id);
        setLoadedId(created.id);
        setTitle(created.title);
        return created;
      },
      (reason) => {
        showFailure(reason);
        setDocumentSave(failedState(reason));
        return null;
      },
    );
    creating.current = attempt;
    void attempt.finally(() => {
      if (creating.current === attempt) creating.current = null;
    });
    return attempt;
  }, [createProject, showFailure, t]);

  // Set below, once the functions it calls exist.
  const saveFailedRef = useRef<(id: string, reason: unknown, mark: (state: SaveState) => void) => void>(() => {});
  // The text and original are those of project `id`, taken when the edit was made.
  const saveDocumentNow = useCallback(
    (id: string, current: string, original: string): Promise<void> => {
      return backend
        .invoke("save_document", { request: { projectId: id, originalText: original, normalizedText: current } })
        .then(
          () => {
            if (latest.current.projectId === id && latest.current.text === current) setDocumentSave(savedState);
          },
          (reason) =>
            saveFailedRef.current(id, reason, (state) => {
              // A newer text has its own save on the way.
              if (latest.current.text === current) setDocumentSave(state);
            }),
        );
    },
    [backend],
  );

  // The project of a refused save was deleted: what the editor holds becomes a new document,
  // created and saved at once, so nothing typed is lost.
  const keepAsNewDocument = (id: string) => {
    documentTimer.cancel();
    settingsTimer.cancel();
    resetPrepared();
    latest.current = { ...latest.current, projectId: null, originalText: "" };
    setProjectId(null);
    setLoadedId(null);
    setStatus(null);
    setOriginalText("");
    lastSavedSettings.current = null;
    setSettingsSave(savedState);
    setDocumentSave(pendingState);
    forgetProject(id);
    setNotice({ say: (t) => t("tts.projectGoneKept"), alert: true });
    void ensureProject().then((created) => {
      if (created) void saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
    });
  };

  // A refused save of project `id` is told apart by asking for the project: gone, no longer
  // active, or a failure of its own. `mark` sets the indicator.
  saveFailedRef.current = (id, reason, mark) => {
    if (latest.current.projectId !== id) return;
    const own = () => {
      showFailure(reason);
      mark(failedState(reason));
    };
    if (!mayBeGone(reason)) {
      own();
      return;
    }
    backend.invoke<LoadedProject>("load_project", { request: { id } }).then(
      (loaded) => {
        if (latest.current.projectId !== id) return;
        const current = loaded?.project.status ?? "active";
        if (current === "active") {
          own();
          return;
        }
        // Edits and settings waiting to be saved would be refused too: they wait for a restore.
        const refused: SaveState = {
          kind: "failed",
          say: (t) => t(current === "archived" ? "tts.projectArchived" : "tts.projectTrashed"),
        };
        setStatus(current);
        if (documentTimer.pending()) {
          documentTimer.cancel();
          setDocumentSave(refused);
        }
        if (settingsTimer.pending()) {
          settingsTimer.cancel();
          setSettingsSave(refused);
        }
        mark(refused);
      },
      (again) => {
        if (latest.current.projectId !== id) return;
        if (isProjectGone(again)) keepAsNewDocument(id);
        else own();
      },
    );
  };

  const scheduleTextSave = useCallback(
    (next: string) => {
      const { projectId: id, originalText: original } = latest.current;
      if (id !== null) {
        documentTimer.schedule(() => void saveDocumentNow(id, next, original));
      } else if (next.trim() !== "") {
        createTimer.schedule(() => {
          void ensureProject().then((created) => {
            if (created) void saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
          });
        });
      } else createTimer.cancel();
    },
    [createTimer, documentTimer, ensureProject, saveDocumentNow],
  );

  const settingsSavable = projectId !== null && editable && text.trim() !== "" && engineId !== "" && voiceId !== "";
  useEffect(() => {
    if (!settingsSavable || projectId === null) return;
    if (settingsJson === lastSavedSettings.current) return;
    setSettingsSave(pendingState);
    const id = projectId;
    const json = settingsJson;
    settingsTimer.schedule(() => {
      // Taken when the timer fires; a switch of project flushes the timer first.
      const current = latest.current.text;
      settingsChain.enqueue(
        json,
        () =>
          backend.invoke("save_tts_project_settings", {
            request: { projectId: id, text: current, settings: JSON.parse(json) },
          }),
        (latestSaved) => {
          lastSavedSettings.current = json;
          if (latestSaved) setSettingsSave(savedState);
        },
        (reason, latestFailed) =>
          saveFailedRef.current(id, reason, (state) => {
            if (latestFailed) setSettingsSave(state);
          }),
      );
    });
  }, [settingsJson, settingsSavable, projectId, backend, settingsChain, settingsTimer]);

  // A pending creation or save runs at once when the view closes.
  useOnUnmount(() => {
    createTimer.flush();
    documentTimer.flush();
    settingsTimer.flush();
    if (previewId.current !== null) {
      previewPlayer.current?.pause();
      void backend.invoke("discard_preview", { request: { id: previewId.current } }).catch(() => {});
      previewId.current = null;
    }
    clearStartLimit();
  });

  // ----- opening a project -----
  useEffect(() => {
    if (selectedProjectId === null || selectedProjectId === justCreated.current) return;
    const selected = snapshot.projects.find((p) => p.id === selectedProjectId);
    if (selected && selected.projectType !== "tts_document") return;
    if (selectedProjectId === latest.current.projectId) return;
    const id = selectedProjectId;
    // Edits of the previous project are saved with its own text before the editor empties.
    documentTimer.flush();
    settingsTimer.flush();
    resetPrepared();
    setProjectId(id);
    setLoadedId(null);
    setStatus(null);
    setText("");
    setOriginalText("");
    setEffects([]);
    setMenu(null);
    setTitle(selected?.title ?? t("tts.title"));
    latest.current = { ...latest.current, projectId: id, text: "", originalText: "" };
    const opening = prep.current;
    backend.invoke<LoadedProject | null>("load_project", { request: { id } }).then(
      (loaded) => {
        if (latest.current.projectId !== id) return;
        const document = loaded?.document ?? null;
        setText(document?.normalizedText || document?.originalText || "");
        setOriginalText(document?.originalText ?? "");
        if (loaded) setTitle(loaded.project.title);
        setStatus(loaded?.project.status ?? "active");
        const stored = loaded?.ttsSettings ?? null;
        if (stored) {
          const kept = settings.load(stored);
          setEffects(stored.textEffects);
          lastSavedSettings.current = JSON.stringify(kept);
        } else setEffects([]);
        setDocumentSave(savedState);
        setSettingsSave(savedState);
        setLoadedId(id);
      },
      (reason) => {
        if (latest.current.projectId !== id) return;
        if (!isProjectGone(reason)) {
          showFailure(reason);
          return;
        }
        // A project that is gone leaves a new document to type into, and says so.
        latest.current.projectId = null;
        setProjectId(null);
        setLoadedId(null);
        setTitle(t("tts.title"));
        lastSavedSettings.current = null;
        setDocumentSave(savedState);
        setSettingsSave(savedState);
        forgetProject(id);
        setNotice({ say: (t) => t("tts.projectGone"), alert: true });
      },
    );
    backend.invoke<JobAudio | null>("get_project_audio", { request: { id } }).then(
      (audio) => {
        if (!audio || prep.current !== opening) return;
        setCurrentAudio(audio);
        setSource(backend.convertFileSrc(audio.absolutePath));
      },
      () => {},
    );
  }, [selectedProjectId, snapshot.projects, backend, resetPrepared, showFailure, documentTimer, settingsTimer, forgetProject, t]);

  // ----- engines and voices -----
  const changeEngine = (id: string) => {
    resetPrepared();
    setEngineId(id);
    setVoiceId("");
    setCapabilities(null);
    setEffects([]);
    const chosen = engines.find((e) => e.id === id);
    setNotice(chosen?.location === "cloud" ? { say: (t) => `${t("tts.cloudSelected")} ${t("tts.cloudSelectedBody")}` } : null);
  };

  useEffect(() => {
    if (!voice) return;
    setStyle((s) => (voice.styles.includes(s) ? s : ""));
    setVoiceEffect((e) => (voice.effects.includes(e) ? e : ""));
    if (!voice.supportsEmphasis) setEmphasis("none");
  }, [voice]);

  // ----- editing -----
  const selectionSpan = (): Span | null => {
    const area = editor.current;
    if (!area) return null;
    const start = toCodePoint(text, area.selectionStart);
    const end = toCodePoint(text, area.selectionEnd);
    return start < end ? { start, end } : null;
  };

  const applyText = (next: string, nextEffects: TtsTextEffect[]) => {
    if (!editable) return;
    setText(next);
    latest.current.text = next;
    setEffects(nextEffects);
    setMenu(null);
    resetPrepared();
    setDocumentSave(pendingState);
    scheduleTextSave(next);
  };

  const onEdit = (next: string) => applyText(next, moveEffects(text, next, effects));

  const addTextEffect = (kind: EffectKind, value: string | null, span?: Span | null, voiceLocale: string | null = null) => {
    if (!editable) return;
    const outcome = addEffect(effects, kind, value, span === undefined ? selectionSpan() : span, voiceLocale);
    if (outcome.kind === "noSelection") setNotice({ say: (t) => t("tts.selectTextForEffect") });
    else if (outcome.kind === "overlap") setNotice({ say: (t) => t("tts.effectOverlap") });
    else {
      setEffects(outcome.effects);
      resetPrepared();
      setNotice({ say: (t) => t("tts.effectAdded") });
    }
  };

  const removeEffects = (next: TtsTextEffect[]) => {
    if (!editable) return;
    setEffects(next);
    resetPrepared();
  };

  // ----- cloud confirmation -----
  const withCloudConfirmation = (action: CloudAction, run: (acknowledged: boolean) => void) => {
    if (engine?.location === "cloud") setCloudPending({ action, run: () => run(true) });
    else run(false);
  };

  const context = (acknowledged: boolean) => ({
    projectId,
    projectLocale,
    voice,
    capabilities,
    cloudAcknowledged: acknowledged,
  });

  // ----- playing the document -----
  const synthesize = async (acknowledged: boolean) => {
    resetPrepared();
    setNotice(null);
    const mine = prep.current;
    setPreparing("document");
    const sig = signatureNow();
    try {
      let id = projectId;
      if (id === null) {
        createTimer.cancel();
        const created = await ensureProject();
        if (!created) {
          if (prep.current === mine) setPreparing("none");
          return;
        }
        id = created.id;
        await saveDocumentNow(id, latest.current.text, latest.current.originalText);
      }
      const request = synthesisRequest(text, values, { ...context(acknowledged), projectId: id });
      const answer = await backend.invoke<{ jobId: string }>("synthesize", { request });
      if (prep.current !== mine) return;
      setNotice({ say: (t) => t("queue.queued"), jobId: answer.jobId });
      setWaitingJob({ jobId: answer.jobId, prep: mine, signature: sig });
    } catch (reason) {
      if (prep.current !== mine) return;
      resetPrepared();
      showFailure(reason);
    }
  };

  useEffect(() => {
    if (!waitingJob || waitingJob.prep !== prep.current) return;
    const job = snapshot.jobs.find((j) => j.id === waitingJob.jobId);
    if (!job) return;
    if (job.status === "failed" || job.status === "cancelled") {
      resetPrepared();
      return;
    }
    if (job.status !== "completed" || fetchedJob.current === job.id) return;
    fetchedJob.current = job.id;
    const mine = waitingJob.prep;
    backend.invoke<JobAudio | null>("get_job_audio", { request: { id: job.id } }).then(
      (audio) => {
        if (prep.current !== mine) return;
        if (!audio || audio.jobId !== job.id) {
          resetPrepared();
          showGenericFailure();
          return;
        }
        setWaitingJob(null);
        preparedSignature.current = waitingJob.signature;
        setCurrentAudio(audio);
        autoPlay.current = true;
        setSource(backend.convertFileSrc(audio.absolutePath));
        clearStartLimit();
        startLimit.current = setTimeout(() => {
          if (prep.current !== mine) return;
          startLimit.current = null;
          autoPlay.current = false;
          setPreparing("none");
          showGenericFailure();
        }, playbackStartLimitMs);
      },
      (reason) => {
        if (prep.current !== mine) return;
        resetPrepared();
        showFailure(reason);
      },
    );
  }, [waitingJob, snapshot.jobs, backend, resetPrepared, showFailure, showGenericFailure, t]);

  const play = () => {
    if (!documentReady) return;
    if (currentAudio && preparedSignature.current === signatureNow()) {
      if (playing) player.current?.pause();
      else void player.current?.play()?.catch(() => showGenericFailure());
      return;
    }
    if (voiceId === "") {
      setNotice({ say: (t) => `${t("tts.noVoice")} ${t("tts.installVoice")}` });
      return;
    }
    if (text.trim() === "") {
      setNotice({ say: (t) => t("tts.emptySelection") });
      return;
    }
    withCloudConfirmation("synthesis", (acknowledged) => void synthesize(acknowledged));
  };

  // ----- previews -----
  const startPreview = async (kind: "preview" | "selection", spokenText: string, spokenEffects: TtsTextEffect[], acknowledged: boolean) => {
    const mine = prep.current;
    setNotice(null);
    setPreparing(kind);
    previewPlayer.current?.pause();
    const previous = previewId.current;
    previewId.current = null;
    try {
      if (previous !== null) await backend.invoke("discard_preview", { request: { id: previous } });
      const answer = await backend.invoke<JobAudio | null>("preview_voice", {
        request: previewRequest(spokenText, spokenEffects, values, context(acknowledged)),
      });
      if (prep.current !== mine) {
        if (answer) void backend.invoke("discard_preview", { request: { id: answer.id } }).catch(() => {});
        return;
      }
      setPreparing("none");
      if (!answer) {
        setNotice({ say: (t) => t("tts.desktopPreviewOnly") });
        return;
      }
      previewId.current = answer.id;
      closeMenuOnPlay.current = kind === "selection";
      setPreviewSource(backend.convertFileSrc(answer.absolutePath));
    } catch (reason) {
      if (prep.current !== mine) return;
      setPreparing("none");
      showFailure(reason);
    }
  };

  useEffect(() => {
    if (previewSource !== null) void previewPlayer.current?.play()?.catch(() => {});
  }, [previewSource]);

  const previewEnded = () => {
    const id = previewId.current;
    previewId.current = null;
    setPreviewSource(null);
    if (id !== null) void backend.invoke("discard_preview", { request: { id } }).catch(showFailure);
  };

  const busy = preparing !== "none";
  const noticeRef = useKeptInView<HTMLDivElement>(notice);
  const previewVoice = () =>
    withCloudConfirmation("preview", (ack) => void startPreview("preview", t("tts.previewSample"), [], ack));
  const playSelection = (span: Span) =>
    withCloudConfirmation("play", (ack) =>
      void startPreview("selection", sliceCodePoints(text, span.start, span.end), effectsWithin(effects, span), ack),
    );

  // ----- transport -----
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const tick = () => {
      setPosition(player.current?.currentTime ?? 0);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  const onCanPlay = () => {
    if (!autoPlay.current) return;
    autoPlay.current = false;
    void player.current?.play()?.catch(() => showGenericFailure());
  };
  const onPlaying = () => {
    clearStartLimit();
    setPlaying(true);
    setPreparing((p) => (p === "document" ? "none" : p));
  };
  const stop = () => {
    player.current?.pause();
    if (player.current) player.current.currentTime = 0;
    setPosition(0);
  };

  // ----- export -----
  const exportName = `${(project?.title ?? title).trim() || title}.${exportFormat}`;
  const showExport = (status: ExportStatus) => {
    if (status.status === "conflict") setConflict(status.conflictToken);
    else if (status.status === "completed") setNotice({ say: (t) => t("tts.exported", { file: status.fileName ?? "" }) });
  };
  // A refused file name says what the chosen format needs.
  const showExportFailure = (reason: unknown) => {
    const extension = exportFormat;
    if (isRefusedExportPath(reason)) {
      setNotice({ say: (t) => t("tts.exportPathRefused", { extension }), alert: true });
    } else showFailure(reason);
  };
  const exportAudio = () => {
    if (!currentAudio) return;
    setNotice(null);
    backend
      .invoke<ExportStatus>("begin_audio_export", {
        request: { artifactId: currentAudio.id, suggestedName: exportName, targetFormat: exportFormat },
      })
      .then(showExport, showExportFailure);
  };
  const resolveExport = (choice: "replace" | "keep_both" | "cancel") => {
    const token = conflict;
    setConflict(null);
    backend
      .invoke<ExportStatus>("resolve_audio_export", { request: { conflictToken: token, choice } })
      .then(showExport, showExportFailure);
  };

  // ----- restoring an archived or trashed project -----
  const documentSaveRef = useRef(documentSave);
  documentSaveRef.current = documentSave;
  const restore = () => {
    const id = latest.current.projectId;
    if (id === null) return;
    setNotice(null);
    setRestoring(true);
    setProjectStatus(id, "active")
      .then(
        () => {
          if (latest.current.projectId !== id) return;
          setStatus("active");
          // Text kept from a refused save is saved now.
          if (documentSaveRef.current.kind !== "saved") {
            setDocumentSave(pendingState);
            void saveDocumentNow(id, latest.current.text, latest.current.originalText);
          }
        },
        (reason) => showFailure(reason),
      )
      .finally(() => setRestoring(false));
  };

  // ----- title -----
  // Without a project the default title follows the interface language until it is edited.
  const defaultTitle = useRef(title);
  useEffect(() => {
    const next = t("tts.title");
    if (latest.current.projectId === null) setTitle((current) => (current === defaultTitle.current ? next : current));
    defaultTitle.current = next;
  }, [t]);

  const commitTitle = () => {
    const fallback = project?.title ?? t("tts.title");
    const next = title.trim() || fallback;
    setTitle(next);
    if (project && next !== project.title) {
      const old = project.title;
      setNotice(null);
      setRenaming(true);
      renameProject(project.id, next)
        .catch((reason) => {
          setTitle(old);
          showFailure(reason);
        })
        .finally(() => setRenaming(false));
    }
  };

  // ----- focus and menu -----
  useEffect(() => {
    const frame = requestAnimationFrame(() => editor.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (!menu) return;
    const press = (event: PointerEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) setMenu(null);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setMenu(null);
      editor.current?.focus();
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [menu]);

  const openMenu = (span: Span | null, pointer: { x: number; y: number } | null) => {
    if (!span) {
      setMenu(null);
      return;
    }
    setMenu({ ...span, ...menuPosition(pointer, window.innerWidth, window.innerHeight) });
    setMenuFocus((n) => n + 1);
  };

  // Each opening hands the keyboard focus to the menu's first control.
  const [menuFocus, setMenuFocus] = useState(0);
  useEffect(() => {
    if (menuFocus > 0) menuRef.current?.querySelector<HTMLElement>("button, select, input")?.focus();
  }, [menuFocus]);

  // ----- find and replace -----
  const applyReplacement = (result: ReturnType<typeof replaceAll>) => {
    if (!result) {
      if (find !== "") setNotice({ say: (t) => t("tts.noFindMatch") });
      return;
    }
    setNotice(null);
    applyText(result.text, result.effects);
    requestAnimationFrame(() => editor.current?.setSelectionRange(result.selectionStart, result.selectionEnd));
  };

  // ----- derived -----
  const jobNotice = (jobId: string) => {
    const job = snapshot.jobs.find((j) => j.id === jobId);
    const owner = snapshot.projects.find((p) => p.id === (job?.projectId ?? projectId))?.title ?? title;
    return `${t(`queue.${job?.status ?? "queued"}`)} · ${owner}`;
  };
  const shown = useShownDocument(text, effects);
  const estimate = estimatedSeconds(shown.words, rate, wordPauseMs);
  const duration = currentAudio && audioDuration > 0 ? audioDuration : estimate;
  const showSaved = workingId !== null || text.trim() !== "";
  const failedSave = documentSave.kind === "failed" ? documentSave : settingsSave.kind === "failed" ? settingsSave : null;
  const savedIndicator = !documentReady
    ? t("common.loading")
    : renaming || documentSave.kind === "pending" || settingsSave.kind === "pending"
      ? t("stt.saving")
      : failedSave
        ? t("tts.saveFailed", { reason: failedSave.say(t) })
        : t("common.saved");
  const inactive = status !== null && status !== "active";
  const caps = capabilities;
  const offers = studioOffers(caps, voice);
  const playLabel = preparing === "document" ? t("tts.preparingVoice") : playing ? t("tts.pause") : t("tts.playDocument");
  const profile = snapshot.providers.find((p) => p.provider === engine?.provider) ?? null;
  const peaks = currentAudio?.waveformPeaks ?? [];

  return (
    <section className="view tts">
      <header className="view-header">
        <h1>{t("nav.tts")}</h1>
        {showSaved && <span className="tts-saved">{savedIndicator}</span>}
      </header>
      {/* Always there, so a notice appearing neither moves the page nor goes unannounced; it
          stays in view while the view scrolls. */}
      <div className="tts-notice action-notices" ref={noticeRef}>
        <p className={notice && !notice.alert ? "tts-status" : undefined} role="status">
          {notice && !notice.alert && (notice.jobId !== undefined ? jobNotice(notice.jobId) : notice.say(t))}
        </p>
        {notice?.alert && (
          <p className="alert" role="alert">
            {notice.say(t)}
          </p>
        )}
      </div>
      <div className="tts-toolbar">
        <label className="tts-field">
          <span>{t("tts.projectTitle")}</span>
          <input
            value={title}
            maxLength={200}
            readOnly={!documentReady}
            onChange={(e) => setTitle(e.target.value)}
            onBlur={commitTitle}
            onKeyDown={(e) => {
              if (e.key === "Enter") e.currentTarget.blur();
              if (e.key === "Escape") {
                setTitle(project?.title ?? t("tts.title"));
                const field = e.currentTarget;
                requestAnimationFrame(() => field.blur());
              }
            }}
          />
        </label>
        <button type="button" className="button" onClick={() => setFindOpen((open) => !open)}>
          {t("tts.findReplace")}
        </button>
        <button type="button" className="button" onClick={() => setView("pronunciation")}>
          {t("tts.pronunciation")}
        </button>
      </div>
      {findOpen && (
        <div className="tts-find">
          <label className="tts-field">
            <span>{t("tts.find")}</span>
            <input value={find} onChange={(e) => setFind(e.target.value)} />
          </label>
          <label className="tts-field">
            <span>{t("tts.replaceWith")}</span>
            <input value={replacement} onChange={(e) => setReplacement(e.target.value)} />
          </label>
          <button
            type="button"
            className="button"
            onClick={() =>
              applyReplacement(
                replaceNext(text, effects, find, replacement, editor.current?.selectionStart ?? 0, editor.current?.selectionEnd ?? 0),
              )
            }
          >
            {t("tts.replaceNext")}
          </button>
          <button type="button" className="button" onClick={() => applyReplacement(replaceAll(text, effects, find, replacement))}>
            {t("tts.replaceAll")}
          </button>
        </div>
      )}
      {inactive && (
        <div className="tts-read-only" role="status">
          <span>{t(status === "archived" ? "tts.projectArchived" : "tts.projectTrashed")}</span>
          <button type="button" className="button" onClick={restore} disabled={restoring}>
            {t("common.restore")}
          </button>
        </div>
      )}
      <div className="tts-layout">
        <div className="tts-document">
          <TtsEditor
            text={text}
            effects={effects}
            shown={shown}
            voices={voices}
            rate={rate}
            wordPauseMs={wordPauseMs}
            readOnly={!editable}
            loading={!documentReady}
            editorRef={editor}
            onEdit={onEdit}
            onSpeak={play}
            onMenu={openMenu}
            onRemoveEffect={(index) => removeEffects(effects.filter((_, j) => j !== index))}
            selectionSpan={selectionSpan}
          />
          {text.trim() !== "" && (
            <Transport
              playLabel={playLabel}
              playDisabled={busy || !documentReady || (voiceId === "" && !currentAudio)}
              position={position}
              duration={duration}
              peaks={peaks}
              hasAudio={currentAudio !== null}
              exportFormat={exportFormat}
              exportDisabled={!currentAudio || !backend.inShell}
              play={play}
              seek={(at) => {
                if (player.current) player.current.currentTime = at;
                setPosition(at);
              }}
              stop={stop}
              setExportFormat={setExportFormat}
              exportAudio={exportAudio}
            />
          )}
          <audio
            ref={player}
            src={source ?? undefined}
            preload="auto"
            onCanPlay={onCanPlay}
            onPlaying={onPlaying}
            onPause={() => setPlaying(false)}
            onEnded={() => setPlaying(false)}
            onLoadedMetadata={(e) => setAudioDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
            onError={() => {
              if (source !== null) showGenericFailure();
            }}
          />
          <audio
            ref={previewPlayer}
            hidden
            src={previewSource ?? undefined}
            onPlaying={() => {
              if (closeMenuOnPlay.current) setMenu(null);
            }}
            onEnded={previewEnded}
            onError={() => {
              if (previewSource !== null) showGenericFailure();
            }}
          />
        </div>
        <VoiceControls
          settings={settings}
          voices={engineVoices}
          offers={offers}
          search={{ value: search, set: setSearch }}
          busy={busy}
          os={backend.os}
          actions={{ changeEngine, reset: resetPrepared, previewVoice, addTextEffect }}
        />
      </div>
      {menu && (
        <SelectionMenu
          key={menuFocus}
          menu={menu}
          menuRef={menuRef}
          text={text}
          effects={effects}
          voices={voices}
          voice={voice}
          voiceId={voiceId}
          engineId={engineId}
          caps={caps}
          rate={rate}
          pitch={settings.pitch}
          volume={settings.volume}
          sayAs={settings.sayAs}
          busy={busy}
          preparing={preparing}
          offerStyles={offers.styles}
          offerSayAs={offers.sayAs}
          offerVoiceEffects={offers.voiceEffects}
          offerTextEffects={offers.textEffects}
          setMenu={setMenu}
          playSelection={playSelection}
          addTextEffect={addTextEffect}
          removeEffects={removeEffects}
        />
      )}
      {cloudPending && (
        <CloudConfirmDialog
          action={cloudPending.action}
          provider={profile?.label ?? engine?.label ?? ""}
          region={profile?.region ?? null}
          openai={engine?.provider === "openai"}
          onCancel={() => setCloudPending(null)}
          onConfirm={() => {
            const pending = cloudPending;
            setCloudPending(null);
            pending.run();
          }}
        />
      )}
      {conflict !== null && <ExportConflictDialog onChoice={resolveExport} />}
    </section>
  );
}
