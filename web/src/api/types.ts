// JSON forms of the records the native side answers with (camelCase, every key present).

export type ProjectType = "tts_document" | "stt_live" | "stt_import";
export type ProjectStatus = "active" | "archived" | "trashed";
export type JobKind = "tts_synthesis" | "stt_transcription" | "export" | "backup";
export type JobStatus = "queued" | "running" | "completed" | "failed" | "cancelled";
export type EngineLocation = "local" | "cloud";
export type ThemeSetting = "system" | "light" | "dark";
export type MoveDirection = "up" | "down";

export interface AppSettings {
  locale: string;
  theme: string;
  rawRecordingEnabled: boolean;
  historyRetentionDays: number;
  logsRetentionDays: number;
  rawRecordingsRetentionDays: number;
  recoveryRetentionDays: number;
  generatedAudioRetentionDays: number;
  cacheRetentionDays: number;
}

export interface ProjectSummary {
  id: string;
  title: string;
  projectType: ProjectType;
  status: ProjectStatus;
  locale: string;
  updatedAt: number;
}

export interface JobSummary {
  id: string;
  projectId: string | null;
  label: string;
  kind: JobKind;
  status: JobStatus;
  engineLocation: EngineLocation;
  completedUnits: number;
  totalUnits: number;
  errorCode: string | null;
  retryable: boolean;
  retryCount: number;
  queuePosition: number;
  updatedAt: number;
}

export interface PronunciationEntry {
  id: string;
  source: string;
  replacement: string;
  scope: string;
  projectId: string | null;
  locale: string | null;
  engineId: string | null;
  caseSensitive: boolean;
}

export interface HistoryEvent {
  id: string;
  eventType: string;
  entityId: string | null;
  safeMetadata: Record<string, string>;
  createdAt: number;
}

export interface HistoryPage {
  items: HistoryEvent[];
  nextBefore: number | null;
  nextBeforeId: string | null;
}

// The start of the next, older history page: events before `before`, or at
// `before` with an id below `beforeId`.
export interface HistoryCursor {
  before: number;
  beforeId: string;
}

export interface EngineProfile {
  id: string;
  provider: string;
  label: string;
  region: string | null;
  connected: boolean;
  lastTestedAt: number | null;
  credentialHint: string | null;
  endpoint: string | null;
  routingProject: string | null;
  routingOrganization: string | null;
  acknowledged: boolean;
}

// The answer of bootstrap_app.
export interface Snapshot {
  dataRoot: string;
  settings: AppSettings;
  projects: ProjectSummary[];
  jobs: JobSummary[];
  providers: EngineProfile[];
  pronunciations: PronunciationEntry[];
  recoveryCount: number;
  recentHistory: HistoryEvent[];
}

export interface UpdateStatus {
  state: string;
  currentVersion: string;
  latestVersion: string | null;
  updateAvailable: boolean;
  // RFC 3339 times, as the update service and the status cache write them.
  publishedAt: string | null;
  lastCheckedAt: string | null;
  notes: string | null;
  downloadPageUrl: string | null;
  errorCode: string | null;
}

// Newly added pronunciation entries carry no id yet.
export type NewPronunciation = Omit<PronunciationEntry, "id">;
