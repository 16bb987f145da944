import type { Backend } from "./backend";
import { sortJobs } from "./jobOrder";
import { providerLabels, sampleSnapshot, sampleUpdateStatus } from "./sampleData";
import type { JobSummary, ProjectSummary, Snapshot } from "./types";

// Commands that need the native side reject with these texts outside the shell.
export const desktopOnly = {
  synthesize: "Native synthesis is available only in the installed desktop app.",
  connect_provider: "Secure provider connections require the desktop runtime.",
  test_provider: "Provider tests require the desktop runtime.",
  create_backup: "Backups require the desktop runtime.",
  export_diagnostics: "Diagnostics export requires the desktop runtime.",
  begin_audio_export: "Audio export requires the desktop runtime.",
  resolve_audio_export: "Audio export requires the desktop runtime.",
  stage_restore_backup: "Restore requires the desktop runtime.",
  retry_job: "Job retry requires the desktop runtime.",
  cancel_job: "Job cancellation requires the desktop runtime.",
} as const;

function requestOf(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const request = args?.request;
  return typeof request === "object" && request !== null ? (request as Record<string, unknown>) : {};
}

function newId(): string {
  return crypto.randomUUID();
}

const sampleVoices = [
  {
    id: "browser-preview-en-us",
    displayName: "Avery",
    language: "en-US",
    gender: "female",
    engineId: "browser-preview",
    location: "local",
    quality: null,
    languages: ["en-US"],
    styles: [],
    effects: [],
    supportsEmphasis: false,
    supportsSayAs: false,
    supportsTextEffects: false,
  },
  {
    id: "browser-preview-ms-my",
    displayName: "Aisyah",
    language: "ms-MY",
    gender: "female",
    engineId: "browser-preview",
    location: "local",
    quality: null,
    languages: ["ms-MY"],
    styles: [],
    effects: [],
    supportsEmphasis: false,
    supportsSayAs: false,
    supportsTextEffects: false,
  },
];

const sttModels = [
  { id: "base-en-q5", fileName: "ggml-base.en-q5_1.bin", byteSize: 59721011, multilingual: false },
  { id: "small-multilingual-q5", fileName: "ggml-small-q5_1.bin", byteSize: 190085487, multilingual: true },
  { id: "medium-multilingual-q5", fileName: "ggml-medium-q5_0.bin", byteSize: 539212467, multilingual: true },
];

const retentionCategories = ["history", "logs", "raw_recordings", "recovery", "generated_audio", "cache"];

// Answers the page's commands locally from the built-in sample workspace, for a page opened
// in a plain browser. Commands that only write change nothing; the few that need the native
// side reject with a fixed text. No events are ever delivered.
export function createSampleBackend(now: () => number = Date.now): Backend {
  const state: Snapshot = sampleSnapshot(now());

  const findJob = (args: Record<string, unknown> | undefined) =>
    state.jobs.find((job) => job.id === requestOf(args).id);

  const replaceJob = (updated: JobSummary) => {
    state.jobs = sortJobs(state.jobs.map((job) => (job.id === updated.id ? updated : job)));
    return updated;
  };

  const handlers: Record<string, (args?: Record<string, unknown>) => unknown> = {
    bootstrap_app: () => structuredClone(state),
    create_project: (args) => {
      const request = requestOf(args);
      const project: ProjectSummary = {
        id: newId(),
        title: String(request.title ?? ""),
        projectType: request.projectType as ProjectSummary["projectType"],
        status: "active",
        locale: String(request.locale ?? "en-US"),
        updatedAt: now(),
      };
      return project;
    },
    duplicate_project: (args) => {
      const source = state.projects.find((project) => project.id === requestOf(args).id);
      if (!source) throw new Error("Project not found.");
      const copy: ProjectSummary = { ...source, id: newId(), status: "active", updatedAt: now() };
      return copy;
    },
    save_settings: (args) => requestOf(args),
    add_pronunciation: (args) => ({ ...requestOf(args), id: newId() }),
    update_pronunciation: (args) => requestOf(args),
    retry_job: (args) => {
      const job = findJob(args);
      if (!job || job.status !== "failed" || !job.retryable) throw new Error(desktopOnly.retry_job);
      const last = Math.max(-1, ...state.jobs.map((j) => j.queuePosition));
      return replaceJob({
        ...job,
        status: "queued",
        completedUnits: 0,
        errorCode: null,
        retryable: false,
        retryCount: job.retryCount + 1,
        queuePosition: last + 1,
        updatedAt: now(),
      });
    },
    cancel_job: (args) => {
      const job = findJob(args);
      if (!job || (job.status !== "queued" && job.status !== "running")) {
        throw new Error(desktopOnly.cancel_job);
      }
      return replaceJob({ ...job, status: "cancelled", completedUnits: 0, updatedAt: now() });
    },
    move_job: (args) => {
      const direction = requestOf(args).direction;
      const queued = state.jobs.filter((job) => job.status === "queued");
      const index = queued.findIndex((job) => job.id === requestOf(args).id);
      const neighbour = index < 0 ? undefined : queued[direction === "up" ? index - 1 : index + 1];
      if (index >= 0 && neighbour) {
        const job = queued[index];
        const [a, b] = [job.queuePosition, neighbour.queuePosition];
        state.jobs = sortJobs(
          state.jobs.map((j) =>
            j.id === job.id
              ? { ...j, queuePosition: b }
              : j.id === neighbour.id
                ? { ...j, queuePosition: a }
                : j,
          ),
        );
      }
      return structuredClone(state.jobs);
    },
    clear_completed_jobs: () => {
      state.jobs = state.jobs.filter((job) => job.status !== "completed" && job.status !== "cancelled");
      return structuredClone(state.jobs);
    },
    list_history: () => ({
      items: structuredClone(state.recentHistory),
      nextBefore: null,
      nextBeforeId: null,
    }),
    list_tts_engines: () => [
      {
        id: "browser-preview",
        label: "Browser preview",
        location: "local",
        connected: true,
        provider: null,
        acknowledged: false,
      },
      ...providerLabels.map(([id, label]) => ({
        id,
        label,
        location: "cloud",
        connected: false,
        provider: id,
        acknowledged: false,
      })),
    ],
    list_voices: () => structuredClone(sampleVoices),
    get_tts_capabilities: (args) => ({
      engineId: String(requestOf(args).engineId ?? "browser-preview"),
      location: "local",
      supportsRate: true,
      supportsPitch: true,
      supportsVolume: true,
      supportsSsml: false,
      supportsTiming: false,
      supportsStyles: false,
      supportsEmphasis: false,
      supportsSayAs: false,
      supportsTextEffects: false,
      supportsVoiceEffects: false,
      outputFormats: ["wav"],
      maxInputChars: 1_000_000,
    }),
    get_stt_capability: (args) => ({
      engineId: "whisper.cpp:base-en-q5",
      available: false,
      offlineGuaranteed: false,
      locales: [String(requestOf(args).locale ?? "en-US")],
      reasonCode: "desktop_runtime_required",
      supportsLive: false,
      supportsDesktopAudio: false,
      supportsImport: false,
      supportsInterimResults: false,
      supportsConfidence: false,
      supportsWordTimestamps: false,
    }),
    list_stt_models: () => sttModels.map((model) => ({ ...model, installed: false, active: false, damaged: false })),
    preview_retention: () => sampleRetention(),
    apply_retention: () => sampleRetention(),
    preview_diagnostics: () => ({
      includedFields: ["appVersion", "operatingSystem", "architecture", "schemaVersion", "projectCounts", "jobCounts"],
      excludedCategories: ["documentText", "transcripts", "audio", "credentials", "filePaths"],
    }),
    get_update_status: () => sampleUpdateStatus(now()),
    check_for_updates: () => sampleUpdateStatus(now()),
    inspect_restore_backup: () => null,
    preview_voice: () => null,
  };
  for (const [command, message] of Object.entries(desktopOnly)) {
    if (!(command in handlers)) {
      handlers[command] = () => {
        throw new Error(message);
      };
    }
  }

  return {
    inShell: false,
    invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      const handler = handlers[command];
      try {
        return Promise.resolve((handler ? handler(args) : null) as T);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: () => Promise.resolve(() => {}),
    convertFileSrc: (path) => path,
  };
}

function sampleRetention() {
  const categories = retentionCategories.map((category) => ({
    category,
    itemCount: category === "history" ? 1 : 0,
    byteSize: category === "history" ? 512 : 0,
  }));
  return { categories, totalItems: 1, totalBytes: 512, externalFilesAffected: false };
}
