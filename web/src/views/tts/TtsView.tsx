import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, isErrorObject, isProjectGone } from "../../api/errors";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { useKeptInView } from "../shared/Notice";
import { estimatedSeconds } from "./counters";
import { addEffect, moveEffects, type Span } from "./effects";
import { replaceAll, replaceNext } from "./findReplace";
import { menuPosition, type MenuPosition } from "./menuPosition";
import { toCodePoint } from "./offsets";
import {
  type EffectKind,
  type JobAudio,
  type LoadedProject,
  type ProjectStatus,
  type TtsTextEffect,
  type ProjectSummary,
} from "../../api/types";
import { useChainedSaves, useDelayedTask, useOnUnmount } from "./useTtsSaving";
import { TtsEditor } from "./TtsEditor";
import { useEngineVoices } from "./useEngineVoices";
import { CloudConfirmDialog, ExportConflictDialog } from "./TtsDialogs";
import { Transport } from "./Transport";
import { SelectionMenu } from "./SelectionMenu";
import { usePreparedAudio } from "./usePreparedAudio";
import { useTtsPlayback } from "./useTtsPlayback";
import type { Notice, Translate } from "./notice";
import { useVoiceSettings, speechValues, settingsRecord } from "./useVoiceSettings";
import { VoiceControls, studioOffers } from "./VoiceControls";
import { useShownDocument } from "./useShownDocument";

export { playbackStartLimitMs } from "./useTtsPlayback";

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
  const [notice, setNotice] = useState<Notice | null>(null);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<(MenuPosition & Span) | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [find, setFind] = useState("");
  const [replacement, setReplacement] = useState("");

  const editor = useRef<HTMLTextAreaElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const justCreated = useRef<string | null>(null);
  const creating = useRef<Promise<ProjectSummary | null> | null>(null);
  const lastSavedSettings = useRef<string | null>(null);
  const latest = useRef({ projectId, text, originalText, title });
  latest.current = { projectId, text, originalText, title };

  const prepared = usePreparedAudio();
  const resetPrepared = prepared.reset;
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
  const settingsJson = JSON.stringify(settingsRecord(settings, effects));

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
    const opening = prepared.generation();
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
        if (audio) prepared.showStored(audio, backend.convertFileSrc(audio.absolutePath), opening);
      },
      () => {},
    );
  }, [selectedProjectId, snapshot.projects, backend, resetPrepared, prepared.generation, prepared.showStored, showFailure, documentTimer, settingsTimer, forgetProject, t]);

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

  // ----- playing -----
  const exportName = `${(project?.title ?? title).trim() || title}.${exportFormat}`;
  const playback = useTtsPlayback(
    backend,
    snapshot.jobs,
    prepared,
    { text, effects, values, projectId, projectLocale, voice, capabilities, cloud: engine?.location === "cloud" },
    {
      ready: documentReady,
      createAndSave: async () => {
        createTimer.cancel();
        const created = await ensureProject();
        if (!created) return null;
        await saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
        return created.id;
      },
      exportName,
      exportFormat,
    },
    { setNotice, showFailure, showGenericFailure },
    () => setMenu(null),
  );
  const { busy, play, playSelection, previewVoice } = playback;
  const { currentAudio, preparing, playing } = prepared;
  const noticeRef = useKeptInView<HTMLDivElement>(notice);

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
  const duration = currentAudio && prepared.audioDuration > 0 ? prepared.audioDuration : estimate;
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
              position={prepared.position}
              duration={duration}
              peaks={peaks}
              hasAudio={currentAudio !== null}
              exportFormat={exportFormat}
              exportDisabled={!currentAudio || !backend.inShell}
              play={play}
              seek={playback.seek}
              stop={playback.stop}
              setExportFormat={setExportFormat}
              exportAudio={playback.exportAudio}
            />
          )}
          <audio {...playback.playerProps} />
          <audio {...playback.previewProps} />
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
      {playback.cloudPending && (
        <CloudConfirmDialog
          action={playback.cloudPending}
          provider={profile?.label ?? engine?.label ?? ""}
          region={profile?.region ?? null}
          openai={engine?.provider === "openai"}
          onCancel={playback.cancelCloud}
          onConfirm={playback.confirmCloud}
        />
      )}
      {playback.conflict !== null && <ExportConflictDialog onChoice={playback.resolveExport} />}
    </section>
  );
}
