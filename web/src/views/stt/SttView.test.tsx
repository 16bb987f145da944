import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import type { SttCapability, SttSession, SttWorkspace, TranscriptSegment } from "../../api/types";
import { localeOptions, translate, type InterfaceLocale } from "../../i18n/catalogue";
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
import { layOutTranscript } from "../../testing/layout";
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
function sttBackend(
  options: { workspace?: SttWorkspace; capability?: SttCapability; inShell?: boolean; locale?: InterfaceLocale } = {},
) {
  const projects = [project({ id: "p1", title: "Interview", projectType: "stt_import" })];
  const settings = { ...defaultSettings(), locale: options.locale ?? "en" };
  const backend = new FakeBackend({ snapshot: snapshotWith({ projects, settings }), inShell: options.inShell });
  const state = { workspace: options.workspace ?? workspace() };
  backend.answer("load_stt_workspace", () => state.workspace);
  backend.answer("get_stt_capability", options.capability ?? noModel);
  backend.reject("list_audio_input_devices", errorObject("error.nativeUnavailable", "microphone_adapter_not_available"));
  backend.reject("test_audio_input", errorObject("error.nativeUnavailable", "microphone_adapter_not_available"));
  return { backend, state };
}

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];

async function openInterview(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.user.click(screen.getByRole("button", { name: /Interview/ }));
  await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBeGreaterThan(0));
  await waitFor(() => expect(backend.callsOf("get_stt_capability").length).toBeGreaterThan(0));
  return app;
}

function button(name: string | RegExp) {
  return screen.getByRole("button", { name }) as HTMLButtonElement;
}

function segmentItem(number: number) {
  return screen.getByRole("listitem", { name: `Segment ${number}` });
}

function segmentText(number: number) {
  return screen.getByRole("textbox", { name: `Segment ${number}` }) as HTMLTextAreaElement;
}

function speakerField(number: number) {
  return within(segmentItem(number)).getByRole("textbox", { name: "Speaker" }) as HTMLInputElement;
}

// The save state beside the project title.
function saveStatus(locale: InterfaceLocale = "en") {
  const texts: string[] = ["stt.saved", "stt.saving", "stt.unsaved"].map((key) => translate(locale, key));
  const shown = screen.getAllByRole("status").filter((element) => texts.includes(element.textContent ?? ""));
  expect(shown).toHaveLength(1);
  return shown[0].textContent;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

interface SegmentUpdate {
  id: string;
  editedText: string;
  speakerLabel: string | null;
  uncertain: boolean;
  expectedRevision: number;
}

// Holds every `update_transcript_segment` until the test lets it end: `store` keeps it in the
// workspace with the next revision and answers the stored segment; `fail` rejects it.
function heldSegmentSaves(backend: FakeBackend, state: { workspace: SttWorkspace }) {
  const held: Array<{ request: SegmentUpdate; answer: ReturnType<typeof deferred<TranscriptSegment>> }> = [];
  backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) => {
    const answer = deferred<TranscriptSegment>();
    held.push({ request: args.request, answer });
    return answer.promise;
  });
  return {
    requests: () => held.map((save) => save.request),
    store: async (index: number) => {
      const { request, answer } = held[index];
      const stored = segment(request.id, {
        editedText: request.editedText,
        speakerLabel: request.speakerLabel,
        uncertain: request.uncertain,
        revision: request.expectedRevision + 1,
      });
      state.workspace = workspace({ segments: [stored] });
      await act(async () => answer.resolve(stored));
    },
    fail: async (index: number, reason: unknown) => {
      await act(async () => held[index].answer.reject(reason));
    },
  };
}

// Room for every row of these transcripts: the windowed list's own tests give it less.
let takeLayoutAway: () => void;
beforeEach(() => {
  takeLayoutAway = layOutTranscript({ viewport: 20_000, row: 100 });
});

afterEach(() => {
  vi.useRealTimers();
  takeLayoutAway();
});

describe("speech to text without a project", () => {
  const imported = { sessionId: "s1", fileName: "talk.wav", durationMs: 1000, sampleRate: 16000, channels: 1, byteSize: 32044, segmentCount: 1 };
  it.each<[string, () => Promise<unknown>, string | null, boolean]>([
    // name, the import's answer, the text shown under the start buttons, whether the project stays
    ["a failed import", () => Promise.reject(errorObject("error.generic", "whisper_audio_invalid")), en["error.generic"], false],
    ["a damaged model", () => Promise.reject(errorObject("error.nativeUnavailable", "whisper_model_integrity_failed")), en["stt.modelDamaged"], false],
    ["no model", () => Promise.reject(errorObject("error.nativeUnavailable", "whisper_model_not_installed")), en["stt.modelRequired"], false],
    ["a cancelled dialog", () => Promise.resolve(null), null, false],
    ["a stored import", () => Promise.resolve(imported), null, true],
  ])("creates an import project and imports into it; %s", async (_name, importAnswer, shown, stays) => {
    const { backend } = sttBackend({ capability: capability(), workspace: workspace({ session: null }) });
    backend.answer("create_project", project({ id: "p2", title: "Imported recording", projectType: "stt_import", locale: "en-GB" }));
    backend.answer("import_media_for_transcription", importAnswer);
    backend.answer("update_project_status", null);
    backend.answer("permanently_delete_project", null);
    const app = await renderApp(backend);
    await app.open("Speech to Text");
    expect(screen.getByText(en["stt.noProject"])).toBeTruthy();
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Number of speakers" }), "3");
    await waitFor(() => expect(button(/^Import a recording/).disabled).toBe(false));
    await app.user.click(button(/^Import a recording/));
    await waitFor(() => expect(backend.callsOf("import_media_for_transcription")).toHaveLength(1));
    expect(backend.callsOf("create_project")[0].args).toEqual({
      request: { projectType: "stt_import", title: "Imported recording", locale: "en-US" },
    });
    expect(backend.callsOf("import_media_for_transcription")[0].args).toEqual({
      request: { projectId: "p2" },
      locale: "en-GB",
      speakerCount: 3,
    });
    if (stays) {
      await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBeGreaterThan(1));
      expect(screen.getByRole("textbox", { name: "Project title" })).toBeTruthy();
      expect(backend.callsOf("update_project_status")).toEqual([]);
      expect(backend.callsOf("permanently_delete_project")).toEqual([]);
      return;
    }
    // Back at the start with the failure under the buttons; the empty project trashed and deleted.
    expect(await screen.findByText(en["stt.noProject"])).toBeTruthy();
    if (shown === null) expect(screen.queryByRole("alert")).toBeNull();
    else expect(screen.getByRole("alert").textContent).toContain(shown);
    expect((screen.getByRole("combobox", { name: "Number of speakers" }) as HTMLSelectElement).value).toBe("3");
    expect(backend.callsOf("update_project_status").map((c) => c.args)).toEqual([{ request: { id: "p2", status: "trashed" } }]);
    expect(backend.callsOf("permanently_delete_project").map((c) => c.args)).toEqual([{ request: { id: "p2" } }]);
    await app.open("Projects");
    expect(screen.queryByText("Imported recording")).toBeNull();
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "without a model the import says to download one in Providers and links to it; live capture is not there (%s)",
    async (locale) => {
      const { backend } = sttBackend({ locale });
      const app = await renderApp(backend);
      await app.open(translate(locale, "nav.stt"));
      await waitFor(() => expect(backend.callsOf("get_stt_capability")).toHaveLength(1));
      expect(backend.callsOf("get_stt_capability")[0].args).toEqual({ request: { locale: "en-US" } });
      for (const [key, says] of [
        ["stt.startLiveProject", "stt.liveCaptureUnavailable"],
        ["stt.startImportProject", "stt.modelRequired"],
      ]) {
        const start = await screen.findByRole("button", { name: new RegExp(`^${translate(locale, key)}`) });
        await waitFor(() => expect(start.textContent).toContain(translate(locale, says)));
        expect((start as HTMLButtonElement).disabled).toBe(true);
      }
      await app.user.click(screen.getByRole("button", { name: translate(locale, "stt.openProviders") }));
      expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(translate(locale, "providers.title"));
      const tab = (key: string) => screen.getByRole("tab", { name: translate(locale, key) }).getAttribute("aria-selected");
      expect([tab("providers.speechToTextTab"), tab("providers.textToSpeechTab")]).toEqual(["true", "false"]);
      await waitFor(() => expect(backend.callsOf("list_stt_models")).toHaveLength(1));
      // The navigation opens Providers on its first tab again.
      await app.open(translate(locale, "nav.queue"));
      await app.open(translate(locale, "nav.providers"));
      expect([tab("providers.speechToTextTab"), tab("providers.textToSpeechTab")]).toEqual(["false", "true"]);
      expect(backend.callsOf("create_project")).toEqual([]);
    },
  );

  it("shows why a project could not be created under the buttons", async () => {
    // A build that captures audio offers a live session.
    const { backend } = sttBackend({ capability: capability({ supportsLive: true }) });
    backend.reject("create_project", errorObject("error.validation"));
    const app = await renderApp(backend);
    await app.open("Speech to Text");
    await waitFor(() => expect(button(/Start a live session/).disabled).toBe(false));
    expect(button(/Start a live session/).textContent).toContain(en["stt.startLiveProjectDescription"]);
    await app.user.click(button(/Start a live session/));
    expect((await screen.findByRole("alert")).textContent).toBe(en["error.validation"]);
    expect(backend.callsOf("create_project")[0].args).toMatchObject({
      request: { projectType: "stt_live", title: "Live transcription" },
    });
  });
});

describe("speech to text readiness", () => {
  it("without a model disables record, upload and test and says to download one", async () => {
    const { backend } = sttBackend();
    const app = await openInterview(backend);
    const warning = await screen.findByText(en["stt.modelRequired"], { exact: false });
    expect(screen.queryByText(en["stt.localeUnavailable"])).toBeNull();
    for (const name of ["Record", "Import recording", "Test microphone"]) expect(button(name).disabled).toBe(true);
    expect(backend.callsOf("get_stt_capability")[0].args).toEqual({ request: { locale: "en-US" } });
    expect(backend.callsOf("list_audio_input_devices")).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    await app.user.click(within(warning).getByRole("button", { name: en["stt.openProviders"] }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(en["providers.title"]);
    expect(screen.getByRole("tab", { name: en["providers.speechToTextTab"] }).getAttribute("aria-selected")).toBe("true");
  });

  it("a failed device list shows no microphone without a banner; a failed test shows the banner", async () => {
    const { backend } = sttBackend({ capability: capability({ supportsLive: true }) });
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
    const { backend } = sttBackend({ capability: capability({ supportsLive: true }) });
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
      capability: capability({ supportsLive: true }),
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
    const { backend } = sttBackend({
      capability: capability({ supportsLive: true, supportsDesktopAudio: true }),
      workspace: workspace({ session: null }),
    });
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
    const listen = vi.spyOn(backend, "listen");
    const subscriptions = (event: string) => listen.mock.calls.filter(([name]) => name === event).map(([, handler]) => handler);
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
    const [oldSegments] = subscriptions("stt-segment");
    const [oldInterim] = subscriptions("stt-interim");
    state.workspace = workspace({ session: session({ id: "s2" }), segments: [segment("c", { sessionId: "s2", editedText: "new" })] });
    const loads = backend.callsOf("load_stt_workspace").length;
    act(() => backend.emit("stt-session", state.workspace.session));
    await waitFor(() => expect(segmentText(1).value).toBe("new"));
    expect(backend.callsOf("load_stt_workspace").length).toBe(loads + 1);
    await waitFor(() => expect(subscriptions("stt-segment")).toHaveLength(2));
    expect(backend.listenerCount("stt-segment")).toBe(1);
    act(() => backend.emit("stt-segment", segment("d", { sessionId: "s1", editedText: "old session" })));
    expect(screen.queryByText("old session")).toBeNull();
    act(() => backend.emit("stt-segment", segment("e", { sessionId: "s2", position: 1, editedText: "next" })));
    expect(segmentText(2).value).toBe("next");
    // An event that reaches a listener of the last session is checked against the session now shown.
    act(() => oldSegments(segment("f", { sessionId: "s1", editedText: "late old segment" })));
    act(() => oldInterim({ sessionId: "s1", startMs: 0, text: "late old interim" }));
    expect(screen.queryByText("late old segment")).toBeNull();
    expect(screen.queryByText("late old interim")).toBeNull();
    expect(screen.getAllByText(/^2 segments/).length).toBeGreaterThan(0);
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

  it.each([["the view closes"], ["the page hides"]])("stores an unsaved segment and notes when %s, once each", async (when) => {
    const { backend } = sttBackend({ workspace: workspace({ segments: [segment("a"), segment("b", { position: 1 })] }) });
    backend.answer("update_transcript_segment", null);
    backend.answer("save_stt_notes", null);
    const app = await openInterview(backend);
    // Left through the field: saved then, not again later.
    fireEvent.change(segmentText(1), { target: { value: "left" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
    // Still in the field when the view closes or the page goes.
    fireEvent.change(segmentText(2), { target: { value: "typed last" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Notes" }), { target: { value: "call back" } });
    if (when === "the page hides") {
      act(() => void window.dispatchEvent(new Event("pagehide")));
      await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(1));
      await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
    }
    await app.open("Queue");
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(1));
    // Compared with the notes the workspace read.
    expect(backend.callsOf("save_stt_notes")[0].args).toEqual({ request: { sessionId: "s1", notes: "call back", expectedNotes: "" } });
    const updates = backend.callsOf("update_transcript_segment").map((c) => (c.args as { request: { id: string; editedText: string } }).request);
    expect(updates.map((r) => [r.id, r.editedText])).toEqual([
      ["a", "left"],
      ["b", "typed last"],
    ]);
    expect(backend.callsOf("rename_project")).toEqual([]);
    // Only the flush at pagehide asks for requests that outlive the page.
    const kept = when === "the page hides" ? { keepalive: true } : undefined;
    expect(backend.callsOf("update_transcript_segment").map((c) => c.options)).toEqual([undefined, kept]);
    expect(backend.callsOf("save_stt_notes").map((c) => c.options)).toEqual([kept]);
  });

  it.each<[string, "import" | "live", string, string]>([
    ["an imported transcript names its file", "import", "stt.importedFile", "1 segment"],
    ["a live one its input", "live", "stt.microphone", "2 segments"],
  ])("the footer names where the transcript came from and counts it: %s", async (_name, sourceKind, sourceKey, count) => {
    const segments = sourceKind === "import" ? [segment("a")] : [segment("a"), segment("b", { position: 1 })];
    const { backend } = sttBackend({ workspace: workspace({ session: session({ sourceKind }), segments }) });
    await openInterview(backend);
    const footer = await waitFor(() => document.querySelector("footer.stt-footer") as HTMLElement);
    await waitFor(() => expect(within(footer).getByText(count)).toBeTruthy());
    expect(within(footer).getByText(en[sourceKey as keyof typeof en])).toBeTruthy();
  });

  it("a reload or close asks while a speaker name or title is not stored, and goes without asking once all is", async () => {
    const { backend } = sttBackend({ workspace: workspace({ segments: [segment("a", { speakerLabel: "Speaker 1" })] }) });
    const refused = { ...errorObject("error.validation"), safeDetails: { field: "speaker_label" } };
    backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) =>
      args.request.speakerLabel === "Ann" ? Promise.reject(refused) : { ...segment("a"), ...args.request, revision: 4 },
    );
    backend.answer("rename_project", null);
    backend.answer("save_stt_notes", null);
    await openInterview(backend);
    const leave = () => {
      const happened = new Event("beforeunload", { cancelable: true });
      act(() => void window.dispatchEvent(happened));
      return happened.defaultPrevented;
    };
    expect(leave()).toBe(false);

    // Refused by the store, then too long to send: asked both times.
    fireEvent.change(speakerField(1), { target: { value: "Ann" } });
    fireEvent.blur(speakerField(1));
    await waitFor(() => expect(speakerField(1).getAttribute("aria-invalid")).toBe("true"));
    expect(leave()).toBe(true);
    fireEvent.change(speakerField(1), { target: { value: "s".repeat(158) } });
    fireEvent.blur(speakerField(1));
    expect(leave()).toBe(true);
    fireEvent.change(speakerField(1), { target: { value: "Speaker 2" } });
    fireEvent.blur(speakerField(1));
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
    expect(leave()).toBe(false);

    const title = screen.getByRole("textbox", { name: en["stt.projectTitle"] });
    fireEvent.change(title, { target: { value: "t".repeat(212) } });
    fireEvent.blur(title);
    expect(leave()).toBe(true);
    fireEvent.change(title, { target: { value: "Interview, kept" } });
    fireEvent.blur(title);
    await waitFor(() => expect(backend.callsOf("rename_project")).toHaveLength(1));
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
    expect(leave()).toBe(false);
  });

  it("the page hidden sends what is typed, kept alive; shown again it sends nothing", async () => {
    const { backend } = sttBackend({ workspace: workspace({ segments: [segment("a")] }) });
    backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) => ({ ...segment("a"), ...args.request, revision: 4 }));
    await openInterview(backend);
    const visibility = vi.spyOn(document, "visibilityState", "get");
    try {
      fireEvent.change(segmentText(1), { target: { value: "typed, then the tab changed" } });
      visibility.mockReturnValue("visible");
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      expect(backend.callsOf("update_transcript_segment")).toEqual([]);
      visibility.mockReturnValue("hidden");
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
      expect(backend.callsOf("update_transcript_segment").map((c) => [c.args, c.options])).toEqual([
        [{ request: { id: "a", editedText: "typed, then the tab changed", speakerLabel: null, uncertain: false, expectedRevision: 3 } }, { keepalive: true }],
      ]);
    } finally {
      visibility.mockRestore();
    }
  });

  it("an edit left while the segment's save runs is sent when it ends; saved only then", async () => {
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a", { editedText: "Helo", speakerLabel: null })] }) });
    const saves = heldSegmentSaves(backend, state);
    await openInterview(backend);
    fireEvent.change(segmentText(1), { target: { value: "Hello" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(saves.requests()).toHaveLength(1));
    expect(saveStatus()).toBe(en["stt.saving"]);
    // The label is typed and left while the text's save runs.
    fireEvent.change(speakerField(1), { target: { value: "Speaker 2" } });
    fireEvent.blur(speakerField(1));
    expect(saves.requests()).toHaveLength(1);
    expect(saveStatus()).toBe(en["stt.unsaved"]);

    await saves.store(0);
    await waitFor(() => expect(saves.requests()).toHaveLength(2));
    expect(saves.requests()[1]).toEqual({ id: "a", editedText: "Hello", speakerLabel: "Speaker 2", uncertain: false, expectedRevision: 4 });
    expect(saveStatus()).toBe(en["stt.saving"]);
    await saves.store(1);
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
    expect(state.workspace.segments[0]).toMatchObject({ editedText: "Hello", speakerLabel: "Speaker 2", revision: 5 });
    expect(speakerField(1).value).toBe("Speaker 2");
    expect(saves.requests()).toHaveLength(2);
  });

  it("a failed save shows its failure, keeps the edits unsaved and sends them again on leaving", async () => {
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a", { editedText: "Helo", speakerLabel: null })] }) });
    const saves = heldSegmentSaves(backend, state);
    await openInterview(backend);
    fireEvent.change(segmentText(1), { target: { value: "Hello" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(saves.requests()).toHaveLength(1));
    fireEvent.change(speakerField(1), { target: { value: "Speaker 2" } });
    fireEvent.blur(speakerField(1));

    await saves.fail(0, errorObject("error.generic", "database_operation_failed"));
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("title")).toBe(en["error.generic"]);
    expect(saveStatus()).toBe(en["stt.unsaved"]);
    expect(saves.requests()).toHaveLength(1);
    expect(segmentText(1).value).toBe("Hello");
    expect(speakerField(1).value).toBe("Speaker 2");

    fireEvent.blur(speakerField(1));
    await waitFor(() => expect(saves.requests()).toHaveLength(2));
    expect(saves.requests()[1]).toEqual({ id: "a", editedText: "Hello", speakerLabel: "Speaker 2", uncertain: false, expectedRevision: 3 });
    await saves.store(1);
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
  });

  it("an edit another program's hold on the store refuses stays, says so and is sent again until stored", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a", { editedText: "Helo", speakerLabel: null })] }) });
    const saves = heldSegmentSaves(backend, state);
    await openInterview(backend);
    fireEvent.change(segmentText(1), { target: { value: "Hello" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(saves.requests()).toHaveLength(1));

    await saves.fail(0, { ...errorObject("error.databaseBusy", "database_busy"), retryable: true });
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("title")).toBe(en["error.databaseBusy"]);
    expect(segmentText(1).value).toBe("Hello");
    await act(async () => vi.advanceTimersByTime(1500));
    await waitFor(() => expect(saves.requests()).toHaveLength(2));
    expect(saves.requests()[1]).toEqual({ id: "a", editedText: "Hello", speakerLabel: null, uncertain: false, expectedRevision: 3 });
    await saves.store(1);
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
  });

  it("notes another program's hold on the store refuses stay, say so and are sent again until stored", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { backend } = sttBackend();
    let saves = 0;
    backend.answer("save_stt_notes", () =>
      ++saves === 1 ? Promise.reject({ ...errorObject("error.databaseBusy", "database_busy"), retryable: true }) : null,
    );
    await openInterview(backend);
    const notes = screen.getByRole("textbox", { name: en["stt.notes"] }) as HTMLTextAreaElement;
    fireEvent.change(notes, { target: { value: "call back" } });
    fireEvent.blur(notes);
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(1));
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("title")).toBe(en["error.databaseBusy"]);
    expect(notes.value).toBe("call back");
    await act(async () => vi.advanceTimersByTime(1500));
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(2));
    expect(backend.callsOf("save_stt_notes")[1].args).toEqual({ request: { sessionId: "s1", notes: "call back", expectedNotes: "" } });
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));
  });

  it("an edit still unsent when the view closes goes after the save that runs, with its revision", async () => {
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a", { editedText: "Helo" })] }) });
    const saves = heldSegmentSaves(backend, state);
    const app = await openInterview(backend);
    fireEvent.change(segmentText(1), { target: { value: "Hello" } });
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(saves.requests()).toHaveLength(1));
    fireEvent.change(speakerField(1), { target: { value: "Speaker 4" } });
    await app.open("Queue");
    expect(saves.requests()).toHaveLength(1);
    await saves.store(0);
    await waitFor(() => expect(saves.requests()).toHaveLength(2));
    expect(saves.requests()[1]).toEqual({ id: "a", editedText: "Hello", speakerLabel: "Speaker 4", uncertain: false, expectedRevision: 4 });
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
    expect(backend.callsOf("merge_transcript_segment")[0].args).toEqual({ request: { id: "a", nextId: "b" }, expectedRevision: 3 });
  });

  it("a search hides load more and keeps the deleted segments listed; the rest of the transcript follows by itself", async () => {
    const { backend } = sttBackend({
      workspace: workspace({
        segments: [segment("a", { editedText: "alpha" }), segment("b", { position: 1, startMs: 1000, endMs: 2000, editedText: "beta gone", deleted: true })],
        segmentsNextAfterPosition: 1,
      }),
    });
    const page = deferred<unknown>();
    backend.answer("list_transcript_segments", () => page.promise);
    const app = await openInterview(backend);
    await screen.findByRole("button", { name: "Load more segments" });
    // The next page is asked for at once; until it comes the count is not known.
    await waitFor(() => expect(backend.callsOf("list_transcript_segments")).toHaveLength(1));
    expect(backend.callsOf("list_transcript_segments")[0].args).toEqual({ request: { sessionId: "s1", afterPosition: 1, limit: 250 } });
    expect(screen.getAllByText(new RegExp(`^${en["common.loading"]}`)).length).toBeGreaterThan(0);
    await app.user.type(screen.getByRole("searchbox", { name: "Search the transcript" }), "zzz");
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
    expect(screen.getByRole("button", { name: "Restore: beta gone" })).toBeTruthy();
    await app.user.clear(screen.getByRole("searchbox", { name: "Search the transcript" }));
    // Pressed while that page is on its way: no second request.
    await app.user.click(button("Load more segments"));
    expect(backend.callsOf("list_transcript_segments")).toHaveLength(1);
    await act(async () => page.resolve({ items: [segment("c", { position: 2, editedText: "gamma" })], nextAfterPosition: null }));
    await waitFor(() => expect(segmentText(2).value).toBe("gamma"));
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
    expect(screen.getAllByText(/^2 segments/).length).toBeGreaterThan(0);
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

describe("no file dialog", () => {
  it.each<[string, string, string]>([
    // the action, the failure's cause, its catalogue text
    ["import", "no_display", "error.dialogNoDisplay"],
    ["export", "zenity_missing", "error.dialogNoZenity"],
  ])("a %s that finds no file dialog says why and what to do, in the active language", async (action, cause, causeKey) => {
    const { backend } = sttBackend({ capability: capability(), workspace: workspace({ segments: [segment("a")] }) });
    const noDialog = { ...errorObject("error.dialogUnavailable", "dialog_unavailable"), safeDetails: { cause } };
    backend.reject("import_media_for_transcription", noDialog);
    backend.reject("begin_transcript_export", noDialog);
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const app = await openInterview(backend);
    const trigger = action === "import" ? button("Import recording") : button("SRT");
    await waitFor(() => expect(trigger.disabled).toBe(false));
    await app.user.click(trigger);
    const expected = (locale: InterfaceLocale) =>
      // Chinese sentences follow one another without a space.
      `${translate(locale, "error.dialogUnavailable")}${locale === "zh-CN" ? "" : " "}${translate(locale, causeKey)}`;
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(expected("en")));
    // The top bar's language choice shows the active language's own name.
    let shown = "English";
    for (const locale of ["ms-MY", "zh-CN"] as const) {
      await app.user.selectOptions(screen.getByDisplayValue(shown), locale);
      shown = localeOptions.find((option) => option.code === locale)!.label;
      expect(screen.getByRole("alert").textContent).toBe(expected(locale));
    }
  });
});

describe("a full disk", () => {
  it.each<[string, string, string]>([
    // the action, the place its answer names, its catalogue text
    ["import", "data_folder", "error.storageFullDataFolder"],
    ["export", "chosen_folder", "error.storageFullChosenFolder"],
    ["edit", "data_folder", "error.storageFullDataFolder"],
  ])("an %s that meets one says which disk is full and what to do, in the active language", async (action, place, key) => {
    const { backend } = sttBackend({ capability: capability(), workspace: workspace({ segments: [segment("a")] }) });
    const full = { ...errorObject("error.storageFull", "storage_full"), retryable: true, safeDetails: { place } };
    backend.reject("import_media_for_transcription", full);
    backend.reject("begin_transcript_export", full);
    backend.reject("delete_transcript_segment", full);
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const app = await openInterview(backend);
    if (action === "edit") {
      const first = screen.getByRole("listitem", { name: `${translate("en", "stt.segment")} 1` });
      await app.user.click(within(first).getByRole("button", { name: translate("en", "common.delete") }));
    } else {
      const trigger = action === "import" ? button("Import recording") : button("SRT");
      await waitFor(() => expect(trigger.disabled).toBe(false));
      await app.user.click(trigger);
    }
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(translate("en", key)));
    let shown = "English";
    for (const locale of ["ms-MY", "zh-CN"] as const) {
      await app.user.selectOptions(screen.getByDisplayValue(shown), locale);
      shown = localeOptions.find((option) => option.code === locale)!.label;
      expect(screen.getByRole("alert").textContent).toBe(translate(locale, key));
    }
  });
});

describe("what an action leaves on the page", () => {
  it.each(locales)("a refused export target names its extension; a new action clears the last notices (%s)", async (locale) => {
    const { backend } = sttBackend({ locale, workspace: workspace({ segments: [segment("a")] }) });
    backend.answer("begin_transcript_export", (args: { request: { format: string } }) =>
      args.request.format === "vtt"
        ? Promise.reject({ ...errorObject("error.validation"), safeDetails: { field: "export_path" } })
        : { status: "completed", conflictToken: null, fileName: "Interview.srt" },
    );
    backend.reject("delete_transcript_segment", errorObject("error.generic", "database_operation_failed"));
    const app = await openInterview(backend);
    const exported = translate(locale, "stt.exported", { file: "Interview.srt" });

    await app.user.click(button("SRT"));
    expect(await screen.findByText(exported)).toBeTruthy();
    await app.user.click(button("VTT"));
    const refused = await screen.findByRole("alert");
    expect(refused.textContent).toBe(translate(locale, "tts.exportPathRefused", { extension: "vtt" }));
    expect(screen.queryByText(exported)).toBeNull();

    await app.user.click(button("SRT"));
    expect(await screen.findByText(exported)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    const first = screen.getByRole("listitem", { name: `${translate(locale, "stt.segment")} 1` });
    await app.user.click(within(first).getByRole("button", { name: translate(locale, "common.delete") }));
    const failed = await screen.findByRole("alert");
    expect(failed.textContent).toBe(translate(locale, "stt.actionFailed"));
    expect(failed.getAttribute("title")).toBe(translate(locale, "error.generic"));
    expect(screen.queryByText(exported)).toBeNull();
  });

  it.each(locales)("a speaker name longer than the store keeps is said at its field, kept and never sent; unsaved (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const { backend } = sttBackend({ locale, workspace: workspace({ segments: [segment("a", { speakerLabel: "Speaker 1" })] }) });
    backend.answer("update_transcript_segment", null);
    const app = await openInterview(backend);
    const row = screen.getByRole("listitem", { name: `${t("stt.segment")} 1` });
    const speaker = within(row).getByRole("textbox", { name: t("stt.speaker") }) as HTMLInputElement;
    const text = within(row).getByRole("textbox", { name: `${t("stt.segment")} 1` });
    // Counted without the white space around it, as the store counts it.
    fireEvent.change(speaker, { target: { value: ` ${"x".repeat(100)} ` } });
    fireEvent.blur(speaker);
    expect(speaker.getAttribute("aria-invalid")).toBe("false");
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));

    const long = "x".repeat(101);
    fireEvent.change(speaker, { target: { value: long } });
    expect(speaker.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(speaker.getAttribute("aria-describedby")!)!.textContent).toBe(
      t("stt.speakerTooLong", { max: 100 }),
    );
    fireEvent.blur(speaker);
    fireEvent.change(text, { target: { value: "typed" } });
    fireEvent.blur(text);
    fireEvent.click(within(row).getByRole("button", { name: "0.88" }));
    act(() => void window.dispatchEvent(new Event("pagehide")));
    expect(speaker.value).toBe(long);
    expect(saveStatus(locale)).toBe(t("stt.unsaved"));
    await app.open(t("nav.queue"));
    expect(backend.callsOf("update_transcript_segment")).toHaveLength(1);
  });

  it.each(locales)("a speaker name the store refuses is said at its field, kept until changed, and not shown as saved (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const { backend } = sttBackend({ locale, workspace: workspace({ segments: [segment("a", { speakerLabel: "Speaker 1" })] }) });
    const refused = { ...errorObject("error.validation"), safeDetails: { field: "speaker_label" } };
    backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) =>
      args.request.speakerLabel === "Ann" ? Promise.reject(refused) : { ...segment("a"), ...args.request, revision: 4 },
    );
    await openInterview(backend);
    const speaker = within(screen.getByRole("listitem", { name: `${t("stt.segment")} 1` })).getByRole("textbox", {
      name: t("stt.speaker"),
    }) as HTMLInputElement;
    fireEvent.change(speaker, { target: { value: "Ann" } });
    fireEvent.blur(speaker);
    await waitFor(() => expect(speaker.getAttribute("aria-invalid")).toBe("true"));
    const message = document.getElementById(speaker.getAttribute("aria-describedby")!)!;
    expect(message.textContent).toBe(t("stt.speakerTooLong", { max: 100 }));
    expect(screen.getAllByRole("alert")).toEqual([message]);
    expect(speaker.value).toBe("Ann");
    expect(saveStatus(locale)).toBe(t("stt.unsaved"));
    // Left again as refused: not sent again.
    fireEvent.focus(speaker);
    fireEvent.blur(speaker);
    expect(backend.callsOf("update_transcript_segment")).toHaveLength(1);

    fireEvent.change(speaker, { target: { value: "Anna" } });
    expect(speaker.getAttribute("aria-invalid")).toBe("false");
    expect(speaker.getAttribute("aria-describedby")).toBeNull();
    fireEvent.blur(speaker);
    await waitFor(() => expect(saveStatus(locale)).toBe(t("stt.saved")));
    expect(backend.callsOf("update_transcript_segment")).toHaveLength(2);
    expect(speaker.value).toBe("Anna");
  });

  it.each(locales)("a title longer than the store keeps is said at its field, kept whole and not sent (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const { backend } = sttBackend({ locale });
    backend.answer("rename_project", null);
    const app = await openInterview(backend);
    const title = screen.getByRole("textbox", { name: t("stt.projectTitle") }) as HTMLInputElement;
    const long = "t".repeat(10_000);
    // Pasted, as a user would: a field that cuts what is pasted keeps less.
    await app.user.tripleClick(title);
    await app.user.paste(long);
    fireEvent.blur(title);
    expect(title.value).toBe(long);
    expect(title.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(title.getAttribute("aria-describedby")!)!.textContent).toBe(
      t("common.titleTooLong", { max: 200, count: 10_000 }),
    );
    expect(button(t("stt.saveProject")).disabled).toBe(true);
    expect(backend.callsOf("rename_project")).toHaveLength(0);
    // Once it fits, it is saved as typed.
    fireEvent.change(title, { target: { value: "t".repeat(200) } });
    expect(title.getAttribute("aria-invalid")).toBe("false");
    fireEvent.blur(title);
    await waitFor(() => expect(backend.callsOf("rename_project")).toHaveLength(1));
    expect(backend.callsOf("rename_project")[0].args).toEqual({ request: { id: "p1", title: "t".repeat(200) } });
  });

  it.each(locales)("a title too long is not sent with the notes when they are left, the page hides or the view closes; the notes are saved (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const { backend } = sttBackend({ locale });
    backend.answer("rename_project", null);
    backend.answer("save_stt_notes", null);
    const app = await openInterview(backend);
    const title = screen.getByRole("textbox", { name: t("stt.projectTitle") });
    const notes = screen.getByRole("textbox", { name: t("stt.notes") });
    fireEvent.change(title, { target: { value: "t".repeat(201) } });
    fireEvent.blur(title);
    fireEvent.change(notes, { target: { value: "left" } });
    fireEvent.blur(notes);
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(1));
    fireEvent.change(notes, { target: { value: "typed last" } });
    act(() => void window.dispatchEvent(new Event("pagehide")));
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(2));
    // The title is still not stored.
    await waitFor(() => expect(saveStatus(locale)).toBe(t("stt.unsaved")));
    fireEvent.change(notes, { target: { value: "as the view closes" } });
    await app.open(t("nav.queue"));
    await waitFor(() => expect(backend.callsOf("save_stt_notes")).toHaveLength(3));
    expect(backend.callsOf("save_stt_notes").map((c) => (c.args as { request: { notes: string } }).request.notes)).toEqual([
      "left",
      "typed last",
      "as the view closes",
    ]);
    expect(backend.callsOf("rename_project")).toEqual([]);
  });

  it.each(locales)("without live capture the microphone controls are disabled and say why (%s)", async (locale) => {
    const { backend } = sttBackend({ locale, capability: capability({ supportsLive: false }), workspace: workspace({ session: null }) });
    backend.answer("list_audio_input_devices", []);
    await openInterview(backend);
    const note = await screen.findByText(translate(locale, "stt.liveCaptureUnavailable"));
    const record = button(translate(locale, "stt.record"));
    const test = button(translate(locale, "stt.testMicrophone"));
    const device = screen.getByRole("combobox", { name: translate(locale, "stt.microphone") }) as HTMLSelectElement;
    for (const control of [record, test, device]) {
      expect(control.disabled).toBe(true);
      expect(control.getAttribute("aria-describedby")).toBe(note.id);
    }
    // A recording can still be imported.
    expect(button(translate(locale, "stt.uploadAudio")).disabled).toBe(false);
    expect(backend.callsOf("start_live_stt")).toEqual([]);
  });

  it.each(locales)("an uncertain toggle made while the segment's save runs goes after it (%s)", async (locale) => {
    const { backend, state } = sttBackend({ locale, workspace: workspace({ segments: [segment("a", { editedText: "Helo" })] }) });
    const saves = heldSegmentSaves(backend, state);
    await openInterview(backend);
    const text = screen.getByRole("textbox", { name: `${translate(locale, "stt.segment")} 1` });
    fireEvent.change(text, { target: { value: "Hello" } });
    fireEvent.blur(text);
    await waitFor(() => expect(saves.requests()).toHaveLength(1));
    const toggle = screen.getByRole("button", { name: "0.88" });
    expect(toggle.getAttribute("title")).toBe(translate(locale, "stt.toggleUncertain"));
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(saves.requests()).toHaveLength(1);

    await saves.store(0);
    await waitFor(() => expect(saves.requests()).toHaveLength(2));
    expect(saves.requests()[1]).toEqual({ id: "a", editedText: "Hello", speakerLabel: null, uncertain: true, expectedRevision: 4 });
    await saves.store(1);
    await waitFor(() => expect(state.workspace.segments[0]).toMatchObject({ uncertain: true, revision: 5 }));
    expect(screen.getByRole("button", { name: "0.88" }).getAttribute("aria-pressed")).toBe("true");
    expect(saves.requests()).toHaveLength(2);
  });
});

describe("notices in a scrolled view", () => {
  // jsdom lays nothing out: what is checked is that each notice asks to be brought into view.
  let scrolled: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled as unknown as Element["scrollIntoView"];
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
  const broughtIntoView = (text: string) =>
    (scrolled.mock.contexts as Element[]).some((element) => (element.textContent ?? "").includes(text));

  it.each(locales)("an export's notice and a segment action's failure are brought into view (%s)", async (locale) => {
    const segments = Array.from({ length: 40 }, (_, i) => segment(`s${i}`, { position: i, editedText: `line ${i + 1}` }));
    const { backend } = sttBackend({ locale, workspace: workspace({ segments }) });
    backend.answer("begin_transcript_export", { status: "completed", conflictToken: null, fileName: "Interview.txt" });
    backend.reject("delete_transcript_segment", errorObject("error.generic", "database_operation_failed"));
    const app = await openInterview(backend);
    const exported = translate(locale, "stt.exported", { file: "Interview.txt" });

    await app.user.click(button("TXT"));
    const notice = await screen.findByText(exported);
    expect(notice.getAttribute("role")).toBe("status");
    await waitFor(() => expect(broughtIntoView(exported)).toBe(true));
    expect(scrolled.mock.calls.at(-1)).toEqual([{ block: "nearest" }]);

    const last = screen.getByRole("listitem", { name: `${translate(locale, "stt.segment")} 40` });
    await app.user.click(within(last).getByRole("button", { name: translate(locale, "common.delete") }));
    const failed = await screen.findByRole("alert");
    expect(failed.textContent).toBe(translate(locale, "stt.actionFailed"));
    await waitFor(() => expect(broughtIntoView(translate(locale, "stt.actionFailed"))).toBe(true));
  });
});

describe("segment actions right after typing", () => {
  // Holds each `update_transcript_segment` until released; a release stores the segment with
  // the next revision among the other segments.
  function heldSaves(backend: FakeBackend, state: { workspace: SttWorkspace }) {
    const held: Array<{ request: SegmentUpdate; answer: ReturnType<typeof deferred<TranscriptSegment>> }> = [];
    backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) => {
      const answer = deferred<TranscriptSegment>();
      held.push({ request: args.request, answer });
      return answer.promise;
    });
    return {
      count: () => held.length,
      release: async (index: number, failure?: unknown) => {
        const { request, answer } = held[index];
        if (failure !== undefined) {
          await act(async () => answer.reject(failure));
          return;
        }
        const previous = state.workspace.segments.find((s) => s.id === request.id)!;
        const stored = { ...previous, editedText: request.editedText, revision: request.expectedRevision + 1 };
        state.workspace = { ...state.workspace, segments: state.workspace.segments.map((s) => (s.id === request.id ? stored : s)) };
        await act(async () => answer.resolve(stored));
      },
    };
  }

  const twoSegments = () =>
    workspace({
      segments: [
        segment("a", { editedText: "Hello", startMs: 1000, endMs: 2001 }),
        segment("b", { position: 1, editedText: "world", startMs: 2001, endMs: 3000 }),
      ],
    });

  type Case = [string, number, (t: (key: string) => string, row: HTMLElement) => HTMLElement, string, unknown];
  const cases: Case[] = [
    // name, the segment typed into (1 or 2), the action's button, its command and arguments
    [
      "a split cuts the text as sent, at the middle of the segment",
      1,
      (t) => button(t("stt.splitAtCursor")),
      "split_transcript_segment",
      { request: { id: "a", splitMs: 1500, splitIndex: 5, expectedRevision: 4 } },
    ],
    [
      "a merge waits for the next segment's text",
      2,
      (t) => button(t("stt.mergeNext")),
      "merge_transcript_segment",
      { request: { id: "a", nextId: "b" }, expectedRevision: 3 },
    ],
    [
      "a delete",
      1,
      (t, row) => within(row).getByRole("button", { name: t("common.delete") }),
      "delete_transcript_segment",
      { request: { id: "a" } },
    ],
  ];

  for (const locale of locales) {
    const t = (key: string) => translate(locale, key);
    const text = (number: number) =>
      screen.getByRole("textbox", { name: `${t("stt.segment")} ${number}` }) as HTMLTextAreaElement;
    const row = (number: number) => screen.getByRole("listitem", { name: `${t("stt.segment")} ${number}` });

    it.each(cases)(`one click sends the edit, then acts: %s (${locale})`, async (_name, typed, action, command, args) => {
      const { backend, state } = sttBackend({ locale, workspace: twoSegments() });
      const saves = heldSaves(backend, state);
      backend.answer(command, null);
      const app = await openInterview(backend);
      await app.user.click(text(typed));
      await app.user.type(text(typed), " there");
      // Segment 1 is the one acted on: chosen by a press on its row, which leaves segment 2.
      if (typed === 2) await app.user.click(row(1));
      else await waitFor(() => expect(row(1).getAttribute("aria-current")).toBe("true"));
      await app.user.click(action(t, row(1)));
      await waitFor(() => expect(saves.count()).toBe(1));
      expect(backend.callsOf(command)).toEqual([]);

      await saves.release(0);
      await waitFor(() => expect(backend.callsOf(command)).toHaveLength(1));
      expect(backend.callsOf(command)[0].args).toEqual(args);
      expect(backend.callsOf("update_transcript_segment")[0].args).toMatchObject({
        request: { id: typed === 1 ? "a" : "b", editedText: typed === 1 ? "Hello there" : "world there", expectedRevision: 3 },
      });
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
      expect(backend.callsOf(command)).toHaveLength(1);
      expect(saves.count()).toBe(1);
    });
  }

  it("an edit whose save fails is not acted on; its failure is shown", async () => {
    const { backend, state } = sttBackend({ workspace: twoSegments() });
    const saves = heldSaves(backend, state);
    backend.answer("split_transcript_segment", null);
    const app = await openInterview(backend);
    await app.user.click(segmentText(1));
    await app.user.type(segmentText(1), " there");
    await app.user.click(button("Split segment"));
    await waitFor(() => expect(saves.count()).toBe(1));
    await saves.release(0, errorObject("error.generic", "database_operation_failed"));
    expect((await screen.findByRole("alert")).getAttribute("title")).toBe(en["error.generic"]);
    expect(backend.callsOf("split_transcript_segment")).toEqual([]);
    expect(segmentText(1).value).toBe("Hello there");
  });
});

describe("starting without live capture or with a damaged model", () => {
  it.each(locales)("a build that captures no audio offers no live session and creates no project for one (%s)", async (locale) => {
    const t = (key: string) => translate(locale, key);
    const { backend } = sttBackend({ locale, capability: capability({ supportsLive: false }) });
    const app = await renderApp(backend);
    await app.open(t("nav.stt"));
    const importStart = button(new RegExp(`^${t("stt.startImportProject")}`));
    await waitFor(() => expect(importStart.disabled).toBe(false));
    const live = button(new RegExp(`^${t("stt.startLiveProject")}`));
    expect(live.disabled).toBe(true);
    expect(live.textContent).toContain(t("stt.liveCaptureUnavailable"));
    expect(live.textContent).not.toContain(t("stt.startLiveProjectDescription"));
    await app.user.click(live);
    expect(backend.callsOf("create_project")).toEqual([]);
  });

  const damaged = errorObject("error.nativeUnavailable", "whisper_model_integrity_failed");
  for (const locale of locales) {
    const t = (key: string) => translate(locale, key);
    it.each<[string, "start" | "workspace"]>([
      ["a new import", "start"],
      ["an import into an open project", "workspace"],
    ])(`%s with a damaged active model says the model is damaged and leads to Providers (${locale})`, async (_name, from) => {
      const { backend } = sttBackend({ locale, capability: capability(), workspace: workspace({ session: null }) });
      backend.answer("create_project", project({ id: "p2", title: "Imported recording", projectType: "stt_import" }));
      backend.reject("import_media_for_transcription", damaged);
      backend.answer("update_project_status", null);
      backend.answer("permanently_delete_project", null);
      backend.answer("list_stt_models", []);
      const app = await renderApp(backend);
      if (from === "start") {
        await app.open(t("nav.stt"));
        const start = button(new RegExp(`^${t("stt.startImportProject")}`));
        await waitFor(() => expect(start.disabled).toBe(false));
        await app.user.click(start);
      } else {
        await app.user.click(screen.getByRole("button", { name: /Interview/ }));
        const upload = button(t("stt.uploadAudio"));
        await waitFor(() => expect(upload.disabled).toBe(false));
        await app.user.click(upload);
      }
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toContain(t("stt.modelDamaged"));
      expect(alert.textContent).not.toContain(t("stt.modelRequired"));
      await app.user.click(within(alert).getByRole("button", { name: t("stt.openProviders") }));
      expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("providers.title"));
      expect(screen.getByRole("tab", { name: t("providers.speechToTextTab") }).getAttribute("aria-selected")).toBe("true");
    });
  }
});

describe("a transcript gone or changed elsewhere", () => {
  const refused = (field: string) => ({ ...errorObject("error.validation"), safeDetails: { field } });

  for (const locale of locales) {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const text = (number: number) =>
      screen.getByRole("textbox", { name: `${t("stt.segment")} ${number}` }) as HTMLTextAreaElement;

    it.each<[string, "edit" | "export", boolean]>([
      // name, what finds it gone, whether the project went too
      ["an edit finds the project deleted", "edit", true],
      ["an export finds the project deleted", "export", true],
      ["an edit finds the transcript deleted", "edit", false],
      ["an export finds the transcript deleted", "export", false],
    ])(`%s and says so, never that the edit was kept (${locale})`, async (_name, by, projectToo) => {
      const { backend, state } = sttBackend({ locale, workspace: workspace({ segments: [segment("a", { editedText: "Helo" })] }) });
      backend.reject("update_transcript_segment", refused("transcript_revision"));
      backend.reject("begin_transcript_export", refused("stt_session"));
      if (projectToo) backend.reject("load_project", refused("project"));
      else backend.answer("load_project", { project: project({ id: "p1", title: "Interview" }), document: null, ttsSettings: null });
      const app = await openInterview(backend);
      await waitFor(() => expect(text(1).value).toBe("Helo"));
      // Deleted elsewhere: the store has no session for the project any more.
      state.workspace = workspace({ session: null });
      if (by === "edit") {
        fireEvent.change(text(1), { target: { value: "Hello" } });
        fireEvent.blur(text(1));
      } else {
        await app.user.click(button("TXT"));
      }
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toBe(t(projectToo ? "stt.projectGone" : "stt.transcriptGone"));
      expect(backend.callsOf("load_project").map((c) => c.args)).toEqual([{ request: { id: "p1" } }]);
      expect(screen.queryByText(t("stt.actionFailed"))).toBeNull();
      if (projectToo) {
        // Back at the start, which says why; the project left the lists.
        expect(screen.getByText(t("stt.noProject"))).toBeTruthy();
        await app.open(t("nav.projects"));
        expect(screen.queryByText("Interview")).toBeNull();
      } else {
        expect(screen.getByText(t("stt.emptyTranscript"))).toBeTruthy();
        expect(saveStatus(locale)).toBe(t("stt.saved"));
      }
      // Nothing typed is sent again to the transcript that is gone.
      await app.open(t("nav.queue"));
      expect(backend.callsOf("update_transcript_segment").length).toBeLessThanOrEqual(1);
    });

    it(`a segment changed elsewhere shows as stored, keeps the typed text to copy, and saves on with the new revision (${locale})`, async () => {
      const { backend, state } = sttBackend({
        locale,
        workspace: workspace({ segments: [segment("a", { editedText: "Helo" }), segment("b", { position: 1, startMs: 61_000, editedText: "second" })] }),
      });
      const elsewhere = segment("b", { position: 1, startMs: 61_000, editedText: "changed in another window", revision: 7 });
      backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) => {
        if (args.request.expectedRevision !== elsewhere.revision) return Promise.reject(refused("transcript_revision"));
        const stored = { ...elsewhere, editedText: args.request.editedText, revision: elsewhere.revision + 1 };
        state.workspace = workspace({ segments: [segment("a", { editedText: "Helo" }), stored] });
        return stored;
      });
      backend.answer("list_transcript_segments", { items: [elsewhere], nextAfterPosition: null });
      await openInterview(backend);
      state.workspace = workspace({ segments: [segment("a", { editedText: "Helo" }), elsewhere] });
      fireEvent.change(text(2), { target: { value: "my careful words" } });
      fireEvent.blur(text(2));

      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toContain(t("stt.segmentChanged", { time: "00:01:01" }));
      await waitFor(() => expect(text(2).value).toBe("changed in another window"));
      const kept = within(alert).getByRole("textbox", { name: t("stt.yourText") }) as HTMLTextAreaElement;
      expect(kept.value).toBe("my careful words");
      expect(kept.readOnly).toBe(true);
      expect(screen.queryByText(t("stt.actionFailed"))).toBeNull();
      expect(backend.callsOf("list_transcript_segments").map((c) => c.args)).toEqual([
        { request: { sessionId: "s1", afterPosition: 0, limit: 1 } },
      ]);
      // The typed text is not stored, and the indicator does not say it is.
      expect(saveStatus(locale)).toBe(t("stt.unsaved"));

      // The next edit goes with the revision the store holds now.
      fireEvent.change(text(2), { target: { value: "my careful words" } });
      fireEvent.blur(text(2));
      await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(2));
      expect(backend.callsOf("update_transcript_segment")[1].args).toMatchObject({ request: { id: "b", expectedRevision: 7 } });
      await waitFor(() => expect(text(2).value).toBe("my careful words"));
      fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: t("common.close") }));
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
      expect(saveStatus(locale)).toBe(t("stt.saved"));
    });
  }
});

describe("another window", () => {
  // The workspace gives the first segment; the store's pages give the rest of `stored`.
  function pagedBackend(stored: { segments: TranscriptSegment[] }) {
    const { backend, state } = sttBackend({ workspace: workspace({ segments: [segment("a")], segmentsNextAfterPosition: 0 }) });
    backend.answer("list_transcript_segments", (args: { request: { afterPosition: number | null } }) => ({
      items: stored.segments.filter((s) => args.request.afterPosition === null || s.position > args.request.afterPosition),
      nextAfterPosition: null,
    }));
    return { backend, state };
  }

  it("brought to the front with nothing unsaved, every loaded page is read again: a segment another window deleted past the first page goes", async () => {
    const later = segment("b", { position: 1, startMs: 61_000, editedText: "past the first page" });
    const stored = { segments: [segment("a"), later] };
    const { backend } = pagedBackend(stored);
    await openInterview(backend);
    await waitFor(() => expect(segmentText(2).value).toBe("past the first page"));
    stored.segments = [segment("a"), { ...later, deleted: true }];

    // Typed and not yet left: nothing is read again, neither the workspace nor the pages.
    fireEvent.change(segmentText(1), { target: { value: "typed here" } });
    const reads = backend.callsOf("list_transcript_segments").length;
    const workspaceReads = backend.callsOf("load_stt_workspace").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await act(async () => {});
    expect(backend.callsOf("load_stt_workspace")).toHaveLength(workspaceReads);
    expect(backend.callsOf("list_transcript_segments")).toHaveLength(reads);
    backend.answer("update_transcript_segment", (args: { request: { editedText: string; expectedRevision: number } }) =>
      segment("a", { editedText: args.request.editedText, revision: args.request.expectedRevision + 1 }),
    );
    fireEvent.blur(segmentText(1));
    await waitFor(() => expect(saveStatus("en")).toBe(en["stt.saved"]));

    act(() => void window.dispatchEvent(new Event("focus")));
    expect(await screen.findByRole("button", { name: `${en["common.restore"]}: past the first page` })).toBeTruthy();
    expect(screen.queryByRole("listitem", { name: "Segment 2" })).toBeNull();
    expect(backend.callsOf("list_transcript_segments").at(-1)?.args).toEqual({
      request: { sessionId: "s1", afterPosition: null, limit: 250 },
    });
  });

  it("brought to the front, a transcript of more than one page is read again page after page: a segment deleted on the second page goes, the rest stay", async () => {
    const stored = Array.from({ length: 300 }, (_, i) =>
      segment(`s${i}`, { position: i, startMs: i * 1000, endMs: i * 1000 + 900, editedText: `line ${i}` }),
    );
    // The store's pages, as many as the limit asks.
    const { backend } = sttBackend({
      workspace: workspace({ segments: stored.slice(0, 250), segmentsNextAfterPosition: 249 }),
    });
    backend.answer("list_transcript_segments", (args: { request: { afterPosition: number | null; limit: number } }) => {
      const after = stored.filter((s) => args.request.afterPosition === null || s.position > args.request.afterPosition);
      const items = after.slice(0, args.request.limit);
      return { items, nextAfterPosition: after.length > items.length ? items[items.length - 1].position : null };
    });
    await openInterview(backend);
    await waitFor(() => expect(screen.getByText(translate("en", "stt.segmentCount", { count: 300 }))).toBeTruthy());

    stored[280] = { ...stored[280], deleted: true, revision: 4 };
    stored[290] = { ...stored[290], editedText: "changed elsewhere", revision: 4 };
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(await screen.findByRole("button", { name: `${en["common.restore"]}: line 280` })).toBeTruthy();
    expect(screen.getByText(translate("en", "stt.segmentCount", { count: 299 }))).toBeTruthy();
    expect(backend.callsOf("list_transcript_segments").slice(-2).map((c) => c.args)).toEqual([
      { request: { sessionId: "s1", afterPosition: null, limit: 250 } },
      { request: { sessionId: "s1", afterPosition: 249, limit: 250 } },
    ]);
  });

  // The notes field and a segment's text, each in use as another window's words come in.
  const fields: Array<{ name: string; field: () => HTMLTextAreaElement; store: (ws: SttWorkspace, text: string) => SttWorkspace }> = [
    {
      name: "the notes",
      field: () => screen.getByRole("textbox", { name: en["stt.notes"] }) as HTMLTextAreaElement,
      store: (ws, text) => ({ ...ws, notes: text }),
    },
    {
      name: "a segment's text",
      field: () => segmentText(1),
      store: (ws, text) => ({ ...ws, segments: [segment("a", { editedText: text, revision: 4 })] }),
    },
  ];
  for (const c of fields) {
    it(`${c.name}: other words read again keep the caret where it was in the text around it; the same words set nothing`, async () => {
      const { backend, state } = sttBackend({ workspace: c.store(workspace({ segments: [segment("a")] }), "Hello there") });
      backend.answer("list_transcript_segments", () => ({ items: state.workspace.segments, nextAfterPosition: null }));
      await openInterview(backend);
      await waitFor(() => expect(c.field().value).toBe("Hello there"));
      const field = c.field();
      field.focus();
      field.setSelectionRange(6, 11);
      state.workspace = c.store(state.workspace, "Well, Hello there");
      act(() => void window.dispatchEvent(new Event("focus")));
      await waitFor(() => expect(field.value).toBe("Well, Hello there"));
      expect([field.selectionStart, field.selectionEnd]).toEqual([12, 17]);
      expect(document.activeElement).toBe(field);

      field.setSelectionRange(3, 3);
      const written = vi.spyOn(field, "value", "set");
      const reads = backend.callsOf("load_stt_workspace").length;
      act(() => void window.dispatchEvent(new Event("focus")));
      await waitFor(() => expect(backend.callsOf("list_transcript_segments").length).toBeGreaterThan(0));
      await waitFor(() => expect(backend.callsOf("load_stt_workspace")).toHaveLength(reads + 1));
      await act(async () => {});
      expect(written).not.toHaveBeenCalled();
      expect([field.selectionStart, field.selectionEnd]).toEqual([3, 3]);
    });
  }

  it("notes refused as changed elsewhere: Keep mine stores them over the notes shown, Use the stored text drops the typed ones", async () => {
    const { backend, state } = sttBackend({ workspace: workspace({ notes: "first" }) });
    // Stored only over the notes the store holds.
    backend.answer("save_stt_notes", (args: { request: { notes: string; expectedNotes: string } }) => {
      if (args.request.expectedNotes !== state.workspace.notes) return Promise.reject(errorObject("error.notesChanged", "notes_changed"));
      state.workspace = { ...state.workspace, notes: args.request.notes };
      return null;
    });
    await openInterview(backend);
    const notes = screen.getByRole("textbox", { name: en["stt.notes"] }) as HTMLTextAreaElement;
    await waitFor(() => expect(notes.value).toBe("first"));
    const panel = () => screen.getByText(en["stt.notesChanged"]).closest("[role=alert]") as HTMLElement;
    const refusedWith = async (typed: string) => {
      fireEvent.change(notes, { target: { value: typed } });
      fireEvent.blur(notes);
      await waitFor(() => expect(within(panel()).getByRole("button", { name: en["changed.keepMine"] })).toBeTruthy());
    };

    state.workspace = { ...state.workspace, notes: "from another window" };
    await refusedWith("mine");
    fireEvent.click(within(panel()).getByRole("button", { name: en["changed.keepMine"] }));
    await waitFor(() => expect(state.workspace.notes).toBe("mine"));
    expect(backend.callsOf("save_stt_notes").at(-1)?.args).toMatchObject({ request: { notes: "mine", expectedNotes: "from another window" } });
    await waitFor(() => expect(saveStatus()).toBe(en["stt.saved"]));

    state.workspace = { ...state.workspace, notes: "another window again" };
    await refusedWith("mine, and more");
    fireEvent.click(within(panel()).getByRole("button", { name: en["changed.takeStored"] }));
    await waitFor(() => expect(notes.value).toBe("another window again"));
    expect(saveStatus()).toBe(en["stt.saved"]);
    expect(state.workspace.notes).toBe("another window again");
  });
});

describe("an archived transcript", () => {
  // "Interview", archived, with a segment, notes, a bookmark's session and an offer to recover.
  function archivedBackend(locale: InterfaceLocale) {
    const interview = project({ id: "p1", title: "Interview", projectType: "stt_import", status: "archived" });
    const settings = { ...defaultSettings(), locale };
    const backend = new FakeBackend({ snapshot: snapshotWith({ projects: [interview], settings }) });
    backend.answer(
      "load_stt_workspace",
      workspace({
        segments: [segment("a", { editedText: "Good morning.", speakerLabel: "Ana" })],
        notes: "Kept notes",
        recoveries: [{ sessionId: "old", projectId: "p1", locale: "en-US", segmentCount: 2, updatedAt: 1 }],
      }),
    );
    backend.answer("get_stt_capability", capability());
    backend.reject("list_audio_input_devices", errorObject("error.nativeUnavailable", "microphone_adapter_not_available"));
    backend.answer("update_project_status", null);
    backend.answer("save_stt_notes", null);
    backend.answer("update_transcript_segment", (args: { request: SegmentUpdate }) =>
      segment("a", { editedText: args.request.editedText, revision: 4 }),
    );
    return backend;
  }

  const ways: Array<[string, (app: Awaited<ReturnType<typeof renderApp>>, t: (key: string) => string) => Promise<void>]> = [
    [
      "from Projects",
      async (app, t) => {
        await app.open(t("nav.projects"));
        await app.user.click(screen.getByRole("button", { name: t("projects.archived") }));
        await app.user.click(screen.getByRole("button", { name: "Interview" }));
      },
    ],
    ["from its address", async () => {}],
  ];

  describe.each(locales)("(%s)", (locale) => {
    const t = (key: string) => translate(locale, key);
    it.each(ways)("opened %s, is read as an archived document is, until restored", async (way, open) => {
      if (way === "from its address") window.history.replaceState(null, "", "#stt/p1");
      const backend = archivedBackend(locale);
      const app = await renderApp(backend);
      await open(app, t);
      const text = () => screen.getByRole("textbox", { name: `${t("stt.segment")} 1` }) as HTMLTextAreaElement;
      const notes = () => screen.getByRole("textbox", { name: t("stt.notes") }) as HTMLTextAreaElement;
      await waitFor(() => expect(text().value).toBe("Good morning."));
      await waitFor(() => expect(notes().value).toBe("Kept notes"));
      expect(screen.getByText(t("stt.projectArchived"))).toBeTruthy();

      // Nothing of it takes an edit or starts work; it is still read, searched and exported.
      const item = screen.getByRole("listitem", { name: `${t("stt.segment")} 1` });
      const speaker = within(item).getByRole("textbox", { name: t("stt.speaker") }) as HTMLInputElement;
      const controls = () => ({
        text: text().readOnly,
        speaker: speaker.readOnly,
        notes: notes().readOnly,
        delete: (within(item).getByRole("button", { name: t("common.delete") }) as HTMLButtonElement).disabled,
        uncertain: (within(item).getByRole("button", { name: /0\.88/ }) as HTMLButtonElement).disabled,
        upload: button(t("stt.uploadAudio")).disabled,
        bookmark: button(t("stt.addBookmark")).disabled,
        recover: (
          within(screen.getByRole("region", { name: t("stt.recoveryAvailable") })).getByRole("button", { name: t("stt.recover") }) as HTMLButtonElement
        ).disabled,
        merge: button(t("stt.mergeNext")).disabled,
      });
      expect(controls()).toEqual({
        text: true, speaker: true, notes: true, delete: true, uncertain: true, upload: true, bookmark: true, recover: true, merge: true,
      });
      expect(screen.getByRole("searchbox", { name: t("stt.searchTranscript") })).toHaveProperty("disabled", false);
      fireEvent.change(text(), { target: { value: "Changed" } });
      fireEvent.blur(text());
      fireEvent.change(notes(), { target: { value: "Changed notes" } });
      fireEvent.blur(notes());
      await act(async () => {});
      expect(backend.callsOf("update_transcript_segment")).toEqual([]);
      expect(backend.callsOf("save_stt_notes")).toEqual([]);

      const banner = screen.getByText(t("stt.projectArchived")).closest("[role=status]") as HTMLElement;
      await app.user.click(within(banner).getByRole("button", { name: t("common.restore") }));
      expect(backend.callsOf("update_project_status").at(-1)?.args).toEqual({ request: { id: "p1", status: "active" } });
      await waitFor(() => expect(screen.queryByText(t("stt.projectArchived"))).toBeNull());
      expect(controls()).toMatchObject({ text: false, speaker: false, notes: false, delete: false, uncertain: false, bookmark: false });
      fireEvent.change(text(), { target: { value: "Good morning, all." } });
      fireEvent.blur(text());
      await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(1));
    });
  });
});
