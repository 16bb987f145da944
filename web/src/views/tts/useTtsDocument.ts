import { useCallback, useEffect, useRef, useState } from "react";
import type { InvokeOptions } from "../../bridge";
import { failureText, isErrorObject, isProjectGone } from "../../api/errors";
import type { JobAudio, LoadedProject, ProjectStatus, ProjectSummary, TtsTextEffect } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import type { MessageKey } from "../../i18n/catalogue";
import { useFlushOnLeave } from "../shared/useFlushOnLeave";
import { titleOverflow } from "../shared/TitleLength";
import type { Notices, Translate } from "./notice";
import type { PreparedControl } from "./usePreparedAudio";
import { useChainedSaves, useDelayedTask } from "./useTtsSaving";
import { settingsRecord, type VoiceSettings } from "./useVoiceSettings";

// Where the latest save of the document or of the settings stands; a failure keeps its reason.
type SaveState = { kind: "saved" } | { kind: "pending" } | { kind: "failed"; say: (t: Translate) => string };
const savedState: SaveState = { kind: "saved" };
const pendingState: SaveState = { kind: "pending" };
const failedState = (reason: unknown): SaveState => ({ kind: "failed", say: (t) => failureText(reason ?? "null", t) });

// A save of a project that is gone answers one of these; so does a real store failure.
function mayBeGone(reason: unknown): boolean {
  return isProjectGone(reason) || (isErrorObject(reason) && reason.code === "database_operation_failed");
}

// The document the editor holds: opening the selected project, creating one for a new
// document, saving its text and settings, and its title and status. A project found gone
// or no longer active on a save is told apart from a failure of the save itself.
export function useTtsDocument(settings: VoiceSettings, prepared: PreparedControl, notices: Notices, closeMenu: () => void) {
  const { t } = useI18n();
  const { backend, snapshot, selectedProjectId, createProject, renameProject, forgetProject, setProjectStatus } = useAppState();
  const { setNotice, showFailure } = notices;
  const { engineId, voiceId } = settings;
  const resetPrepared = prepared.reset;

  const [projectId, setProjectId] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [originalText, setOriginalText] = useState("");
  const [title, setTitle] = useState(() => t("tts.title"));
  const [effects, setEffects] = useState<TtsTextEffect[]>([]);
  // The project whose document the editor holds; until it matches the project being opened,
  // the editor is read-only and nothing is saved.
  const [loadedId, setLoadedId] = useState<string | null>(null);
  const [documentSave, setDocumentSave] = useState<SaveState>(savedState);
  const [settingsSave, setSettingsSave] = useState<SaveState>(savedState);
  // The opened project's status as the store last told it; only an active one takes edits.
  const [status, setStatus] = useState<ProjectStatus | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [renaming, setRenaming] = useState(false);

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
    (id: string, current: string, original: string, options?: InvokeOptions): Promise<void> => {
      return backend
        .invoke("save_document", { request: { projectId: id, originalText: original, normalizedText: current } }, options)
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

  // The project of a refused save was deleted, archived or trashed elsewhere: what the editor
  // holds becomes a new document, created and saved at once, so nothing typed is lost; the
  // notice says why.
  const keepAsNewDocument = (id: string, why: MessageKey) => {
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
    if (why === "tts.projectGoneKept") forgetProject(id);
    setNotice({ say: (t) => t(why), alert: true });
    void ensureProject().then((created) => {
      if (created) void saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
    });
  };

  // A refused save of project `id` is told apart by asking for the project: gone, no longer
  // active, or a failure of its own. `mark` sets the indicator. What was typed into a project
  // gone, archived or trashed elsewhere is kept as a new document.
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
        if (current === "active") own();
        else keepAsNewDocument(id, current === "archived" ? "tts.projectArchivedKept" : "tts.projectTrashedKept");
      },
      (again) => {
        if (latest.current.projectId !== id) return;
        if (isProjectGone(again)) keepAsNewDocument(id, "tts.projectGoneKept");
        else own();
      },
    );
  };

  const scheduleTextSave = useCallback(
    (next: string) => {
      const { projectId: id, originalText: original } = latest.current;
      if (id !== null) {
        documentTimer.schedule((options) => void saveDocumentNow(id, next, original, options));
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
    settingsTimer.schedule((options) => {
      // Taken when the timer fires; a switch of project flushes the timer first.
      const current = latest.current.text;
      settingsChain.enqueue(
        json,
        () =>
          backend.invoke(
            "save_tts_project_settings",
            { request: { projectId: id, text: current, settings: JSON.parse(json) } },
            options,
          ),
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
    closeMenu();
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
  }, [selectedProjectId, snapshot.projects, backend, resetPrepared, prepared.generation, prepared.showStored, showFailure, documentTimer, settingsTimer, forgetProject, closeMenu, settings.load, t]);

  // ----- editing -----
  // A new text and its effects, as the editor or a replacement made them.
  const edit = (next: string, nextEffects: TtsTextEffect[]) => {
    if (!editable) return;
    setText(next);
    latest.current.text = next;
    setEffects(nextEffects);
    resetPrepared();
    setDocumentSave(pendingState);
    scheduleTextSave(next);
  };

  // The effects alone, as one was added or removed.
  const changeEffects = (next: TtsTextEffect[]) => {
    if (!editable) return;
    setEffects(next);
    resetPrepared();
  };

  // Makes the unsaved document a project and saves its text; answers its id, or null.
  const createAndSave = async (): Promise<string | null> => {
    createTimer.cancel();
    const created = await ensureProject();
    if (!created) return null;
    await saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
    return created.id;
  };

  // ----- restoring an archived or trashed project -----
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

  // The title last sent to be the project's, so a flush does not send it again.
  const titleSent = useRef<string | null>(null);
  const uncommittedTitle = () => {
    const next = latest.current.title.trim();
    return project !== null && next !== "" && next !== project.title && next !== titleSent.current ? next : null;
  };

  const commitTitle = () => {
    const fallback = project?.title ?? t("tts.title");
    const next = title.trim() || fallback;
    setTitle(next);
    if (project && next !== project.title) {
      const old = project.title;
      titleSent.current = next;
      setNotice(null);
      setRenaming(true);
      renameProject(project.id, next)
        .catch((reason) => {
          titleSent.current = null;
          setTitle(old);
          showFailure(reason);
        })
        .finally(() => setRenaming(false));
    }
  };

  // ----- leaving -----
  // What waits to be saved goes at once when the view closes or the page goes: the text, the
  // settings and a title typed and not committed yet. A reload or close asks first while any
  // of it is not stored.
  const saveStates = useRef({ documentSave, settingsSave });
  saveStates.current = { documentSave, settingsSave };
  useFlushOnLeave(
    (options) => {
      createTimer.flush(options);
      documentTimer.flush(options);
      settingsTimer.flush(options);
      // A title the store would refuse stays unsaved, said at its field.
      const next = uncommittedTitle();
      if (next !== null && project !== null && titleOverflow(next) === null) {
        titleSent.current = next;
        renameProject(project.id, next, options).catch(() => {
          titleSent.current = null;
        });
      }
    },
    () =>
      saveStates.current.documentSave.kind !== "saved" ||
      saveStates.current.settingsSave.kind !== "saved" ||
      createTimer.pending() ||
      uncommittedTitle() !== null,
  );

  // ----- the save indicator -----
  const failedSave = documentSave.kind === "failed" ? documentSave : settingsSave.kind === "failed" ? settingsSave : null;
  const savedIndicator = !documentReady
    ? t("common.loading")
    : renaming || documentSave.kind === "pending" || settingsSave.kind === "pending"
      ? t("stt.saving")
      : failedSave
        ? t("tts.saveFailed", { reason: failedSave.say(t) })
        : t("common.saved");

  return {
    projectId,
    project,
    projectLocale: project?.locale ?? null,
    text,
    effects,
    setEffects,
    title,
    setTitle,
    commitTitle,
    status,
    restoring,
    restore,
    documentReady,
    editable,
    // Whether the save indicator is shown at all.
    showSaved: workingId !== null || text.trim() !== "",
    savedIndicator,
    edit,
    changeEffects,
    createAndSave,
  };
}
