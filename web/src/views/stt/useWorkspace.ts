import { useCallback, useEffect, useRef, useState } from "react";
import type { InvokeOptions } from "../../bridge";
import { isErrorObject, isProjectGone, isRefusedExportPath, isStoreBusy, storeBusyRetryMs } from "../../api/errors";
import type { ProjectSummary, SttWorkspace } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { useCarryNotice } from "../shared/CarriedNotice";
import { createCopy, keepForNextPage } from "../shared/keptCopies";
import { notesCopyTitle } from "../shared/newDocument";
import { isEditableStatus } from "../shared/ReadOnlyProject";
import { titleOverflow } from "../shared/TitleLength";
import type { LeaveMoment } from "../shared/useFlushOnLeave";
import { useWhenInFront } from "../shared/useWhenInFront";
import { useTranscript, type ActOptions } from "./useTranscript";

type SaveState = "saved" | "saving" | "unsaved";

// The notes' save was refused: another window stored other notes since these were read. The
// stored ones are null while they are read.
export interface NotesConflict {
  stored: string | null;
}

function isNotesChanged(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "notes_changed";
}

export function emptyWorkspace(): SttWorkspace {
  return { session: null, segments: [], segmentsNextAfterPosition: null, notes: "", bookmarks: [], recoveries: [] };
}

// A failure shown after an action; a refused export target also names the extension its
// format needs.
export interface ActionFailure {
  reason: unknown;
  extension?: string;
}

// An open project's workspace: the loaded workspace and its transcript, the actions run on
// it with their busy state and notices, and the title and notes with their saves.
// `forgetGoneProject` leaves the view for its start when the project went elsewhere.
export function useSttWorkspace(project: ProjectSummary, forgetGoneProject: (projectId: string) => void) {
  const { backend, snapshot, renameProject, refreshProjects, setProjectStatus } = useAppState();
  const { t } = useI18n();
  const carryNotice = useCarryNotice();
  const projectId = project.id;

  const [workspace, setWorkspace] = useState<SttWorkspace>(emptyWorkspace);
  const [title, setTitle] = useState(project.title);
  const [notes, setNotes] = useState("");
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [busyCount, setBusyCount] = useState(0);
  // The part of busyCount that is segment saves: they leave the segment actions enabled, since
  // leaving a field for one of those buttons starts its segment's save.
  const [savingCount, setSavingCount] = useState(0);
  const [failure, setFailure] = useState<ActionFailure | null>(null);
  // The open session was found deleted elsewhere.
  const [transcriptGone, setTranscriptGone] = useState(false);
  const [exportedFile, setExportedFile] = useState<string | null>(null);
  const [notesConflict, setNotesConflictState] = useState<NotesConflict | null>(null);
  const notesConflictRef = useRef<NotesConflict | null>(null);
  const setNotesConflict = (next: NotesConflict | null) => {
    notesConflictRef.current = next;
    if (!disposed.current) setNotesConflictState(next);
  };
  // The title of the new document the notes were last copied to.
  const [notesCopiedTo, setNotesCopiedTo] = useState<string | null>(null);

  const sessionId = workspace.session?.id ?? null;

  // Read by callbacks that outlive the render that made them.
  const disposed = useRef(false);
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const latest = useRef({ title, notes, projectTitle: project.title, sessionId, projects: snapshot.projects });
  latest.current = { title, notes, projectTitle: project.title, sessionId, projects: snapshot.projects };
  // Project fields changed since their last save; what each save last sent.
  const projectDirty = useRef(false);
  const projectSaving = useRef(false);
  const projectSent = useRef<string | null>(null);
  const notesEdited = useRef(false);
  // The notes as last read or stored, which each save sends to be compared; saves of the
  // notes go one after another.
  const notesRead = useRef<string | null>(null);
  const notesChain = useRef<Promise<void>>(Promise.resolve());
  const notesInFlight = useRef(0);
  const loadRequest = useRef(0);
  const busyRef = useRef(0);
  busyRef.current = busyCount;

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
      if (!notesEdited.current) {
        setNotes(loaded.notes);
        latest.current.notes = loaded.notes;
        notesRead.current = loaded.notes;
      } else if (notesRead.current === null) notesRead.current = loaded.notes;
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

  // ----- title and notes -----
  // Stores the notes unless they are those read (a title's save alone sends none), compared
  // with the ones read.
  const saveNotes = (session: string, current: string, options?: InvokeOptions) => {
    const send = async () => {
      const expectedNotes = notesRead.current;
      if (expectedNotes === current) return;
      await backend.invoke(
        "save_stt_notes",
        { request: { sessionId: session, notes: current, ...(expectedNotes === null ? {} : { expectedNotes }) } },
        options,
      );
      notesRead.current = current;
    };
    // With none on the way it goes at once (so also as the page goes), else after them.
    const idle = notesInFlight.current === 0;
    notesInFlight.current += 1;
    const run = (idle ? send() : notesChain.current.then(send)).finally(() => {
      notesInFlight.current -= 1;
    });
    notesChain.current = run.catch(() => {});
    return run;
  };

  // What was typed stays in the notes; the stored ones are read to be shown beside them.
  const showNotesConflict = async () => {
    setNotesConflict({ stored: null });
    try {
      const loaded = await reload();
      if (notesConflictRef.current !== null) setNotesConflict({ stored: loaded.notes });
    } catch (reason) {
      setNotesConflict(null);
      showFailure(reason);
    }
  };

  // The save below, for its own retry.
  const saveProjectRef = useRef<(options?: InvokeOptions) => Promise<void>>(async () => {});
  // A title the store refuses (blank, or too long: its field says so) is not sent and stays
  // unsaved; the notes are saved without it.
  const saveProject = useCallback(async (options?: InvokeOptions) => {
    const { title: current, notes: currentNotes, projectTitle, sessionId: session } = latest.current;
    const trimmed = current.trim();
    const titleHeld = trimmed === "" || titleOverflow(trimmed) !== null;
    if (titleHeld && session === null) return;
    const sent = JSON.stringify([trimmed, currentNotes]);
    projectDirty.current = false;
    projectSaving.current = true;
    projectSent.current = sent;
    settle();
    clearNotices();
    // A save sent after this one carries newer words: this one's end says nothing of them.
    const newest = () => projectSent.current === sent;
    try {
      if (!titleHeld && trimmed !== projectTitle) await renameProject(projectId, trimmed, options);
      // Refused notes wait for the user's choice.
      const notesHeld = notesConflictRef.current !== null;
      if (session !== null && !notesHeld) await saveNotes(session, currentNotes, options);
      notesEdited.current = projectDirty.current || notesHeld;
      if ((titleHeld || notesHeld) && newest()) projectDirty.current = true;
    } catch (reason) {
      if (newest()) projectDirty.current = true;
      if (isNotesChanged(reason)) await showNotesConflict();
      else showFailure(reason);
      // Another program is writing to the store: what was typed stays and goes again.
      if (isStoreBusy(reason) && newest()) {
        setTimeout(() => {
          if (!disposed.current && projectDirty.current && newest()) void saveProjectRef.current();
        }, storeBusyRetryMs);
      }
    } finally {
      if (newest()) projectSaving.current = false;
      settle();
    }
  }, [backend, projectId, renameProject, showFailure]);
  saveProjectRef.current = saveProject;

  // The three ways on from refused notes.
  const notesSettled = () => {
    setNotesConflict(null);
    projectDirty.current = latest.current.title.trim() !== latest.current.projectTitle;
    settle();
  };
  const takeStoredNotes = () => {
    const stored = notesConflictRef.current?.stored;
    if (stored === null || stored === undefined) return;
    setNotes(stored);
    latest.current.notes = stored;
    notesRead.current = stored;
    notesEdited.current = false;
    notesSettled();
  };
  // What was typed is stored over the notes shown beside it (and only over those).
  const keepMineNotes = () => {
    const stored = notesConflictRef.current?.stored;
    if (stored === null || stored === undefined) return;
    notesRead.current = stored;
    setNotesConflict(null);
    projectDirty.current = true;
    void saveProject();
  };
  // The notes typed, stored as a new speech document; answers its title, or null on a failure
  // (shown).
  const copyNotesOut = async (options?: InvokeOptions, gone = false): Promise<string | null> => {
    const typed = latest.current.notes;
    const copyTitle = notesCopyTitle(
      latest.current.projectTitle,
      latest.current.projects.map((p) => p.title),
      t,
    );
    try {
      const copy = { from: latest.current.projectTitle, title: copyTitle, locale: project.locale, text: typed };
      // As the page goes, the tab's next page is told of it too.
      if (gone) keepForNextPage(copy);
      await createCopy(backend, copy, options);
      refreshProjects().catch(() => {});
      return copyTitle;
    } catch (reason) {
      showFailure(reason);
      return null;
    }
  };

  // What was typed goes to a new speech document; the notes here become the stored ones.
  const copyMineNotes = async () => {
    const stored = notesConflictRef.current?.stored;
    if (stored === null || stored === undefined) return;
    const copied = await copyNotesOut();
    if (copied === null) return;
    if (!disposed.current) setNotesCopiedTo(copied);
    takeStoredNotes();
  };

  // Brought to the front with nothing unsaved, the workspace, the notes and every loaded
  // segment are read again: another window may have changed them. A recording keeps its own
  // stream.
  useWhenInFront(() => {
    if (disposed.current || busyRef.current > 0 || unsaved() || notesConflictRef.current !== null) return;
    if (workspaceRef.current.session?.state === "recording") return;
    reload()
      .then(() => transcriptRef.current.rereadAll())
      .catch(() => {});
  });

  const markProjectEdited = () => {
    projectDirty.current = true;
    settle();
  };

  const typeTitle = (value: string) => {
    setTitle(value);
    markProjectEdited();
  };

  // An archived or trashed transcript is read until it is restored; its title can change.
  const editable = isEditableStatus(project.status);
  const [restoring, setRestoring] = useState(false);
  const restore = () => {
    setRestoring(true);
    setProjectStatus(projectId, "active")
      .catch((reason: unknown) => showFailure(reason))
      .finally(() => {
        if (!disposed.current) setRestoring(false);
      });
  };

  const typeNotes = (value: string) => {
    if (!editable) return;
    setNotes(value);
    setNotesCopiedTo(null);
    notesEdited.current = true;
    markProjectEdited();
  };

  const saveProjectOnLeave = () => {
    if (projectDirty.current) void saveProject();
  };

  // Sends what is typed and not sent yet: an edit whose segment is saving goes after that save.
  // At pagehide the requests are kept alive, so they reach the program after the page is gone.
  const flushPending = (options?: InvokeOptions, moment?: LeaveMoment) => {
    transcript.flushSegments(options);
    // Refused notes still waiting for a choice as the view or the page goes: kept as a new
    // document, as that choice would, and said in the view the user is in by then. Asked
    // whether to go, the user may stay and choose.
    const refused = notesConflictRef.current;
    if (refused !== null && refused.stored !== latest.current.notes && moment !== "asking") {
      setNotesConflict(null);
      const from = latest.current.projectTitle;
      void copyNotesOut(options, moment === "gone").then((title) => {
        if (title !== null) carryNotice("changed.keptAsCopy", { from, title });
      });
    }
    const { title: current, notes: currentNotes } = latest.current;
    if (projectDirty.current && projectSent.current !== JSON.stringify([current.trim(), currentNotes])) {
      void saveProject(options);
    }
  };

  // Anything typed that is not stored: not sent (a title or speaker name the store refuses
  // included), being saved, or failed.
  const unsaved = () => {
    const segments = transcript.pending();
    return projectDirty.current || projectSaving.current || segments.unsaved || segments.saving;
  };

  return {
    backend,
    projectId,
    workspace,
    // The workspace last loaded, for listeners and actions between renders.
    workspaceRef,
    session: workspace.session,
    sessionId,
    transcript,
    transcriptRef,
    disposed,
    busy: busyCount > 0,
    busyBesidesSaves: busyCount > savingCount,
    act,
    reload,
    showFailure,
    transcriptIsGone,
    notices: { failure, exportedFile, transcriptGone },
    showExported: setExportedFile,
    editable,
    restoring,
    restore,
    title,
    typeTitle,
    notes,
    typeNotes,
    notesConflict,
    notesCopiedTo,
    takeStoredNotes,
    keepMineNotes,
    copyMineNotes,
    saveState,
    saveProject,
    saveProjectOnLeave,
    flushPending,
    unsaved,
  };
}

export type SttWorkspaceState = ReturnType<typeof useSttWorkspace>;
