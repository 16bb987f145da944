import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { createBackend, type Backend } from "../api/backend";
import { compareJobsInListOrder } from "../api/jobOrder";
import { newProjectLocale } from "../api/projectLocale";
import { routeOfHash, useViewRoute, type Route } from "./viewRoute";
import type { MessageKey } from "../i18n/catalogue";
import type { InvokeOptions } from "../bridge";
import { isProjectGone } from "../api/errors";
import {
  emptySnapshot,
  sampleSnapshot,
  sampleUpdateStatus,
  uncheckedUpdateStatus,
} from "../api/sampleData";
import type {
  AppSettings,
  HistoryCursor,
  HistoryPage,
  JobSummary,
  MoveDirection,
  NewPronunciation,
  ProjectStatus,
  ProjectSummary,
  ProjectType,
  LoadedProject,
  PronunciationEntry,
  Snapshot,
  UpdateStatus,
} from "../api/types";

export const viewNames = [
  "dashboard",
  "tts",
  "stt",
  "projects",
  "queue",
  "pronunciation",
  "providers",
  "settings",
  "about",
] as const;
export type ViewName = (typeof viewNames)[number];
// The views that open a project, which the address then names too.
const projectViews: readonly ViewName[] = ["tts", "stt"];
// The tabs of the Providers view: cloud speech services, and the transcription models.
export type ProvidersTab = "tts" | "stt";

export const historyPageSize = 50;
// The store lists at most this many projects, the most recently changed first; an older one
// still opens by its id.
export const projectListLimit = 500;
// The first automatic update check runs this long after start (inside the shell only).
export const automaticUpdateCheckDelayMs = 15_000;

export interface AppState {
  snapshot: Snapshot;
  view: ViewName;
  loading: boolean;
  // The rejection of the last bootstrap_app, or null; shown through the failure-text rule.
  error: unknown;
  // True once the program can no longer be reached.
  stopped: boolean;
  updateStatus: UpdateStatus;
  checkingForUpdates: boolean;
  selectedProjectId: string | null;
  // The project the address named as the page started, while the store's projects are read
  // to tell whether it opens; the view waits for it (after a failed read, until one succeeds:
  // the address keeps it meanwhile).
  addressProjectPending: boolean;
  // Why the project an address named did not open (gone, trashed, of the other kind), or null.
  addressRefusal: MessageKey | null;
  // The tab the Providers view opens on.
  providersTab: ProvidersTab;
  // Where the next, older history page starts, or null when there is none.
  historyCursor: HistoryCursor | null;
  // The native side, for views that call commands of their own.
  backend: Backend;

  refresh(): Promise<void>;
  // Reads the projects again, as another window may have changed them; the rest stays.
  refreshProjects(): Promise<void>;
  setView(view: ViewName): void;
  openProviders(tab: ProvidersTab): void;
  openProject(project: ProjectSummary): void;
  // No project is selected: Text to Speech opens on a new document.
  clearSelection(): void;
  createProject(type: ProjectType, title: string): Promise<ProjectSummary>;
  duplicateProject(id: string): Promise<ProjectSummary>;
  renameProject(id: string, title: string, options?: InvokeOptions): Promise<void>;
  setProjectStatus(id: string, status: ProjectStatus): Promise<void>;
  deleteProject(id: string): Promise<void>;
  // A project the store no longer holds leaves the list and, when selected, the selection.
  forgetProject(id: string): void;
  updateSettings(settings: AppSettings): Promise<void>;
  addPronunciation(entry: NewPronunciation): Promise<PronunciationEntry>;
  updatePronunciation(entry: PronunciationEntry): Promise<PronunciationEntry>;
  deletePronunciation(id: string): Promise<void>;
  retryJob(id: string): Promise<void>;
  cancelJob(id: string): Promise<void>;
  moveJob(id: string, direction: MoveDirection): Promise<void>;
  clearCompletedJobs(): Promise<void>;
  refreshHistory(): Promise<void>;
  // Puts the events that are new since the pages were loaded on top, keeping those pages.
  loadNewHistory(): Promise<void>;
  loadMoreHistory(): Promise<void>;
  clearHistory(): Promise<void>;
  checkForUpdates(): Promise<UpdateStatus>;
  openUpdateDownload(): Promise<void>;
  openAboutLink(kind: string): Promise<void>;
}

const AppStateContext = createContext<AppState | null>(null);

// The time and id of the last event shown: events sharing that millisecond
// with a smaller id still belong to the next page.
function lastEventCursor(snapshot: Snapshot): HistoryCursor | null {
  const items = snapshot.recentHistory;
  if (items.length === 0) return null;
  const last = items[items.length - 1];
  return { before: last.createdAt, beforeId: last.id };
}

function pageCursor(page: HistoryPage): HistoryCursor | null {
  if (page.nextBefore === null || page.nextBeforeId === null) return null;
  return { before: page.nextBefore, beforeId: page.nextBeforeId };
}

// Where a status stands in a job's life: queued, then running, then an end.
function lifeRank(job: JobSummary): number {
  return job.status === "queued" ? 0 : job.status === "running" ? 1 : 2;
}

// A job's life moves forward: each retry starts a new round; within a round the later change
// wins, and within one millisecond the later status. Command answers and events travel apart,
// so either may arrive after a newer state of the same job.
export function isOlderJobState(incoming: JobSummary, shown: JobSummary): boolean {
  if (incoming.retryCount !== shown.retryCount) return incoming.retryCount < shown.retryCount;
  if (incoming.updatedAt !== shown.updatedAt) return incoming.updatedAt < shown.updatedAt;
  return lifeRank(incoming) < lifeRank(shown);
}

// A job-progress payload or a command's answer takes the job's place in the list where the
// store lists it (a finished job among the finished ones, a retried one last in the queue),
// unless the row shown is newer.
export function applyJobProgress(jobs: JobSummary[], job: JobSummary): JobSummary[] {
  const shown = jobs.find((existing) => existing.id === job.id);
  if (shown && isOlderJobState(job, shown)) return jobs;
  const others = jobs.filter((existing) => existing.id !== job.id);
  const at = others.findIndex((existing) => compareJobsInListOrder(job, existing) < 0);
  return at < 0 ? [...others, job] : [...others.slice(0, at), job, ...others.slice(at)];
}

// A command's answer that lists the jobs replaces the list, but a job shown in a newer state
// than the answer's keeps that state, in its place in the store's order.
export function applyJobList(shown: JobSummary[], answered: JobSummary[]): JobSummary[] {
  return shown.reduce((jobs, job) => {
    const listed = jobs.find((candidate) => candidate.id === job.id);
    return listed && isOlderJobState(listed, job) ? applyJobProgress(jobs, job) : jobs;
  }, answered);
}

// The form of the ids the program gives projects: an address naming another names none.
const projectIdForm = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// A list read again keeps the open project where a full list leaves it out: it is older than
// the ones listed, not gone.
function keepingOpen(answered: ProjectSummary[], shown: readonly ProjectSummary[], openId: string | null): ProjectSummary[] {
  if (openId === null || answered.length < projectListLimit || answered.some((p) => p.id === openId)) return answered;
  const open = shown.find((p) => p.id === openId);
  return open === undefined ? answered : [...answered, open];
}

// Why a project does not open in a view, or null when it does.
function refusalToOpen(project: ProjectSummary | undefined, view: ViewName): MessageKey | null {
  if (project === undefined) return "address.projectGone";
  if (project.status === "trashed") return "address.projectTrashed";
  const document = project.projectType === "tts_document";
  if (view === "tts" && !document) return "address.notDocument";
  if (view === "stt" && document) return "address.notTranscript";
  return null;
}

export function AppStateProvider({
  backend: given,
  children,
}: {
  backend?: Backend;
  children: ReactNode;
}) {
  const [backend] = useState<Backend>(() => given ?? createBackend());
  const [startTime] = useState(() => Date.now());
  // Inside the shell the page starts empty and loading; a plain browser gets the sample.
  const [snapshot, setSnapshot] = useState<Snapshot>(() =>
    backend.inShell ? emptySnapshot() : sampleSnapshot(startTime),
  );
  // The place the address names, so that a reload stays in it.
  const [startPlace] = useState<Route<ViewName>>(
    () => routeOfHash(window.location.hash, viewNames, projectViews) ?? { view: "dashboard", projectId: null },
  );
  const [view, setViewState] = useState<ViewName>(startPlace.view);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<unknown>(null);
  const [stopped, setStopped] = useState(false);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>(() =>
    backend.inShell ? uncheckedUpdateStatus() : sampleUpdateStatus(startTime),
  );
  const [checkingForUpdates, setCheckingForUpdates] = useState(false);
  const [selectedProjectId, setSelectedProjectId] = useState<string | null>(null);
  const selectedRef = useRef(selectedProjectId);
  selectedRef.current = selectedProjectId;
  // Counts the places shown: the store's answer for a place the user has since left opens nothing.
  const routeShown = useRef(0);
  const [addressProject, setAddressProject] = useState<Route<ViewName> | null>(() =>
    startPlace.projectId === null ? null : startPlace,
  );
  const addressProjectRef = useRef(addressProject);
  const [addressRefusal, setAddressRefusal] = useState<MessageKey | null>(null);
  const [providersTab, setProvidersTab] = useState<ProvidersTab>("tts");
  const [historyCursor, setHistoryCursorState] = useState<HistoryCursor | null>(null);

  // Read synchronously by the operations that depend on them.
  const cursorRef = useRef<HistoryCursor | null>(null);
  const historyRef = useRef(snapshot.recentHistory);
  historyRef.current = snapshot.recentHistory;
  const storedSettings = useRef<AppSettings>(snapshot.settings);
  const settingsRequest = useRef(0);
  // The request number of the last settings save the store took.
  const settingsStored = useRef(0);

  const setHistoryCursor = useCallback((cursor: HistoryCursor | null) => {
    cursorRef.current = cursor;
    setHistoryCursorState(cursor);
  }, []);

  // Counts the reads of the project list and the changes made here, so an answer asked for
  // before either never takes the place of what is newer.
  const projectsAsked = useRef(0);
  const projectsChanged = useRef(0);

  const patchProject = useCallback((id: string, change: Partial<ProjectSummary>) => {
    projectsChanged.current += 1;
    setSnapshot((s) => ({
      ...s,
      projects: s.projects.map((p) => (p.id === id ? { ...p, ...change } : p)),
    }));
  }, []);

  // Opens the project a place names, unless it is gone, trashed or of the other kind: then
  // the view opens without one and says why.
  const openNamed = useCallback((route: Route<ViewName>, projects: readonly ProjectSummary[]) => {
    const why = refusalToOpen(projects.find((p) => p.id === route.projectId), route.view);
    setSelectedProjectId(why === null ? route.projectId : null);
    setAddressRefusal(why);
  }, []);

  // The project a place names as the store holds it, where the list read does not hold it (it
  // is older than the listed ones, or gone): read by its id and put in the list. Answers the
  // projects to open it from; an id of another form is asked for nothing.
  const withNamed = useCallback(
    async (route: Route<ViewName>, projects: readonly ProjectSummary[]): Promise<readonly ProjectSummary[] | "noProject"> => {
      const id = route.projectId;
      if (id === null || projects.some((p) => p.id === id)) return projects;
      if (!projectIdForm.test(id)) return "noProject";
      try {
        const loaded = await backend.invoke<LoadedProject>("load_project", { request: { id } });
        const found = loaded.project;
        projectsChanged.current += 1;
        setSnapshot((s) => ({ ...s, projects: [...s.projects.filter((p) => p.id !== found.id), found] }));
        return [...projects, found];
      } catch (reason) {
        if (isProjectGone(reason)) return projects;
        throw reason;
      }
    },
    [backend],
  );

  // The place named, once what it names is known.
  const openChecked = useCallback(
    (route: Route<ViewName>, projects: readonly ProjectSummary[] | "noProject") => {
      if (projects !== "noProject") openNamed(route, projects);
      else {
        setSelectedProjectId(null);
        setAddressRefusal("address.noProject");
      }
    },
    [openNamed],
  );

  const refresh = useCallback(async () => {
    setLoading(true);
    // Settings changed while the answer is on its way are newer than the settings it holds.
    const settingsAsked = settingsRequest.current;
    projectsAsked.current += 1;
    try {
      const answer = await backend.invoke<Snapshot>("bootstrap_app");
      if (settingsStored.current <= settingsAsked) storedSettings.current = answer.settings;
      if (settingsRequest.current === settingsAsked) setSnapshot(answer);
      else setSnapshot((s) => ({ ...answer, settings: s.settings }));
      setHistoryCursor(lastEventCursor(answer));
      setError(null);
      const named = addressProjectRef.current;
      if (named !== null) {
        const projects = await withNamed(named, answer.projects);
        addressProjectRef.current = null;
        setAddressProject(null);
        openChecked(named, projects);
      }
    } catch (reason) {
      setError(reason ?? String(reason));
    } finally {
      setLoading(false);
    }
  }, [backend, setHistoryCursor, withNamed, openChecked]);

  const refreshProjects = useCallback(async () => {
    const asked = ++projectsAsked.current;
    const changed = projectsChanged.current;
    const answer = await backend.invoke<Snapshot | null>("bootstrap_app");
    if (!Array.isArray(answer?.projects) || asked !== projectsAsked.current || changed !== projectsChanged.current) return;
    setSnapshot((s) => ({ ...s, projects: keepingOpen(answer.projects, s.projects, selectedRef.current) }));
  }, [backend]);

  const setView = useCallback((next: ViewName) => {
    routeShown.current += 1;
    if (next === "stt") setSelectedProjectId(null);
    setProvidersTab("tts");
    setAddressRefusal(null);
    setViewState(next);
  }, []);

  // The address names the project open in its view; the place it names is shown again on
  // Back and Forward. A view of projects named without one opens without one.
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const selectedProject = snapshot.projects.find((p) => p.id === selectedProjectId);
  const routeProject =
    selectedProject !== undefined && projectViews.includes(view) && refusalToOpen(selectedProject, view) === null
      ? selectedProject.id
      : null;
  const showRoute = useCallback((route: Route<ViewName>) => {
    const shown = ++routeShown.current;
    setProvidersTab("tts");
    setAddressRefusal(null);
    setViewState(route.view);
    if (route.projectId === null) {
      if (projectViews.includes(route.view)) setSelectedProjectId(null);
      return;
    }
    const projects = snapshotRef.current.projects;
    if (projects.some((p) => p.id === route.projectId)) {
      openNamed(route, projects);
      return;
    }
    setSelectedProjectId(null);
    withNamed(route, projects).then(
      (checked) => {
        if (shown === routeShown.current) openChecked(route, checked);
      },
      (reason) => {
        if (shown === routeShown.current) setError(reason ?? String(reason));
      },
    );
  }, [openNamed, withNamed, openChecked]);
  const addressProjectPending = addressProject !== null;
  useViewRoute({ view, projectId: routeProject }, viewNames, projectViews, showRoute, !addressProjectPending);

  const openProviders = useCallback((tab: ProvidersTab) => {
    setProvidersTab(tab);
    setAddressRefusal(null);
    setViewState("providers");
  }, []);

  const openProject = useCallback((project: ProjectSummary) => {
    routeShown.current += 1;
    setSelectedProjectId(project.id);
    setAddressRefusal(null);
    setViewState(project.projectType === "tts_document" ? "tts" : "stt");
  }, []);

  const clearSelection = useCallback(() => setSelectedProjectId(null), []);

  const createProject = useCallback(
    async (type: ProjectType, title: string) => {
      const project = await backend.invoke<ProjectSummary>("create_project", {
        request: { projectType: type, title, locale: newProjectLocale },
      });
      projectsChanged.current += 1;
      setSnapshot((s) => ({ ...s, projects: [project, ...s.projects.filter((p) => p.id !== project.id)] }));
      setSelectedProjectId(project.id);
      return project;
    },
    [backend],
  );

  const duplicateProject = useCallback(
    async (id: string) => {
      const project = await backend.invoke<ProjectSummary>("duplicate_project", { request: { id } });
      projectsChanged.current += 1;
      setSnapshot((s) => ({ ...s, projects: [project, ...s.projects] }));
      return project;
    },
    [backend],
  );

  const renameProject = useCallback(
    async (id: string, title: string, options?: InvokeOptions) => {
      await backend.invoke("rename_project", { request: { id, title } }, options);
      patchProject(id, { title, updatedAt: Date.now() });
    },
    [backend, patchProject],
  );

  // A trashed or deleted project is no longer the one the editors work on.
  const deselect = useCallback((id: string) => {
    setSelectedProjectId((selected) => (selected === id ? null : selected));
  }, []);

  const setProjectStatus = useCallback(
    async (id: string, status: ProjectStatus) => {
      await backend.invoke("update_project_status", { request: { id, status } });
      patchProject(id, { status, updatedAt: Date.now() });
      if (status === "trashed") deselect(id);
    },
    [backend, patchProject, deselect],
  );

  const forgetProject = useCallback(
    (id: string) => {
      projectsChanged.current += 1;
      setSnapshot((s) => ({ ...s, projects: s.projects.filter((p) => p.id !== id) }));
      deselect(id);
    },
    [deselect],
  );

  const deleteProject = useCallback(
    async (id: string) => {
      await backend.invoke("permanently_delete_project", { request: { id } });
      forgetProject(id);
    },
    [backend, forgetProject],
  );

  const updateSettings = useCallback(
    async (settings: AppSettings) => {
      // The page switches at once; a failed save goes back to the last stored settings.
      const request = ++settingsRequest.current;
      setSnapshot((s) => ({ ...s, settings }));
      try {
        await backend.invoke("save_settings", { request: settings });
        if (request > settingsStored.current) {
          settingsStored.current = request;
          storedSettings.current = settings;
        }
      } catch (reason) {
        if (request === settingsRequest.current) {
          const stored = storedSettings.current;
          setSnapshot((s) => ({ ...s, settings: stored }));
        }
        throw reason;
      }
    },
    [backend],
  );

  const addPronunciation = useCallback(
    async (entry: NewPronunciation) => {
      const added = await backend.invoke<PronunciationEntry>("add_pronunciation", { request: entry });
      setSnapshot((s) => ({ ...s, pronunciations: [added, ...s.pronunciations] }));
      return added;
    },
    [backend],
  );

  const updatePronunciation = useCallback(
    async (entry: PronunciationEntry) => {
      const updated = await backend.invoke<PronunciationEntry>("update_pronunciation", {
        request: entry,
      });
      setSnapshot((s) => ({
        ...s,
        pronunciations: s.pronunciations.map((p) => (p.id === updated.id ? updated : p)),
      }));
      return updated;
    },
    [backend],
  );

  const deletePronunciation = useCallback(
    async (id: string) => {
      await backend.invoke("delete_pronunciation", { request: { id } });
      setSnapshot((s) => ({ ...s, pronunciations: s.pronunciations.filter((p) => p.id !== id) }));
    },
    [backend],
  );

  const retryJob = useCallback(
    async (id: string) => {
      const job = await backend.invoke<JobSummary>("retry_job", { request: { id } });
      setSnapshot((s) => ({ ...s, jobs: applyJobProgress(s.jobs, job) }));
    },
    [backend],
  );

  const cancelJob = useCallback(
    async (id: string) => {
      const job = await backend.invoke<JobSummary>("cancel_job", { request: { id } });
      setSnapshot((s) => ({ ...s, jobs: applyJobProgress(s.jobs, job) }));
    },
    [backend],
  );

  const moveJob = useCallback(
    async (id: string, direction: MoveDirection) => {
      const jobs = await backend.invoke<JobSummary[]>("move_job", { request: { id, direction } });
      setSnapshot((s) => ({ ...s, jobs: applyJobList(s.jobs, jobs) }));
    },
    [backend],
  );

  const clearCompletedJobs = useCallback(async () => {
    const jobs = await backend.invoke<JobSummary[]>("clear_completed_jobs");
    setSnapshot((s) => ({ ...s, jobs: applyJobList(s.jobs, jobs) }));
  }, [backend]);

  const refreshHistory = useCallback(async () => {
    const page = await backend.invoke<HistoryPage>("list_history", {
      request: { before: null, limit: historyPageSize },
    });
    setSnapshot((s) => ({ ...s, recentHistory: page.items }));
    setHistoryCursor(pageCursor(page));
  }, [backend, setHistoryCursor]);

  const loadNewHistory = useCallback(async () => {
    const page = await backend.invoke<HistoryPage>("list_history", {
      request: { before: null, limit: historyPageSize },
    });
    // When no event of the first page is shown, more may have come than a page holds: the
    // list starts again from that page rather than leave a gap.
    const shown = new Set(historyRef.current.map((event) => event.id));
    const restart = shown.size === 0 || !page.items.some((event) => shown.has(event.id));
    setSnapshot((s) => {
      if (restart) return { ...s, recentHistory: page.items };
      const known = new Set(s.recentHistory.map((event) => event.id));
      return { ...s, recentHistory: [...page.items.filter((event) => !known.has(event.id)), ...s.recentHistory] };
    });
    if (restart) setHistoryCursor(pageCursor(page));
  }, [backend, setHistoryCursor]);

  const loadMoreHistory = useCallback(async () => {
    const cursor = cursorRef.current;
    if (cursor === null) return;
    const page = await backend.invoke<HistoryPage>("list_history", {
      request: { before: cursor.before, limit: historyPageSize, beforeId: cursor.beforeId },
    });
    setSnapshot((s) => ({ ...s, recentHistory: [...s.recentHistory, ...page.items] }));
    setHistoryCursor(pageCursor(page));
  }, [backend, setHistoryCursor]);

  const clearHistory = useCallback(async () => {
    await backend.invoke("clear_history");
    setSnapshot((s) => ({ ...s, recentHistory: [] }));
    setHistoryCursor(null);
  }, [backend, setHistoryCursor]);

  const checkForUpdates = useCallback(async () => {
    setCheckingForUpdates(true);
    try {
      const status = await backend.invoke<UpdateStatus>("check_for_updates", { manual: true });
      setUpdateStatus(status);
      return status;
    } finally {
      setCheckingForUpdates(false);
    }
  }, [backend]);

  const openUpdateDownload = useCallback(async () => {
    await backend.invoke("open_update_download");
  }, [backend]);

  const openAboutLink = useCallback(
    async (kind: string) => {
      await backend.invoke("open_about_link", { kind });
    },
    [backend],
  );

  // Another window may change the projects: they are read again whenever this page is shown
  // again or takes the focus. A failed read leaves the list as it is.
  useEffect(() => {
    const reread = () => {
      if (document.visibilityState !== "hidden") refreshProjects().catch(() => {});
    };
    window.addEventListener("focus", reread);
    document.addEventListener("visibilitychange", reread);
    return () => {
      window.removeEventListener("focus", reread);
      document.removeEventListener("visibilitychange", reread);
    };
  }, [refreshProjects]);

  // Start-up: one bootstrap; inside the shell also the cached update status, the automatic
  // check after a delay (both silent on failure) and job progress for the page's lifetime.
  const started = useRef(false);
  useEffect(() => {
    if (!started.current) {
      started.current = true;
      void refresh();
      if (backend.inShell) {
        backend.invoke<UpdateStatus>("get_update_status").then(setUpdateStatus, () => {});
      }
    }
    if (!backend.inShell) return;
    let disposed = false;
    const timer = setTimeout(() => {
      backend
        .invoke<UpdateStatus>("check_for_updates", { manual: false })
        .then((status) => {
          if (!disposed) setUpdateStatus(status);
        }, () => {});
    }, automaticUpdateCheckDelayMs);
    let unwatch: (() => void) | undefined;
    backend.watchConnection?.(() => setStopped(true)).then(
      (stop) => {
        if (disposed) stop();
        else unwatch = stop;
      },
      () => {},
    );
    let unlisten: (() => void) | undefined;
    backend
      .listen<JobSummary>("job-progress", (job) => {
        setSnapshot((s) => ({ ...s, jobs: applyJobProgress(s.jobs, job) }));
      })
      .then(
        (stop) => {
          if (disposed) stop();
          else unlisten = stop;
        },
        () => {},
      );
    return () => {
      disposed = true;
      clearTimeout(timer);
      unlisten?.();
      unwatch?.();
    };
  }, [backend, refresh]);

  const value = useMemo<AppState>(
    () => ({
      snapshot,
      view,
      loading,
      error,
      stopped,
      updateStatus,
      checkingForUpdates,
      selectedProjectId,
      addressProjectPending,
      addressRefusal,
      providersTab,
      historyCursor,
      backend,
      refresh,
      refreshProjects,
      setView,
      openProviders,
      openProject,
      clearSelection,
      createProject,
      duplicateProject,
      renameProject,
      setProjectStatus,
      deleteProject,
      forgetProject,
      updateSettings,
      addPronunciation,
      updatePronunciation,
      deletePronunciation,
      retryJob,
      cancelJob,
      moveJob,
      clearCompletedJobs,
      refreshHistory,
      loadNewHistory,
      loadMoreHistory,
      clearHistory,
      checkForUpdates,
      openUpdateDownload,
      openAboutLink,
    }),
    [
      snapshot,
      view,
      loading,
      error,
      stopped,
      updateStatus,
      checkingForUpdates,
      selectedProjectId,
      addressProjectPending,
      addressRefusal,
      providersTab,
      historyCursor,
      backend,
      refresh,
      refreshProjects,
      setView,
      openProviders,
      openProject,
      clearSelection,
      createProject,
      duplicateProject,
      renameProject,
      setProjectStatus,
      deleteProject,
      forgetProject,
      updateSettings,
      addPronunciation,
      updatePronunciation,
      deletePronunciation,
      retryJob,
      cancelJob,
      moveJob,
      clearCompletedJobs,
      refreshHistory,
      loadNewHistory,
      loadMoreHistory,
      clearHistory,
      checkForUpdates,
      openUpdateDownload,
      openAboutLink,
    ],
  );

  return <AppStateContext.Provider value={value}>{children}</AppStateContext.Provider>;
}

export function useAppState(): AppState {
  const value = useContext(AppStateContext);
  if (!value) throw new Error("useAppState must be used within AppStateProvider");
  return value;
}
