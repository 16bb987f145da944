import type { SttCapability, SttSession, SttSessionState } from "../../api/types";

// Recognition can start only with an available capability that stays on this computer.
export function isReady(capability: SttCapability | null): boolean {
  return capability !== null && capability.available && capability.offlineGuaranteed;
}

export function isRecording(session: SttSession | null): boolean {
  return session?.state === "recording";
}

// A recoverable session counts as paused: it resumes the same way.
export function isPaused(session: SttSession | null): boolean {
  return session?.state === "paused" || session?.state === "recoverable";
}

export function isDiarizing(session: SttSession | null): boolean {
  return session?.diarizationState === "running";
}

// The stored elapsed time, plus the time since the last store while recording.
export function elapsedMs(session: SttSession | null, now: number): number {
  if (session === null) return 0;
  const running = isRecording(session) ? Math.max(0, now - session.updatedAt) : 0;
  return Math.max(0, session.elapsedMs + running);
}

// Hours, minutes and seconds of two digits each, from whole seconds.
export function formatClock(ms: number): string {
  const total = Math.floor(Math.max(0, ms) / 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

export type RecordAction = "start" | "pause" | "resume";

export interface RecordButton {
  action: RecordAction;
  label: "stt.record" | "stt.pause" | "stt.resume";
  enabled: boolean;
}

// Without live capture a stored recording session can still be paused, but nothing can
// start or resume capturing.
export function recordButton(options: {
  ready: boolean;
  busy: boolean;
  state: SttSessionState | null;
  desktopMode: boolean;
  supportsDesktopAudio: boolean;
  liveCapture: boolean;
}): RecordButton {
  const enabled = options.ready && !options.busy && (!options.desktopMode || options.supportsDesktopAudio);
  const captures = enabled && options.liveCapture;
  if (options.state === "recording") return { action: "pause", label: "stt.pause", enabled };
  if (options.state === "paused" || options.state === "recoverable") {
    return { action: "resume", label: "stt.resume", enabled: captures };
  }
  return { action: "start", label: "stt.record", enabled: captures };
}

// The capability says this build captures no audio (a page outside the desktop app says
// so by its own warning).
export function lacksLiveCapture(capability: SttCapability | null): boolean {
  return capability !== null && !capability.supportsLive && capability.reasonCode !== "desktop_runtime_required";
}

// Without an installed, active model the native side answers with an engine that is no
// whisper model.
export function needsModel(capability: SttCapability | null): boolean {
  return (
    capability !== null &&
    !isReady(capability) &&
    capability.reasonCode !== "desktop_runtime_required" &&
    !capability.engineId.startsWith("whisper.cpp:")
  );
}

// The readiness warning for a capability that is not ready.
export function readinessWarning(
  capability: SttCapability | null,
): "stt.desktopRequired" | "stt.modelRequired" | "stt.localeUnavailable" | null {
  if (capability === null || isReady(capability)) return null;
  if (capability.reasonCode === "desktop_runtime_required") return "stt.desktopRequired";
  return needsModel(capability) ? "stt.modelRequired" : "stt.localeUnavailable";
}

export function diarizationFailureKey(
  session: SttSession | null,
): "stt.diarizationNoSpeech" | "stt.diarizationModelMissing" | "stt.diarizationFailed" | null {
  if (session?.diarizationState !== "failed") return null;
  if (session.diarizationErrorCode === "diarization_no_speech") return "stt.diarizationNoSpeech";
  if (session.diarizationErrorCode === "diarization_model_missing") return "stt.diarizationModelMissing";
  return "stt.diarizationFailed";
}

// The choices of the speaker count: one speaker, then two to ten.
export function speakerCountOptions(t: (key: string) => string): Array<[number, string]> {
  return Array.from({ length: 10 }, (_, i) => [i + 1, i === 0 ? t("stt.singleSpeaker") : String(i + 1)]);
}
