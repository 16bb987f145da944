import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SttCapability, SttSession, SttWorkspace, TranscriptSegment } from "../../api/types";
import { en } from "../../i18n/messages/en";
import {
  FakeBackend,
  errorObject,
  project,
  snapshotWith,
  sttCapability,
  sttSession,
  transcriptSegment,
} from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import { pollIntervalMs } from "./SttView";

// The view's tests start from an imported, completed session.
function session(fields: Partial<SttSession> = {}): SttSession {
  return sttSession({ sourceKind: "import", createdAt: 1, updatedAt: 1, ...fields });
}

function segment(id: string, fields: Partial<TranscriptSegment> = {}): TranscriptSegment {
  return transcriptSegment(id, { originalText: "text", editedText: "text", confidence: 0.875, revision: 3, ...fields });
}

function workspace(fields: Partial<SttWorkspace> = {}): SttWorkspace {
  return {
    session: session(),
    segments: [],
    segmentsNextAfterPosition: null,
    notes: "",
    bookmarks: [],
    recoveries: [],
    ...fields,
  };
}

function capability(fields: Partial<SttCapability> = {}): SttCapability {
  return sttCapability({ locales: ["en-US", "en"], ...fields });
}

const noModel = capability({
  engineId: "macos-native-stt",
  available: false,
  offlineGuaranteed: false,
  locales: [],
  reasonCode: "on_device_capability_check_required:en-US",
  supportsImport: false,
  supportsConfidence: false,
});

// A shell whose workspace answer is `state.workspace` at the time of each load.
function sttBackend(options: { workspace?: SttWorkspace; capability?: SttCapability; inShell?: boolean } = {}) {
  const projects = [project({ id: "p1", title: "Interview", projectType: "stt_import" })];
  const backend = new FakeBackend({ snapshot: snapshotWith({ projects }), inShell: options.inShell });
  const state = { workspace: options.workspace ?? workspace() };
  backend.answer("load_stt_workspace", () => state.workspace);
  backend.answer("get_stt_capability", options.capability ?? noModel);
  backend.reject("list_audio_input_devices", errorObject("error.nativeUnavailable", "microphone_adapter_not_available"));
  backend.reject("test_audio_input", errorObject("error.nativeUnavailable", "microphone_adapter_not_available"));
  return { backend, state };
}

async function openInterview(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.user.click(screen.getByRole("button", { name: /Interview/ }));
  await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBeGreaterThan(0));
  await waitFor(() => expect(backend.callsOf("get_stt_capability").length).toBeGreaterThan(0));
  return app;
}

function button(name: string) {
  return screen.getByRole("button", { name }) as HTMLButtonElement;
}

function segmentItem(number: number) {
  return screen.getByRole("listitem", { name: `Segment ${number}` });
}

function segmentText(number: number) {
  return screen.getByRole("textbox", { name: `Segment ${number}` }) as HTMLTextAreaElement;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("speech to text without a project", () => {
  it("creates an import project and imports into it with the chosen speaker count", async () => {
    const { backend } = sttBackend({ workspace: workspace({ session: null }) });
    backend.answer("create_project", project({ id: "p2", title: "Imported recording", projectType: "stt_import", locale: "en-GB" }));
    backend.reject("import_media_for_transcription", errorObject("error.generic", "stt_model_verification_failed"));
    const app = await renderApp(backend);
    await app.open("Speech to Text");
    expect(screen.getByText(en["stt.noProject"])).toBeTruthy();
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Number of speakers" }), "3");
    await app.user.click(screen.getByRole("button", { name: /Import a recording/ }));
    await waitFor(() => expect(backend.callsOf("import_media_for_transcription")).toHaveLength(1));
    expect(backend.callsOf("create_project")[0].args).toEqual({
      request: { projectType: "stt_import", title: "Imported recording", locale: "en-US" },
    });
    expect(backend.callsOf("import_media_for_transcription")[0].args).toEqual({
      request: { projectId: "p2" },
      locale: "en-GB",
      speakerCount: 3,
    });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(en["stt.actionFailed"]);
    expect(alert.getAttribute("title")).toBe(en["error.generic"]);
    expect((screen.getByRole("combobox", { name: "Number of speakers" }) as HTMLSelectElement).value).toBe("3");
  });

  it("shows why a project could not be created under the buttons", async () => {
    const { backend } = sttBackend();
    backend.reject("create_project", errorObject("error.validation"));
    const app = await renderApp(backend);
    await app.open("Speech to Text");
    await app.user.click(screen.getByRole("button", { name: /Start a live session/ }));
    expect((await screen.findByRole("alert")).textContent).toBe(en["error.validation"]);
    expect(backend.callsOf("create_project")[0].args).toMatchObject({
      request: { projectType: "stt_live", title: "Live transcription" },
    });
  });
});

describe("speech to text readiness", () => {
  it("without a model disables record, upload and test and names the reason", async () => {
    const { backend } = sttBackend();
    await openInterview(backend);
    expect(await screen.findByText(en["stt.localeUnavailable"])).toBeTruthy();
    for (const name of ["Record", "Import recording", "Test microphone"]) expect(button(name).disabled).toBe(true);
    expect(backend.callsOf("get_stt_capability")[0].args).toEqual({ request: { locale: "en-US" } });
    expect(backend.callsOf("list_audio_input_devices")).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a failed device list shows no microphone without a banner; a failed test shows the banner", async () => {
    const { backend } = sttBackend({ capability: capability() });
    const app = await openInterview(backend);
    await waitFor(() => expect(backend.callsOf("list_audio_input_devices")).toHaveLength(1));
    expect(backend.callsOf("list_audio_input_devices")[0].args).toEqual({ locale: "en-US" });
    expect(await screen.findByRole("option", { name: en["stt.noMicrophone"] })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(en["stt.localeUnavailable"])).toBeNull();
    expect(button("Import recording").disabled).toBe(false);
    await app.user.click(button("Test microphone"));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(en["stt.actionFailed"]);
    expect(alert.getAttribute("title")).toBe(en["error.nativeUnavailable"]);
    expect(button("Test microphone")).toBeTruthy();
  });

  it("picks the default device and reads ready after a test", async () => {
    const { backend } = sttBackend({ capability: capability() });
    backend.answer("list_audio_input_devices", [
      { id: "system-default", label: "ignored", isDefault: false },
      { id: "usb-1", label: "USB microphone", isDefault: true },
    ]);
    backend.answer("test_audio_input", null);
    const app = await openInterview(backend);
    const select = (await screen.findByRole("combobox", { name: "Microphone" })) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe("usb-1"));
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["Default microphone", "USB microphone"]);
    await app.user.click(button("Test microphone"));
    expect(await screen.findByRole("button", { name: "Microphone ready" })).toBeTruthy();
    // An upload recognises in the locale chosen here.
    backend.answer("import_media_for_transcription", null);
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Recognition language" }), "en");
    await waitFor(() => expect(backend.callsOf("get_stt_capability").at(-1)?.args).toEqual({ request: { locale: "en" } }));
    await waitFor(() => expect(button("Import recording").disabled).toBe(false));
    await app.user.click(button("Import recording"));
    await waitFor(() => expect(backend.callsOf("import_media_for_transcription")).toHaveLength(1));
    expect(backend.callsOf("import_media_for_transcription")[0].args).toEqual({
      request: { projectId: "p1" },
      locale: "en",
      speakerCount: 1,
    });
  });

  it("outside the shell a null workspace is the empty one and the desktop app is named", async () => {
    const { backend } = sttBackend({
      inShell: false,
      capability: capability({ available: false, offlineGuaranteed: false, reasonCode: "desktop_runtime_required" }),
    });
    backend.answer("load_stt_workspace", null);
    await openInterview(backend);
    expect(await screen.findByText(en["stt.desktopRequired"])).toBeTruthy();
    expect(screen.getByText(en["stt.emptyTranscript"])).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(backend.listenerCount("stt-session")).toBe(0);
  });
});

describe("live sessions", () => {
  it("record pauses a recording session, polls every second while recording and stops when the view closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { backend, state } = sttBackend({
      capability: capability(),
      workspace: workspace({ session: session({ state: "recording", sourceKind: "live", inputDeviceId: "system-default" }) }),
    });
    backend.answer("pause_live_stt", null);
    const app = await openInterview(backend);
    const pause = await screen.findByRole("button", { name: "Pause" });
    await waitFor(() => expect((pause as HTMLButtonElement).disabled).toBe(false));
    const before = backend.callsOf("load_stt_workspace").length;
    await act(async () => vi.advanceTimersByTime(pollIntervalMs * 3));
    expect(backend.callsOf("load_stt_workspace").length).toBeGreaterThanOrEqual(before + 3);
    state.workspace = workspace({ session: session({ state: "paused", sourceKind: "live" }) });
    await app.user.click(pause);
    await waitFor(() => expect(backend.callsOf("pause_live_stt")).toHaveLength(1));
    expect(backend.callsOf("pause_live_stt")[0].args).toEqual({ request: { sessionId: "s1" } });
    expect(await screen.findByRole("button", { name: "Resume" })).toBeTruthy();
    // Paused: no more polling.
    const paused = backend.callsOf("load_stt_workspace").length;
    await act(async () => vi.advanceTimersByTime(pollIntervalMs * 3));
    expect(backend.callsOf("load_stt_workspace").length).toBe(paused);

    state.workspace = workspace({ session: session({ state: "recording", sourceKind: "live" }) });
    backend.answer("resume_live_stt", null);
    await app.user.click(button("Resume"));
    expect(await screen.findByRole("button", { name: "Pause" })).toBeTruthy();
    await app.open("Queue");
    const closed = backend.callsOf("load_stt_workspace").length;
    await act(async () => vi.advanceTimersByTime(pollIntervalMs * 3));
    expect(backend.callsOf("load_stt_workspace").length).toBe(closed);
    for (const event of ["stt-segment", "stt-interim", "stt-session"]) expect(backend.listenerCount(event)).toBe(0);
  });

  it("starts a session with the chosen source, device, raw-recording setting and speaker count", async () => {
    const { backend } = sttBackend({ capability: capability({ supportsDesktopAudio: true }), workspace: workspace({ session: null }) });
    backend.answer("start_live_stt", null);
    const app = await openInterview(backend);
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Number of speakers" }), "2");
    await app.user.click(button("Desktop audio"));
    expect(screen.getByText(en["stt.systemOutput"])).toBeTruthy();
    await waitFor(() => expect(button("Record").disabled).toBe(false));
    await app.user.click(button("Record"));
    await waitFor(() => expect(backend.callsOf("start_live_stt")).toHaveLength(1));
    expect(backend.callsOf("start_live_stt")[0].args).toEqual({
      request: { projectId: "p1", locale: "en-US", inputDeviceId: "desktop-default", rawRecordingEnabled: false, speakerCount: 2 },
    });
    expect(backend.callsOf("switch_live_stt_source")).toEqual([]);
  });

  it("live segments join once, the interim line shows, and subscriptions follow the session", async () => {
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a", { editedText: "first" })] }) });
    await openInterview(backend);
    await waitFor(() => expect(backend.listenerCount("stt-segment")).toBe(1));
    act(() => backend.emit("stt-interim", { sessionId: "s1", startMs: 61_000, text: "still talking" }));
    expect(screen.getByText("still talking")).toBeTruthy();
    act(() => backend.emit("stt-segment", segment("a", { editedText: "changed" })));
    expect(segmentText(1).value).toBe("first");
    expect(screen.getByText("still talking")).toBeTruthy();
    act(() => backend.emit("stt-segment", segment("other", { sessionId: "s9", editedText: "elsewhere" })));
    act(() => backend.emit("stt-segment", segment("b", { editedText: "second" })));
    expect(segmentText(2).value).toBe("second");
    expect(screen.queryByText("still talking")).toBeNull();
    expect(screen.queryByText("elsewhere")).toBeNull();
    expect(screen.getAllByText(/^2 segments/).length).toBeGreaterThan(0);

    // A session event reloads; a new session renews the subscriptions.
    state.workspace = workspace({ session: session({ id: "s2" }), segments: [segment("c", { sessionId: "s2", editedText: "new" })] });
    const loads = backend.callsOf("load_stt_workspace").length;
    act(() => backend.emit("stt-session", state.workspace.session));
    await waitFor(() => expect(segmentText(1).value).toBe("new"));
    expect(backend.callsOf("load_stt_workspace").length).toBe(loads + 1);
    expect(backend.listenerCount("stt-segment")).toBe(1);
    act(() => backend.emit("stt-segment", segment("d", { sessionId: "s1", editedText: "old session" })));
    expect(screen.queryByText("old session")).toBeNull();
  });
});

describe("transcript editing", () => {
  it("saves an edit on leaving the field with the loaded revision; a failed save keeps the edit through reloads", async () => {
    const { backend, state } = sttBackend({
      workspace: workspace({ segments: [segment("a", { editedText: "Helo", speakerLabel: "Speaker 1" })] }),
    });
    backend.reject("update_transcript_segment", errorObject("error.validation"));
    const app = await openInterview(backend);
    fireEvent.change(segmentText(1), { target: { value: "Hello" } });
    expect(screen.getAllByText(en["stt.unsaved"]).length).toBeGreaterThan(0);
    const loadsBefore = backend.callsOf("load_stt_workspace").length;
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
    expect(backend.callsOf("update_transcript_segment")[0].args).toEqual({
      request: { id: "a", editedText: "Hello", speakerLabel: "Speaker 1", uncertain: false, expectedRevision: 3 },
    });
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("title")).toBe(en["error.validation"]);
    // A failed action reloads nothing.
    expect(backend.callsOf("load_stt_workspace").length).toBe(loadsBefore);
    expect(segmentText(1).value).toBe("Hello");
    expect(screen.getAllByText(en["stt.unsaved"]).length).toBeGreaterThan(0);
    // A reload keeps the local edit over its segment.
    const loads = backend.callsOf("load_stt_workspace").length;
    act(() => backend.emit("stt-session", state.workspace.session));
    await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBe(loads + 1));
    expect(segmentText(1).value).toBe("Hello");

    // The next save carries the reloaded revision; an empty speaker field stores null.
    state.workspace = workspace({ segments: [segment("a", { editedText: "Helo", speakerLabel: "Speaker 1", revision: 4 })] });
    act(() => backend.emit("stt-session", state.workspace.session));
    await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBe(loads + 2));
    backend.answer("update_transcript_segment", () => {
      state.workspace = workspace({ segments: [segment("a", { editedText: "Hello", speakerLabel: null, revision: 5 })] });
      return state.workspace.segments[0];
    });
    const speaker = within(segmentItem(1)).getByRole("textbox", { name: "Speaker" });
    await app.user.clear(speaker);
    fireEvent.blur(speaker);
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(2));
    expect(backend.callsOf("update_transcript_segment")[1].args).toEqual({
      request: { id: "a", editedText: "Hello", speakerLabel: null, uncertain: false, expectedRevision: 4 },
    });
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getAllByText(en["stt.saved"]).length).toBeGreaterThan(0);
  });

  it("stores an unsaved segment and notes when the view closes, once each", async () => {
    const { backend } = sttBackend({ workspace: workspace({ segments: [segment("a"), segment("b", { position: 1 })] }) });
    backend.answer("update_transcript_segment", null);
    backend.answer("save_stt_notes", null);
    const app = await openInterview(backend);
    // Left through the field: saved then, not again on closing.
    fireEvent.change(segmentText(1), { target: { value: "left" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
    // Still in the field when the view closes.
    fireEvent.change(segmentText(2), { target: { value: "typed last" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Notes" }), { target: { value: "call back" } });
    await app.open("Queue");
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(1));
    expect(backend.callsOf("save_stt_notes")[0].args).toEqual({ request: { sessionId: "s1", notes: "call back" } });
    const updates = backend.callsOf("update_transcript_segment").map((c) => (c.args as { request: { id: string; editedText: string } }).request);
    expect(updates.map((r) => [r.id, r.editedText])).toEqual([
      ["a", "left"],
      ["b", "typed last"],
    ]);
    expect(backend.callsOf("rename_project")).toEqual([]);
  });

  it("toggles uncertain at once and splits and merges the selected segment", async () => {
    const { backend } = sttBackend({
      workspace: workspace({ segments: [segment("a", { editedText: "Hello", startMs: 1000, endMs: 2001 }), segment("b", { position: 1, confidence: null })] }),
    });
    backend.answer("update_transcript_segment", null);
    backend.answer("split_transcript_segment", []);
    backend.answer("merge_transcript_segment", null);
    const app = await openInterview(backend);
    expect(button("Split segment").disabled).toBe(true);
    expect(within(segmentItem(2)).getByRole("button", { name: "—" })).toBeTruthy();
    await app.user.click(within(segmentItem(1)).getByRole("button", { name: "0.88" }));
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
    expect(backend.callsOf("update_transcript_segment")[0].args).toMatchObject({ request: { id: "a", uncertain: true, expectedRevision: 3 } });
    segmentItem(1).focus();
    fireEvent.keyDown(segmentItem(1), { key: "Enter" });
    await waitFor(() => expect(button("Split segment").disabled).toBe(false));
    await app.user.click(button("Split segment"));
    await waitFor(() => expect(backend.callsOf("split_transcript_segment")).toHaveLength(1));
    expect(backend.callsOf("split_transcript_segment")[0].args).toEqual({
      request: { id: "a", splitMs: 1500, splitIndex: 2, expectedRevision: 3 },
    });
    await waitFor(() => expect(button("Merge with next").disabled).toBe(false));
    await app.user.click(button("Merge with next"));
    await waitFor(() => expect(backend.callsOf("merge_transcript_segment")).toHaveLength(1));
    expect(backend.callsOf("merge_transcript_segment")[0].args).toEqual({ request: { id: "a" }, expectedRevision: 3 });
  });

  it("a search hides load more and keeps the deleted segments listed", async () => {
    const { backend } = sttBackend({
      workspace: workspace({
        segments: [segment("a", { editedText: "alpha" }), segment("b", { position: 1, editedText: "beta gone", deleted: true })],
        segmentsNextAfterPosition: 1,
      }),
    });
    backend.answer("list_transcript_segments", { items: [segment("c", { position: 2, editedText: "gamma" })], nextAfterPosition: null });
    const app = await openInterview(backend);
    await screen.findByRole("button", { name: "Load more segments" });
    await app.user.type(screen.getByRole("searchbox", { name: "Search the transcript" }), "zzz");
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
    expect(screen.getByRole("button", { name: "Restore: beta gone" })).toBeTruthy();
    await app.user.clear(screen.getByRole("searchbox", { name: "Search the transcript" }));
    await app.user.click(button("Load more segments"));
    await waitFor(() => expect(segmentText(2).value).toBe("gamma"));
    expect(backend.callsOf("list_transcript_segments")[0].args).toEqual({ request: { sessionId: "s1", afterPosition: 1, limit: 250 } });
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
  });
});

describe("recovery", () => {
  it("lists each interrupted session with its segments and recovers or deletes it", async () => {
    const recovery = { sessionId: "r1", projectId: "p1", locale: "en-US", segmentCount: 7, updatedAt: 1 };
    const { backend, state } = sttBackend({ workspace: workspace({ recoveries: [recovery] }) });
    backend.answer("recover_stt_session", () => {
      state.workspace = workspace({ recoveries: [] });
      return null;
    });
    backend.reject("delete_stt_recovery", errorObject("error.validation"));
    const app = await openInterview(backend);
    const strip = await screen.findByRole("region", { name: en["stt.recoveryAvailable"] });
    expect(within(strip).getByText("7 committed segments are safe")).toBeTruthy();
    await app.user.click(within(strip).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(backend.callsOf("delete_stt_recovery")).toHaveLength(1));
    expect(backend.callsOf("delete_stt_recovery")[0].args).toEqual({ request: { sessionId: "r1" } });
    expect((await screen.findByRole("alert")).getAttribute("title")).toBe(en["error.validation"]);
    expect(screen.getByRole("region", { name: en["stt.recoveryAvailable"] })).toBeTruthy();
    await app.user.click(within(strip).getByRole("button", { name: "Recover" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: en["stt.recoveryAvailable"] })).toBeNull());
    expect(backend.callsOf("recover_stt_session")[0].args).toEqual({ request: { sessionId: "r1" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("transcript export", () => {
  it("a conflict dialog closed without a choice calls nothing; a choice resolves it", async () => {
    const { backend } = sttBackend({ workspace: workspace({ segments: [segment("a")] }) });
    backend.answer("begin_transcript_export", { status: "conflict", conflictToken: "tok", fileName: null });
    backend.answer("resolve_transcript_export", { status: "completed", conflictToken: null, fileName: "Interview.srt" });
    const app = await openInterview(backend);
    await app.user.click(button("SRT"));
    expect(backend.callsOf("begin_transcript_export")[0].args).toEqual({
      request: { sessionId: "s1", format: "srt", suggestedName: "Interview.srt" },
    });
    const dialog = await screen.findByRole("dialog", { name: en["tts.exportConflictTitle"] });
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent).filter((text) => text !== "")).toEqual(["Cancel", "Keep both", "Replace"]);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.callsOf("resolve_transcript_export")).toEqual([]);
    await app.user.click(button("SRT"));
    await app.user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Replace" }));
    await waitFor(() => expect(backend.callsOf("resolve_transcript_export")).toHaveLength(1));
    expect(backend.callsOf("resolve_transcript_export")[0].args).toEqual({ request: { conflictToken: "tok", choice: "replace" } });
    expect(await screen.findByText("Exported Interview.srt")).toBeTruthy();
  });
});
