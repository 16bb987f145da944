import { newProjectLocale } from "../../api/projectLocale";
import type { TtsCapabilities, TtsTextEffect, VoiceSummary } from "../../api/types";

// The view's speech values, volume in percent, style and voice effect empty when none.
export interface SpeechValues {
  engineId: string;
  voiceId: string;
  rate: number;
  pitch: number;
  volume: number;
  wordPauseMs: number;
  style: string;
  styleDegree: number;
  emphasis: string;
  voiceEffect: string;
  textEffects: TtsTextEffect[];
}

const orNull = (value: string) => (value === "" ? null : value);

export function requestSignature(text: string, projectLocale: string | null, values: SpeechValues): string {
  return JSON.stringify({
    text: text.trim(),
    locale: projectLocale ?? newProjectLocale,
    engineId: values.engineId,
    voiceId: values.voiceId,
    rate: values.rate,
    pitch: values.pitch,
    volume: values.volume,
    wordPauseMs: values.wordPauseMs,
    style: orNull(values.style),
    styleDegree: values.styleDegree,
    emphasis: values.emphasis,
    voiceEffect: orNull(values.voiceEffect),
    textEffects: values.textEffects,
  });
}

// A multilingual voice speaks the project's language; other voices their own.
export function requestLocale(voice: VoiceSummary | null, projectLocale: string | null): string {
  if (voice && voice.language !== "multilingual") return voice.language;
  return projectLocale ?? newProjectLocale;
}

function controls(values: SpeechValues, capabilities: TtsCapabilities | null) {
  return {
    rate: capabilities?.supportsRate ? values.rate : 1,
    pitch: capabilities?.supportsPitch ? values.pitch : 0,
    volume: capabilities?.supportsVolume ? values.volume / 100 : 1,
  };
}

export interface RequestContext {
  projectId: string | null;
  projectLocale: string | null;
  voice: VoiceSummary | null;
  capabilities: TtsCapabilities | null;
  cloudAcknowledged: boolean;
}

export function synthesisRequest(text: string, values: SpeechValues, context: RequestContext) {
  const { rate, pitch, volume } = controls(values, context.capabilities);
  return {
    projectId: context.projectId,
    text: text.trim(),
    voiceId: values.voiceId,
    engineId: values.engineId,
    cloudAcknowledged: context.cloudAcknowledged,
    locale: requestLocale(context.voice, context.projectLocale),
    selectionMode: "entire_document",
    rate,
    pitch,
    volume,
    wordPauseMs: values.wordPauseMs,
    outputFormat: "wav",
    style: orNull(values.style),
    styleDegree: values.styleDegree,
    emphasis: values.emphasis,
    voiceEffect: orNull(values.voiceEffect),
    textEffects: values.textEffects,
  };
}

// `text` and `effects` are what the preview speaks (the sample, or a selection with its effects).
export function previewRequest(
  text: string,
  effects: TtsTextEffect[],
  values: SpeechValues,
  context: RequestContext,
) {
  const { rate, pitch, volume } = controls(values, context.capabilities);
  return {
    projectId: context.projectId,
    text,
    voiceId: values.voiceId,
    engineId: values.engineId,
    cloudAcknowledged: context.cloudAcknowledged,
    locale: requestLocale(context.voice, context.projectLocale),
    rate,
    pitch,
    volume,
    wordPauseMs: values.wordPauseMs,
    style: orNull(values.style),
    styleDegree: values.styleDegree,
    emphasis: values.emphasis,
    voiceEffect: orNull(values.voiceEffect),
    textEffects: effects,
  };
}
