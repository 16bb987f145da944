import { useCallback, useState } from "react";
import { exportFormats, type TtsProjectSettings, type TtsTextEffect } from "../../api/types";
import type { SpeechValues } from "./requests";

// The engine, voice and controls a document is spoken with, and the export format.
export function useVoiceSettings() {
  const [engineId, setEngineId] = useState("");
  const [voiceId, setVoiceId] = useState("");
  const [localeFilter, setLocaleFilter] = useState("all");
  const [rate, setRate] = useState(1);
  const [pitch, setPitch] = useState(0);
  const [volume, setVolume] = useState(100);
  const [wordPauseMs, setWordPauseMs] = useState(0);
  const [exportFormat, setExportFormat] = useState("wav");
  const [style, setStyle] = useState("");
  const [styleDegree, setStyleDegree] = useState(1);
  const [emphasis, setEmphasis] = useState("none");
  const [voiceEffect, setVoiceEffect] = useState("");
  const [sayAs, setSayAs] = useState("digits");

  // Takes a project's stored settings; answers them as they are kept, with a known format.
  const load = useCallback((stored: TtsProjectSettings): TtsProjectSettings => {
    const format = (exportFormats as readonly string[]).includes(stored.exportFormat) ? stored.exportFormat : "wav";
    setEngineId(stored.engineId);
    setVoiceId(stored.voiceId);
    setLocaleFilter(stored.localeFilter);
    setRate(stored.rate);
    setPitch(stored.pitch);
    setVolume(stored.volume);
    setWordPauseMs(stored.wordPauseMs);
    setExportFormat(format);
    setStyle(stored.style ?? "");
    setStyleDegree(stored.styleDegree);
    setEmphasis(stored.emphasis);
    setVoiceEffect(stored.voiceEffect ?? "");
    setSayAs(stored.sayAs);
    return { ...stored, exportFormat: format };
  }, []);

  return {
    engineId,
    setEngineId,
    voiceId,
    setVoiceId,
    localeFilter,
    setLocaleFilter,
    rate,
    setRate,
    pitch,
    setPitch,
    volume,
    setVolume,
    wordPauseMs,
    setWordPauseMs,
    exportFormat,
    setExportFormat,
    style,
    setStyle,
    styleDegree,
    setStyleDegree,
    emphasis,
    setEmphasis,
    voiceEffect,
    setVoiceEffect,
    sayAs,
    setSayAs,
    load,
  };
}

export type VoiceSettings = ReturnType<typeof useVoiceSettings>;

export function speechValues(settings: VoiceSettings, effects: TtsTextEffect[]): SpeechValues {
  const { engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect } = settings;
  return { engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect, textEffects: effects };
}

// The settings as the store keeps them for a project.
export function settingsRecord(settings: VoiceSettings, effects: TtsTextEffect[]): TtsProjectSettings {
  return {
    engineId: settings.engineId,
    voiceId: settings.voiceId,
    localeFilter: settings.localeFilter,
    rate: settings.rate,
    pitch: settings.pitch,
    volume: settings.volume,
    wordPauseMs: settings.wordPauseMs,
    exportFormat: settings.exportFormat,
    style: settings.style === "" ? null : settings.style,
    styleDegree: settings.styleDegree,
    emphasis: settings.emphasis,
    voiceEffect: settings.voiceEffect === "" ? null : settings.voiceEffect,
    sayAs: settings.sayAs,
    textEffects: effects,
  };
}
