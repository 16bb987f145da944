import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { TtsProjectSettings } from "../../api/types";
import { settingsRecord, useVoiceSettings } from "./useVoiceSettings";

const stored: TtsProjectSettings = {
  engineId: "azure",
  voiceId: "v-2",
  localeFilter: "fr-FR",
  rate: 1.25,
  pitch: -0.4,
  volume: 65,
  wordPauseMs: 300,
  exportFormat: "ogg",
  style: "cheerful",
  styleDegree: 1.5,
  emphasis: "strong",
  voiceEffect: null,
  sayAs: "date",
  textEffects: [{ start: 1, end: 4, kind: "mute", value: null, voiceLocale: null }],
};

// An opened project is saved again only when its record changes, so every stored field must
// come back from the loaded settings as it was kept.
describe("voice settings loaded from a project", () => {
  it.each([
    ["a known format", stored, stored],
    ["an unknown format", { ...stored, exportFormat: "aiff" }, { ...stored, exportFormat: "wav" }],
    ["no style or voice effect", { ...stored, style: null, voiceEffect: null }, { ...stored, style: null, voiceEffect: null }],
  ])("%s gives back the record it keeps", (_, from, kept) => {
    const { result } = renderHook(() => useVoiceSettings());
    let answered: TtsProjectSettings | null = null;
    act(() => {
      answered = result.current.load(from);
    });
    expect(answered).toEqual(kept);
    expect(JSON.stringify(settingsRecord(result.current, from.textEffects))).toBe(JSON.stringify(kept));
  });
});
