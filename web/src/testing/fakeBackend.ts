import type { Backend } from "../api/backend";
import type { InvokeOptions } from "../bridge";
import { emptySnapshot } from "../api/sampleData";
import type {
  JobSummary,
  ProjectSummary,
  Snapshot,
  SttCapability,
  SttSession,
  TranscriptSegment,
} from "../api/types";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
  options?: InvokeOptions;
}

// A scripted shell for tests: each command answers from its handler (a value, or a function
// that returns one or throws to reject); commands without a handler reject with the
// error object of an unknown command. Events are delivered with emit().
export class FakeBackend implements Backend {
  readonly inShell: boolean;
  readonly os?: string;
  readonly hasAccess: boolean;
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(options: { inShell?: boolean; snapshot?: Snapshot; os?: string; hasAccess?: boolean } = {}) {
    this.inShell = options.inShell ?? true;
    this.os = options.os;
    this.hasAccess = options.hasAccess ?? true;
    this.answer("bootstrap_app", options.snapshot ?? emptySnapshot());
    this.answer("get_update_status", () => Promise.reject(notAvailable()));
    this.answer("check_for_updates", () => Promise.reject(notAvailable()));
  }

  // Sets the answer of a command: a function is called with the arguments.
  answer(command: string, value: unknown): this {
    this.handlers.set(command, typeof value === "function" ? (value as Handler) : () => value);
    return this;
  }

  reject(command: string, reason: unknown): this {
    this.handlers.set(command, () => Promise.reject(reason));
    return this;
  }

  invoke<T>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
    this.calls.push(options === undefined ? { command, args } : { command, args, options });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.reject(notAvailable());
    try {
      return Promise.resolve(handler(args) as T);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    const wrapped = handler as (payload: unknown) => void;
    set.add(wrapped);
    this.listeners.set(event, set);
    return Promise.resolve(() => set.delete(wrapped));
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const listener of this.listeners.get(event) ?? []) listener(payload);
  }

  private onStopped: Array<() => void> = [];

  watchConnection(onStopped: () => void): Promise<() => void> {
    this.onStopped.push(onStopped);
    return Promise.resolve(() => {
      this.onStopped = this.onStopped.filter((f) => f !== onStopped);
    });
  }

  // Reports the program as gone to every watcher.
  stopProgram(): void {
    for (const onStopped of this.onStopped) onStopped();
  }

  convertFileSrc(path: string): string {
    return `asset:${path}`;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }
}

export function errorObject(messageKey: string, code = "validation_failed") {
  return { code, messageKey, remediation: null, retryable: false, safeDetails: null };
}

export function notAvailable() {
  return errorObject("error.generic", "command_not_available");
}

export function project(fields: Partial<ProjectSummary> & Pick<ProjectSummary, "id" | "title">): ProjectSummary {
  return {
    projectType: "tts_document",
    status: "active",
    locale: "en-US",
    updatedAt: Date.UTC(2026, 0, 15),
    ...fields,
  };
}

export function job(fields: Partial<JobSummary> & Pick<JobSummary, "id" | "status">): JobSummary {
  return {
    projectId: null,
    label: `Job ${fields.id}`,
    kind: "tts_synthesis",
    engineLocation: "local",
    completedUnits: 0,
    totalUnits: 4,
    errorCode: null,
    retryable: false,
    retryCount: 0,
    queuePosition: 0,
    updatedAt: 1,
    ...fields,
  };
}

export function transcriptSegment(id: string, fields: Partial<TranscriptSegment> = {}): TranscriptSegment {
  return {
    id,
    sessionId: "s1",
    position: 0,
    startMs: 0,
    endMs: 1000,
    originalText: "",
    editedText: "",
    confidence: null,
    speakerLabel: null,
    uncertain: false,
    revision: 1,
    deleted: false,
    ...fields,
  };
}

export function sttSession(fields: Partial<SttSession> = {}): SttSession {
  return {
    id: "s1",
    projectId: "p1",
    sourceKind: "live",
    locale: "en-US",
    state: "completed",
    engineId: null,
    inputDeviceId: null,
    elapsedMs: 0,
    rawRecordingEnabled: false,
    lastErrorCode: null,
    requestedSpeakerCount: 1,
    detectedSpeakerCount: 0,
    diarizationState: "disabled",
    diarizationErrorCode: null,
    createdAt: 0,
    updatedAt: 0,
    ...fields,
  };
}

export function sttCapability(fields: Partial<SttCapability> = {}): SttCapability {
  return {
    engineId: "whisper.cpp:base-en-q5",
    available: true,
    offlineGuaranteed: true,
    locales: ["en-US"],
    reasonCode: null,
    supportsLive: false,
    supportsDesktopAudio: false,
    supportsImport: true,
    supportsInterimResults: false,
    supportsConfidence: true,
    supportsWordTimestamps: false,
    ...fields,
  };
}

export function snapshotWith(fields: Partial<Snapshot>): Snapshot {
  return { ...emptySnapshot(), dataRoot: "/data/QuorlenData", ...fields };
}
