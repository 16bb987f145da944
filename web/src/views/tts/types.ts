// Records of the speech commands the Text to Speech view reads and sends.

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
  project: { id: string; title: string; locale: string; projectType: string };
  document: { originalText: string; normalizedText: string; revision: number; updatedAt: number } | null;
  ttsSettings: TtsProjectSettings | null;
}

export type { ExportStatus } from "../../api/types";
