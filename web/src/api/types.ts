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

// Export answers of the audio and transcript exports.
export interface ExportStatus {
  status: "completed" | "conflict" | "cancelled";
  conflictToken: string | null;
  fileName: string | null;
}

export type ExportConflictChoice = "replace" | "keep_both" | "cancel";

// The recognition capability for one locale (get_stt_capability).
export interface SttCapability {
  engineId: string;
  available: boolean;
  offlineGuaranteed: boolean;
  locales: string[];
  reasonCode: string | null;
  supportsLive: boolean;
  supportsDesktopAudio: boolean;
  supportsImport: boolean;
  supportsInterimResults: boolean;
  supportsConfidence: boolean;
  supportsWordTimestamps: boolean;
}

export interface AudioInputDevice {
  id: string;
  label: string;
  isDefault: boolean;
}

export type SttSessionState =
  | "ready"
  | "recording"
  | "paused"
  | "recoverable"
  | "completed"
  | "failed"
  | "cancelled";
export type DiarizationState = "disabled" | "pending" | "running" | "completed" | "failed";

export interface SttSession {
  id: string;
  projectId: string;
  sourceKind: "live" | "import";
  locale: string;
  state: SttSessionState;
  engineId: string | null;
  inputDeviceId: string | null;
  elapsedMs: number;
  rawRecordingEnabled: boolean;
  lastErrorCode: string | null;
  requestedSpeakerCount: number;
  detectedSpeakerCount: number;
  diarizationState: DiarizationState;
  diarizationErrorCode: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface TranscriptSegment {
  id: string;
  sessionId: string;
  position: number;
  startMs: number;
  endMs: number;
  originalText: string;
  editedText: string;
  confidence: number | null;
  speakerLabel: string | null;
  uncertain: boolean;
  revision: number;
  deleted: boolean;
}

export interface SttBookmark {
  id: string;
  positionMs: number;
  label: string;
}

export interface SttRecovery {
  sessionId: string;
  projectId: string;
  locale: string;
  segmentCount: number;
  updatedAt: number;
}

// The answer of load_stt_workspace.
export interface SttWorkspace {
  session: SttSession | null;
  segments: TranscriptSegment[];
  segmentsNextAfterPosition: number | null;
  notes: string;
  bookmarks: SttBookmark[];
  recoveries: SttRecovery[];
}

export interface TranscriptPage {
  items: TranscriptSegment[];
  nextAfterPosition: number | null;
}

// The payload of stt-interim.
export interface SttInterim {
  sessionId: string;
  startMs: number;
  text: string;
}

// Speech records of the Text to Speech view.

export type EffectKind =
  | "say_as"
  | "mute"
  | "beep"
  | "rate"
  | "pitch"
  | "volume"
  | "emphasis"
  | "style"
  | "voice_effect"
  | "soft"
  | "breath"
  | "whisper"
  | "drc"
  | "timbre"
  | "voice";

// Offsets count Unicode code points.
export interface TtsTextEffect {
  start: number;
  end: number;
  kind: EffectKind;
  value: string | null;
  voiceLocale: string | null;
}

export interface TtsEngine {
  id: string;
  label: string;
  location: "local" | "cloud";
  connected: boolean;
  provider: string | null;
  acknowledged: boolean;
}

export interface VoiceSummary {
  id: string;
  displayName: string;
  language: string;
  gender: string | null;
  engineId: string;
  location: "local" | "cloud";
  quality: string | null;
  languages: string[];
  styles: string[];
  effects: string[];
  supportsEmphasis: boolean;
  supportsSayAs: boolean;
  supportsTextEffects: boolean;
}

export interface TtsCapabilities {
  engineId: string;
  location: "local" | "cloud";
  supportsRate: boolean;
  supportsPitch: boolean;
  supportsVolume: boolean;
  supportsSsml: boolean;
  supportsTiming: boolean;
  supportsStyles: boolean;
  supportsEmphasis: boolean;
  supportsSayAs: boolean;
  supportsTextEffects: boolean;
  supportsVoiceEffects: boolean;
  outputFormats: string[];
  maxInputChars: number;
}

export interface JobAudio {
  id: string;
  jobId: string;
  projectId: string;
  absolutePath: string;
  byteSize: number;
  createdAt: number;
  format: string;
  waveformPeaks: number[];
}

export type ExportFormat = "wav" | "mp4" | "ogg" | "webm";
export const exportFormats: readonly ExportFormat[] = ["wav", "mp4", "ogg", "webm"];
export type Emphasis = "none" | "reduced" | "moderate" | "strong";
export const emphasisValues: readonly Emphasis[] = ["none", "reduced", "moderate", "strong"];
export type SayAs = "digits" | "cardinal" | "ordinal" | "date" | "characters" | "telephone";
export const sayAsValues: readonly SayAs[] = ["digits", "cardinal", "ordinal", "date", "characters", "telephone"];

export interface TtsProjectSettings {
  engineId: string;
  voiceId: string;
  localeFilter: string;
  rate: number;
  pitch: number;
  volume: number;
  wordPauseMs: number;
  exportFormat: string;
  style: string | null;
  styleDegree: number;
  emphasis: string;
  voiceEffect: string | null;
  sayAs: string;
  textEffects: TtsTextEffect[];
}

export interface LoadedProject {
  project: ProjectSummary;
  document: { originalText: string; normalizedText: string; revision: number; updatedAt: number } | null;
  ttsSettings: TtsProjectSettings | null;
}
