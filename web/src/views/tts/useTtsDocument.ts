import { useCallback, useEffect, useRef, useState } from "react";
import type { InvokeOptions } from "../../bridge";
import { failureText, isErrorObject, isProjectGone, isStoreBusy } from "../../api/errors";
import type { JobAudio, LoadedProject, ProjectStatus, ProjectSummary, TtsTextEffect } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import type { MessageKey } from "../../i18n/catalogue";
import { useCarryNotice } from "../shared/CarriedNotice";
import { copyTitle } from "../shared/newDocument";
import { createCopy, keepForNextPage } from "../shared/keptCopies";
import { isEditableStatus } from "../shared/ReadOnlyProject";
import { useFlushOnLeave } from "../shared/useFlushOnLeave";
import { useWhenInFront } from "../shared/useWhenInFront";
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
// A save another program's hold on the store refused: it is sent again until the store takes it.
const waitingForStoreState: SaveState = { kind: "failed", say: (t) => t("tts.saveWaitsForStore") };

// A save refused because another window stored the document since this one read it.
function isDocumentChanged(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "document_changed";
}

// The document of a refused save as the store holds it; `stored` is null while it is read.
export interface DocumentConflict {
  projectId: string;
  stored: { text: string; originalText: string; revision: number; settings: LoadedProject["ttsSettings"] } | null;
}

// The words a loaded document shows.
function documentText(document: LoadedProject["document"]): string {
  return document?.normalizedText || document?.originalText || "";
}

// A save of a project that is gone answers one of these; so does a real store failure.
function mayBeGone(reason: unknown): boolean {
  return isProjectGone(reason) || (isErrorObject(reason) && reason.code === "database_operation_failed");
}

// The document the editor holds: opening the selected project, creating one for a new
// document, saving its text and settings, and its title and status. A project found gone
// or no longer active on a save is told apart from a failure of the save itself.
export function useTtsDocument(settings: VoiceSettings, prepared: PreparedControl, notices: Notices, closeMenu: () => void) {
  const { t } = useI18n();
  const {
    backend,
    snapshot,
    selectedProjectId,
    addressProjectPending,
    createProject,
    renameProject,
    forgetProject,
    setProjectStatus,
    refreshProjects,
  } = useAppState();
  const { setNotice, showFailure } = notices;
  const carryNotice = useCarryNotice();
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
  // Counts the settings saves the store refused as busy, each of which is sent again.
  const [settingsRetries, setSettingsRetries] = useState(0);
  // The opened project's status as the store last told it; only an active one takes edits.
  const [status, setStatus] = useState<ProjectStatus | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [renaming, setRenaming] = useState(false);
  // A save refused as changed in another window: nothing more of that project is saved until
  // the user chooses what to keep.
  const [conflict, setConflictState] = useState<DocumentConflict | null>(null);
  const conflictRef = useRef<DocumentConflict | null>(null);
  const setConflict = (next: DocumentConflict | null) => {
    conflictRef.current = next;
    setConflictState(next);
  };
  // Per project, the document revision last read or stored (0: none yet), which each save sends.
  const revisions = useRef(new Map<string, number>());
  // Document saves go one after another, each with the revision the one before stored.
  const documentChain = useRef<Promise<void>>(Promise.resolve());
  const documentsInFlight = useRef(0);

  const justCreated = useRef<string | null>(null);
  const creating = useRef<Promise<ProjectSummary | null> | null>(null);
  // Set below: makes the new document again once the store refused it as busy.
  const retryCreateRef = useRef<() => void>(() => {});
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
  // The project a reloaded address names is checked first: until then nothing is typed here.
  const documentReady = !addressProjectPending && (workingId === null || workingId === loadedId);
  const editable = documentReady && isEditableStatus(status);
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
        // Another program is writing to the store: the words stay and the document is made
        // once it is free.
        if (isStoreBusy(reason)) {
          setDocumentSave(waitingForStoreState);
          retryCreateRef.current();
          return null;
        }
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
  const saveFailedRef = useRef<
    (id: string, reason: unknown, mark: (state: SaveState) => void, again: () => void) => void
  >(() => {});
  // Set below: sends a document save the store refused as busy again, unless newer words or
  // another project took its place.
  const retryDocumentRef = useRef<(id: string, current: string, original: string) => void>(() => {});
  // The text and original are those of project `id`, taken when the edit was made.
  const saveDocumentNow = useCallback(
    (id: string, current: string, original: string, options?: InvokeOptions): Promise<void> => {
      const send = () => {
        // Refused as changed elsewhere: what is typed waits for the user's choice.
        if (conflictRef.current?.projectId === id) return;
        const expectedRevision = revisions.current.get(id) ?? 0;
        return backend
          .invoke<{ revision: number } | null>(
            "save_document",
            { request: { projectId: id, originalText: original, normalizedText: current, expectedRevision } },
            options,
          )
          .then(
            (answer) => {
              revisions.current.set(id, typeof answer?.revision === "number" ? answer.revision : expectedRevision + 1);
              if (latest.current.projectId === id && latest.current.text === current) setDocumentSave(savedState);
            },
            (reason) => {
              if (isDocumentChanged(reason)) {
                changedElsewhereRef.current(id, reason);
                return;
              }
              saveFailedRef.current(
                id,
                reason,
                (state) => {
                  // A newer text has its own save on the way.
                  if (latest.current.text === current) setDocumentSave(state);
                },
                () => retryDocumentRef.current(id, current, original),
              );
            },
          );
      };
      // With none on the way it goes at once (so also as the page goes), else after them.
      const idle = documentsInFlight.current === 0;
      documentsInFlight.current += 1;
      const run = (idle ? send() ?? Promise.resolve() : documentChain.current.then(send)).finally(() => {
        documentsInFlight.current -= 1;
      });
      documentChain.current = run.catch(() => {});
      return run;
    },
    [backend],
  );

  // Set below: a save of project `id` was refused as changed in another window.
  const changedElsewhereRef = useRef<(id: string, reason: unknown) => void>(() => {});

  // The project of a refused save was deleted, archived or trashed elsewhere: what the editor
  // holds becomes a new document, created and saved at once, so nothing typed is lost; the
  // notice says why.
  const keepAsNewDocument = (id: string, why: MessageKey) => {
    setConflict(null);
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
    if (why === "tts.documentCopied") {
      // A copy beside the project it was typed into gets a title of its own.
      const own = copyTitle(latest.current.title.trim() || t("tts.title"), snapshot.projects.map((p) => p.title), t);
      latest.current.title = own;
      setTitle(own);
    }
    setNotice({ say: (t) => t(why), alert: true });
    void ensureProject().then((created) => {
      if (created) void saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
    });
  };

  // A refused save of project `id` is told apart by asking for the project: gone, no longer
  // active, or a failure of its own. `mark` sets the indicator. What was typed into a project
  // gone, archived or trashed elsewhere is kept as a new document.
  saveFailedRef.current = (id, reason, mark, again) => {
    if (latest.current.projectId !== id) return;
    // Another program is writing to the store: what was typed stays and is saved once it is free.
    if (isStoreBusy(reason)) {
      mark(waitingForStoreState);
      again();
      return;
    }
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

  retryCreateRef.current = () => {
    createTimer.schedule(() => {
      if (latest.current.projectId !== null || latest.current.text.trim() === "") return;
      void ensureProject().then((created) => {
        if (created) void saveDocumentNow(created.id, latest.current.text, latest.current.originalText);
      });
    });
  };

  retryDocumentRef.current = (id, current, original) => {
    if (latest.current.projectId !== id || latest.current.text !== current) return;
    documentTimer.schedule((options) => void saveDocumentNow(id, current, original, options));
  };

  // The editor keeps what was typed; the stored document is read to be shown beside it.
  changedElsewhereRef.current = (id, reason) => {
    if (latest.current.projectId !== id) return;
    documentTimer.cancel();
    setDocumentSave(failedState(reason));
    setConflict({ projectId: id, stored: null });
    backend.invoke<LoadedProject | null>("load_project", { request: { id } }).then(
      (loaded) => {
        if (latest.current.projectId !== id || conflictRef.current?.projectId !== id) return;
        const status = loaded?.project.status ?? "active";
        if (status !== "active") {
          keepAsNewDocument(id, status === "archived" ? "tts.projectArchivedKept" : "tts.projectTrashedKept");
          return;
        }
        const document = loaded?.document ?? null;
        setConflict({
          projectId: id,
          stored: {
            text: documentText(document),
            originalText: document?.originalText ?? "",
            revision: document?.revision ?? 0,
            settings: loaded?.ttsSettings ?? null,
          },
        });
      },
      (again) => {
        if (latest.current.projectId !== id) return;
        if (isProjectGone(again)) keepAsNewDocument(id, "tts.projectGoneKept");
        else showFailure(again);
      },
    );
  };

  // The three ways on from a refused save. The stored text replaces what was typed.
  const takeStored = () => {
    const held = conflictRef.current;
    if (held?.stored == null || latest.current.projectId !== held.projectId) return;
    const { text: storedText, originalText: storedOriginal, revision, settings: storedSettings } = held.stored;
    documentTimer.cancel();
    resetPrepared();
    revisions.current.set(held.projectId, revision);
    latest.current = { ...latest.current, text: storedText, originalText: storedOriginal };
    setText(storedText);
    setOriginalText(storedOriginal);
    if (storedSettings) {
      lastSavedSettings.current = JSON.stringify(settings.load(storedSettings));
      setEffects(storedSettings.textEffects);
    } else setEffects([]);
    setConflict(null);
    setDocumentSave(savedState);
  };

  // What was typed is stored over the text shown beside it (and only over that one).
  const keepMine = () => {
    const held = conflictRef.current;
    if (held?.stored == null || latest.current.projectId !== held.projectId) return;
    revisions.current.set(held.projectId, held.stored.revision);
    setConflict(null);
    setDocumentSave(pendingState);
    void saveDocumentNow(held.projectId, latest.current.text, latest.current.originalText);
  };

  // Leaving a project whose save was refused, by another project, another view or another
  // page: what was typed is stored as a new document of its own, so no choice drops it. As
  // the page goes (`gone`), the tab's next page is told of it too.
  const rescueTyped = (options?: InvokeOptions, gone = false) => {
    const held = conflictRef.current;
    if (held === null || latest.current.projectId !== held.projectId) return;
    setConflict(null);
    const typed = latest.current.text;
    if (held.stored !== null && typed === held.stored.text) return;
    const from = latest.current.title.trim() || t("tts.title");
    const title = copyTitle(from, snapshot.projects.map((p) => p.title), t);
    const locale = snapshot.projects.find((p) => p.id === held.projectId)?.locale ?? "en-US";
    const copy = { from, title, locale, text: typed };
    if (gone) keepForNextPage(copy);
    // Not through the app state, which would open the new project in place of the one chosen.
    createCopy(backend, copy, options).then(
      () => {
        // Said in the view the user went to, or in this one when another project opens here.
        carryNotice("changed.keptAsCopy", { from, title });
        refreshProjects().catch(() => {});
      },
      (reason: unknown) => showFailure(reason),
    );
  };

  // What was typed becomes a new document; the project keeps the stored text.
  const copyMine = () => {
    const held = conflictRef.current;
    if (held === null || latest.current.projectId !== held.projectId) return;
    keepAsNewDocument(held.projectId, "tts.documentCopied");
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
          saveFailedRef.current(
            id,
            reason,
            (state) => {
              if (latestFailed) setSettingsSave(state);
            },
            () => {
              if (latestFailed) setSettingsRetries((n) => n + 1);
            },
          ),
      );
    });
  }, [settingsJson, settingsSavable, projectId, backend, settingsChain, settingsTimer, settingsRetries]);

  // ----- opening a project -----
  // The editor, emptied for another project (or none): edits of the one it leaves are saved
  // with its own text first, or kept as a new document when refused.
  const emptyEditorFor = (id: string | null, title: string) => {
    rescueTyped();
    documentTimer.flush();
    settingsTimer.flush();
    resetPrepared();
    latest.current = { ...latest.current, projectId: id, text: "", originalText: "" };
    setProjectId(id);
    setLoadedId(null);
    setStatus(null);
    setText("");
    setOriginalText("");
    setEffects([]);
    closeMenu();
    setTitle(title);
  };

  // The project is no longer selected (the address went back to a place without it): its
  // edits are saved, or kept as a new document when refused, and the editor starts a new one.
  useEffect(() => {
    if (selectedProjectId !== null || latest.current.projectId === null) return;
    emptyEditorFor(null, t("tts.title"));
    lastSavedSettings.current = null;
    setDocumentSave(savedState);
    setSettingsSave(savedState);
  }, [selectedProjectId, resetPrepared, documentTimer, settingsTimer, closeMenu, t]);

  useEffect(() => {
    if (selectedProjectId === null || selectedProjectId === justCreated.current) return;
    const selected = snapshot.projects.find((p) => p.id === selectedProjectId);
    if (selected && selected.projectType !== "tts_document") return;
    if (selectedProjectId === latest.current.projectId) return;
    const id = selectedProjectId;
    emptyEditorFor(id, selected?.title ?? t("tts.title"));
    const opening = prepared.generation();
    backend.invoke<LoadedProject | null>("load_project", { request: { id } }).then(
      (loaded) => {
        if (latest.current.projectId !== id) return;
        const document = loaded?.document ?? null;
        revisions.current.set(id, document?.revision ?? 0);
        setConflict(null);
        setText(documentText(document));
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
    // While a refused save waits for a choice, what is typed stays here unsaved.
    if (conflictRef.current !== null && conflictRef.current.projectId === latest.current.projectId) return;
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
    // The updater may run after the ref moves on: it compares with the default it replaces.
    const before = defaultTitle.current;
    if (latest.current.projectId === null) setTitle((current) => (current === before ? next : current));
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
    (options, moment) => {
      // Asked whether to go, the user may stay and choose: the copy is made as the page goes.
      if (moment !== "asking") rescueTyped(options, moment === "gone");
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

  // ----- another window -----
  // Brought to the front with nothing unsaved, the editor shows the document as stored now:
  // another window may have saved it meanwhile.
  const loadedRef = useRef(loadedId);
  loadedRef.current = loadedId;
  const nothingUnsaved = () =>
    saveStates.current.documentSave.kind === "saved" &&
    saveStates.current.settingsSave.kind === "saved" &&
    conflictRef.current === null &&
    creating.current === null &&
    !createTimer.pending() &&
    !documentTimer.pending() &&
    !settingsTimer.pending();
  useWhenInFront(() => {
    const id = latest.current.projectId;
    if (id === null || loadedRef.current !== id || !nothingUnsaved()) return;
    backend.invoke<LoadedProject | null>("load_project", { request: { id } }).then(
      (loaded) => {
        if (!loaded || latest.current.projectId !== id || !nothingUnsaved()) return;
        setStatus(loaded.project.status);
        const document = loaded.document;
        const revision = document?.revision ?? 0;
        if (revision === (revisions.current.get(id) ?? 0)) return;
        revisions.current.set(id, revision);
        resetPrepared();
        const next = documentText(document);
        latest.current = { ...latest.current, text: next, originalText: document?.originalText ?? "" };
        setText(next);
        setOriginalText(document?.originalText ?? "");
        const stored = loaded.ttsSettings;
        if (stored) {
          lastSavedSettings.current = JSON.stringify(settings.load(stored));
          setEffects(stored.textEffects);
        } else setEffects([]);
      },
      () => {},
    );
  });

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
    // A refused save of the open project, with its three ways on.
    conflict: conflict !== null && conflict.projectId === projectId ? conflict : null,
    takeStored,
    keepMine,
    copyMine,
  };
}
