import type {
  AppSettings,
  EngineProfile,
  JobSummary,
  ProjectSummary,
  Snapshot,
  UpdateStatus,
} from "./types";

export const appVersion = "0.1.0";

export function defaultSettings(): AppSettings {
  return {
    locale: "en",
    theme: "system",
    rawRecordingEnabled: false,
    historyRetentionDays: 90,
    logsRetentionDays: 30,
    rawRecordingsRetentionDays: 90,
    recoveryRetentionDays: 14,
    generatedAudioRetentionDays: 90,
    cacheRetentionDays: 30,
  };
}

// What the page shows inside the shell before bootstrap_app has answered.
export function emptySnapshot(): Snapshot {
  return {
    dataRoot: "",
    settings: defaultSettings(),
    projects: [],
    jobs: [],
    providers: [],
    pronunciations: [],
    recoveryCount: 0,
    recentHistory: [],
  };
}

// Inside the shell the status is unknown until get_update_status answers.
export function uncheckedUpdateStatus(): UpdateStatus {
  return {
    state: "not_checked",
    currentVersion: appVersion,
    latestVersion: null,
    updateAvailable: false,
    publishedAt: null,
    lastCheckedAt: null,
    notes: null,
    downloadPageUrl: null,
    errorCode: null,
  };
}

export function sampleUpdateStatus(now: number): UpdateStatus {
  return { ...uncheckedUpdateStatus(), state: "up_to_date", latestVersion: appVersion, lastCheckedAt: new Date(now).toISOString() };
}

export const providerLabels: ReadonlyArray<[string, string]> = [
  ["azure", "Azure AI Speech"],
  ["amazon", "Amazon Polly"],
  ["openai", "OpenAI Text to Speech"],
  ["google", "Google Cloud Text-to-Speech"],
  ["ibm", "IBM Watson Text to Speech"],
];

function disconnectedProvider(id: string, label: string): EngineProfile {
  return {
    id,
    provider: id,
    label,
    region: null,
    connected: false,
    lastTestedAt: null,
    credentialHint: null,
    endpoint: null,
    routingProject: null,
    routingOrganization: null,
    acknowledged: false,
  };
}

const minute = 60_000;

function job(fields: Partial<JobSummary> & Pick<JobSummary, "id" | "label" | "status">): JobSummary {
  return {
    projectId: null,
    kind: "tts_synthesis",
    engineLocation: "local",
    completedUnits: 0,
    totalUnits: 0,
    errorCode: null,
    retryable: false,
    retryCount: 0,
    queuePosition: 0,
    updatedAt: 0,
    ...fields,
  };
}

// The built-in workspace shown when the page runs in a plain browser.
export function sampleSnapshot(now: number): Snapshot {
  const projects: ProjectSummary[] = [
    {
      id: "6f1c2a9e-3b7d-4c1a-9e55-0d2f8b7a1c01",
      title: "Product launch narration",
      projectType: "tts_document",
      status: "active",
      locale: "en-US",
      updatedAt: now - 12 * minute,
    },
    {
      id: "a83d5e10-7c42-4f9b-8d21-5b6e3f9c2d02",
      title: "Weekly team meeting",
      projectType: "stt_live",
      status: "active",
      locale: "en-US",
      updatedAt: now - 3 * 60 * minute,
    },
    {
      id: "c4b7e2f3-1a65-4d8c-b3f0-7e9a2c5d4e03",
      title: "Customer interview",
      projectType: "stt_import",
      status: "active",
      locale: "en-US",
      updatedAt: now - 2 * 24 * 60 * minute,
    },
    {
      id: "e9a1f4d6-5b38-4e2c-a7d9-3c8b1e6f5a04",
      title: "Podcast intro",
      projectType: "tts_document",
      status: "archived",
      locale: "en-US",
      updatedAt: now - 9 * 24 * 60 * minute,
    },
  ];
  const [launch, , , podcast] = projects;
  return {
    dataRoot: "",
    settings: defaultSettings(),
    projects,
    jobs: [
      job({
        id: "1d2e3f40-5a6b-4c7d-8e9f-0a1b2c3d4e01",
        projectId: launch.id,
        label: launch.title,
        status: "running",
        completedUnits: 3,
        totalUnits: 8,
        queuePosition: 0,
        updatedAt: now - minute,
      }),
      job({
        id: "2e3f4051-6b7c-4d8e-9f0a-1b2c3d4e5f02",
        projectId: launch.id,
        label: launch.title,
        status: "queued",
        engineLocation: "cloud",
        totalUnits: 4,
        queuePosition: 1,
        updatedAt: now - 2 * minute,
      }),
      job({
        id: "3f405162-7c8d-4e9f-0a1b-2c3d4e5f6003",
        projectId: podcast.id,
        label: podcast.title,
        status: "completed",
        completedUnits: 2,
        totalUnits: 2,
        updatedAt: now - 30 * minute,
      }),
      job({
        id: "40516273-8d9e-4f0a-1b2c-3d4e5f607104",
        projectId: podcast.id,
        label: podcast.title,
        status: "failed",
        engineLocation: "cloud",
        totalUnits: 5,
        errorCode: "provider_rate_limited",
        retryable: true,
        updatedAt: now - 45 * minute,
      }),
    ],
    providers: providerLabels.map(([id, label]) => disconnectedProvider(id, label)),
    pronunciations: [
      {
        id: "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c05",
        source: "Quorlen",
        replacement: "Kwor-len",
        scope: "global",
        projectId: null,
        locale: null,
        engineId: null,
        caseSensitive: true,
      },
    ],
    recoveryCount: 1,
    recentHistory: [
      {
        id: "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d06",
        eventType: "project_created",
        entityId: launch.id,
        safeMetadata: { projectType: "tts_document" },
        createdAt: now - 12 * minute,
      },
    ],
  };
}
