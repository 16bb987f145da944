import { describe, expect, it } from "vitest";
import type { SttCapability, SttSession, SttSessionState } from "../../api/types";
import {
  appendSegment,
  restorableSegments,
  restorePreview,
  speakerColour,
  splitArguments,
  textRows,
  visibleSegments,
  withLocalEdits,
} from "./segments";
import { sttCapability as capability, sttSession as session, transcriptSegment as segment } from "../../testing/fakeBackend";
import { diarizationFailureKey, elapsedMs, formatClock, readinessWarning, recordButton } from "./session";

describe("record button", () => {
  it.each<[string, boolean, SttSessionState | null, boolean, boolean, string, string, boolean]>([
    // name, ready, state, desktop mode, desktop audio supported, action, label, enabled
    ["no session", true, null, false, false, "start", "stt.record", true],
    ["completed session starts anew", true, "completed", false, false, "start", "stt.record", true],
    ["recording pauses", true, "recording", false, false, "pause", "stt.pause", true],
    ["paused resumes", true, "paused", false, false, "resume", "stt.resume", true],
    ["recoverable resumes", true, "recoverable", false, false, "resume", "stt.resume", true],
    ["not ready", false, null, false, false, "start", "stt.record", false],
    ["not ready while recording", false, "recording", false, false, "pause", "stt.pause", false],
    ["desktop mode without desktop audio", true, null, true, false, "start", "stt.record", false],
    ["desktop mode with desktop audio", true, null, true, true, "start", "stt.record", true],
  ])("%s", (_name, ready, state, desktopMode, supportsDesktopAudio, action, label, enabled) => {
    expect(recordButton({ ready, busy: false, state, desktopMode, supportsDesktopAudio, liveCapture: true })).toEqual({
      action,
      label,
      enabled,
    });
  });

  it("is disabled while an action runs", () => {
    expect(
      recordButton({ ready: true, busy: true, state: "recording", desktopMode: false, supportsDesktopAudio: true, liveCapture: true })
        .enabled,
    ).toBe(false);
  });

  it.each<[SttSessionState | null, string, boolean]>([
    [null, "start", false],
    ["completed", "start", false],
    ["paused", "resume", false],
    ["recoverable", "resume", false],
    ["recording", "pause", true],
  ])("without live capture, a %s session can only be paused", (state, action, enabled) => {
    const button = recordButton({ ready: true, busy: false, state, desktopMode: false, supportsDesktopAudio: false, liveCapture: false });
    expect([button.action, button.enabled]).toEqual([action, enabled]);
  });
});

describe("readiness", () => {
  it.each<[string, SttCapability | null, string | null]>([
    ["ready", capability(), null],
    ["not yet answered", null, null],
    ["no model", capability({ engineId: "macos-native-stt", available: false, offlineGuaranteed: false, reasonCode: "on_device_capability_check_required:en-US" }), "stt.modelRequired"],
    ["locale the model lacks", capability({ available: false, reasonCode: "whisper_locale_not_supported" }), "stt.localeUnavailable"],
    ["available but not offline", capability({ offlineGuaranteed: false }), "stt.localeUnavailable"],
    ["outside the shell", capability({ available: false, offlineGuaranteed: false, reasonCode: "desktop_runtime_required" }), "stt.desktopRequired"],
  ])("%s", (_name, value, warning) => {
    expect(readinessWarning(value)).toBe(warning);
  });
});

describe("elapsed time", () => {
  it.each<[string, SttSession | null, number, number]>([
    ["no session", null, 5000, 0],
    ["stopped session keeps its stored time", session({ elapsedMs: 4000, updatedAt: 1000 }), 9000, 4000],
    ["recording adds the time since the last store", session({ state: "recording", elapsedMs: 4000, updatedAt: 1000 }), 3500, 6500],
    ["a clock behind the store adds nothing", session({ state: "recording", elapsedMs: 4000, updatedAt: 9000 }), 1000, 4000],
    ["paused adds nothing", session({ state: "paused", elapsedMs: 4000, updatedAt: 1000 }), 9000, 4000],
  ])("%s", (_name, value, now, expected) => {
    expect(elapsedMs(value, now)).toBe(expected);
  });

  it.each([
    [0, "00:00:00"],
    [999, "00:00:00"],
    [61_500, "00:01:01"],
    [3_725_000, "01:02:05"],
    [36_000_000 * 3, "30:00:00"],
  ])("%i ms reads %s", (ms, text) => {
    expect(formatClock(ms)).toBe(text);
  });
});

describe("speaker colour", () => {
  it.each<[string | null, string | null]>([
    ["Speaker 1", "var(--accent)"],
    ["Speaker 2", "var(--success)"],
    ["Speaker 3", "var(--warning)"],
    ["Speaker 4", "var(--violet)"],
    ["Speaker 5", "var(--cyan)"],
    ["Speaker 6", "var(--accent)"],
    ["Speaker 10", "var(--cyan)"],
    ["Speaker 11", null],
    ["Speaker 0", null],
    ["Speaker 01", null],
    ["Speaker 2 (Ana)", null],
    ["speaker 2", null],
    ["Ana", null],
    [null, null],
  ])("%s", (label, colour) => {
    expect(speakerColour(label)).toBe(colour);
  });
});

describe("split arguments", () => {
  it.each<[string, string, number, number, { splitMs: number; splitIndex: number } | null]>([
    ["five characters", "Hello", 1000, 2001, { splitMs: 1500, splitIndex: 2 }],
    ["two characters", "Hi", 0, 10, { splitMs: 5, splitIndex: 1 }],
    ["emoji count as one character", "😀😀😀a", 0, 3, { splitMs: 1, splitIndex: 2 }],
    ["one emoji is one character", "😀", 0, 1000, null],
    ["one character", "a", 0, 1000, null],
    ["empty", "", 0, 1000, null],
  ])("%s", (_name, editedText, startMs, endMs, expected) => {
    expect(splitArguments({ editedText, startMs, endMs })).toEqual(expected);
  });
});

describe("visible segments", () => {
  const list = [
    segment("a", { editedText: "Hello World", speakerLabel: "Speaker 1" }),
    segment("b", { editedText: "second line", speakerLabel: "Ana" }),
    segment("c", { editedText: "hello again", deleted: true }),
  ];
  it.each<[string, string, string[]]>([
    ["blank search keeps every segment not deleted", "  ", ["a", "b"]],
    ["text, in lower case", "WORLD", ["a"]],
    ["speaker label", "ana", ["b"]],
    ["deleted segments never match", "again", []],
    ["both", "l", ["a", "b"]],
  ])("%s", (_name, search, ids) => {
    expect(visibleSegments(list, search).map((s) => s.id)).toEqual(ids);
  });

  it("searches the local edit, not the stored text", () => {
    const edited = withLocalEdits(list, new Map([["b", { editedText: "changed", speakerLabel: null, uncertain: false }]]));
    expect(visibleSegments(edited, "second").map((s) => s.id)).toEqual([]);
    expect(visibleSegments(edited, "changed").map((s) => s.id)).toEqual(["b"]);
    expect(edited[1].revision).toBe(1);
  });
});

describe("live segments", () => {
  it("appends a new id and keeps the list as it was for a known one", () => {
    const list = [segment("a", { editedText: "one" })];
    const appended = appendSegment(list, segment("b"));
    expect(appended.map((s) => s.id)).toEqual(["a", "b"]);
    const repeated = appendSegment(appended, segment("a", { editedText: "other" }));
    expect(repeated).toBe(appended);
    expect(repeated[0].editedText).toBe("one");
  });
});

describe("segment display", () => {
  it.each([
    ["", 2],
    ["a".repeat(92 * 2), 2],
    ["a".repeat(92 * 2 + 1), 3],
    ["😀".repeat(92 * 3), 3],
  ])("text of %# takes %i rows", (text, rows) => {
    expect(textRows(text)).toBe(rows);
  });

  it("shows the first 45 characters of a deleted segment", () => {
    expect(restorePreview("😀".repeat(50))).toBe("😀".repeat(45));
    expect(restorePreview("short")).toBe("short");
  });

  it.each<[string | null, string, string | null]>([
    ["failed", "diarization_no_speech", "stt.diarizationNoSpeech"],
    ["failed", "diarization_model_missing", "stt.diarizationModelMissing"],
    ["failed", "diarization_audio_too_long", "stt.diarizationFailed"],
    ["completed", "diarization_no_speech", null],
  ])("diarization %s with %s", (state, code, key) => {
    expect(diarizationFailureKey(session({ diarizationState: state as SttSession["diarizationState"], diarizationErrorCode: code }))).toBe(key);
  });
});

describe("restorable segments", () => {
  const at = (id: string, startMs: number, endMs: number, deleted = false) => segment(id, { startMs, endMs, deleted });
  it.each<[string, ReturnType<typeof at>[], string[]]>([
    ["absorbed by a merge: under the merged one", [at("s", 0, 4000), at("n", 2000, 4000, true)], []],
    ["deleted beside a live one", [at("s", 0, 2000), at("n", 2000, 4000, true)], ["n"]],
    ["its merged segment deleted too: either may come back", [at("s", 0, 4000, true), at("n", 2000, 4000, true)], ["s", "n"]],
    ["zero length at the end of a merged one", [at("s", 0, 900), at("n", 900, 900, true)], []],
    ["zero length after the live ones", [at("s", 0, 900), at("n", 1000, 1000, true)], ["n"]],
  ])("%s", (_name, segments, ids) => {
    expect(restorableSegments(segments).map((s) => s.id)).toEqual(ids);
  });
});
