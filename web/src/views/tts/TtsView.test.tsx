import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { localeOptions, translate, type InterfaceLocale } from "../../i18n/catalogue";
import { en } from "../../i18n/messages/en";
import { msMY as ms } from "../../i18n/messages/ms-MY";
import {
  FakeBackend,
  errorObject,
  job,
  project,
  snapshotWith,
  sttCapability,
} from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import { playbackStartLimitMs } from "./TtsView";
import type { EngineProfile, JobAudio, TtsCapabilities, TtsEngine, VoiceSummary } from "../../api/types";

const systemEngine: TtsEngine = {
  id: "system",
  label: "System voice",
  location: "local",
  connected: true,
  provider: null,
  acknowledged: true,
};

function voice(id: string, engineId = "system", language = "en-US"): VoiceSummary {
  return {
    id,
    displayName: `Voice ${id}`,
    language,
    gender: null,
    engineId,
    location: engineId === "system" ? "local" : "cloud",
    quality: null,
    languages: [],
    styles: [],
    effects: [],
    supportsEmphasis: false,
    supportsSayAs: false,
    supportsTextEffects: false,
  };
}

function capabilities(engineId: string): TtsCapabilities {
  return {
    engineId,
    location: engineId === "system" ? "local" : "cloud",
    supportsRate: true,
    supportsPitch: false,
    supportsVolume: true,
    supportsSsml: false,
    supportsTiming: false,
    supportsStyles: false,
    supportsEmphasis: false,
    supportsSayAs: false,
    supportsTextEffects: false,
    supportsVoiceEffects: false,
    outputFormats: ["wav"],
    maxInputChars: 5000,
  };
}

function audio(jobId: string): JobAudio {
  return {
    id: `a-${jobId}`,
    jobId,
    projectId: "p1",
    absolutePath: `/data/audio/${jobId}.wav`,
    byteSize: 100,
    createdAt: 1,
    format: "wav",
    waveformPeaks: [0.5, 1],
  };
}

const openaiProfile: EngineProfile = {
  id: "openai",
  provider: "openai",
  label: "My OpenAI",
  region: null,
  connected: true,
  lastTestedAt: null,
  credentialHint: null,
  endpoint: null,
  routingProject: null,
  routingOrganization: null,
  acknowledged: true,
};

function speechBackend(
  options: { engines?: TtsEngine[]; withProject?: boolean; textEffects?: boolean; os?: string } = {},
) {
  const projects = options.withProject ? [project({ id: "p1", title: "Notes", locale: "en-GB" })] : [];
  const backend = new FakeBackend({ os: options.os, snapshot: snapshotWith({ projects, providers: [openaiProfile] }) });
  backend.answer("list_tts_engines", options.engines ?? [systemEngine]);
  const textEffects = options.textEffects ?? false;
  backend.answer("list_voices", (args: { request: { engineId: string } }) => [
    { ...voice("v1", args.request.engineId), supportsTextEffects: textEffects },
  ]);
  backend.answer("get_tts_capabilities", (args: { request: { engineId: string } }) => ({
    ...capabilities(args.request.engineId),
    supportsTextEffects: textEffects,
  }));
  backend.answer("create_project", project({ id: "p1", title: "New speech document" }));
  backend.answer("save_document", null);
  backend.answer("save_tts_project_settings", null);
  backend.answer("load_project", {
    project: project({ id: "p1", title: "Notes", locale: "en-GB" }),
    document: { originalText: "Hello there", normalizedText: "Hello there", revision: 1, updatedAt: 1 },
    ttsSettings: null,
  });
  backend.answer("get_project_audio", null);
  return backend;
}

async function openTts(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.open("Text to Speech");
  await waitFor(() => expect(backend.callsOf("list_voices").length).toBeGreaterThan(0));
  return app;
}

function editor() {
  return screen.getByRole("textbox", { name: "Document" });
}

async function openProject(app: Awaited<ReturnType<typeof openTts>>) {
  await app.open("Projects");
  await app.user.click(screen.getByRole("button", { name: /Notes/ }));
  await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
}

afterEach(() => {
  vi.useRealTimers();
});

describe("text to speech", () => {
  it("creates one project 650 ms after the last key, then saves the document and the settings", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = speechBackend();
    await openTts(backend);
    fireEvent.change(editor(), { target: { value: "Hel" } });
    await act(async () => vi.advanceTimersByTime(400));
    fireEvent.change(editor(), { target: { value: "Hello" } });
    await act(async () => vi.advanceTimersByTime(600));
    expect(backend.callsOf("create_project")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(100));
    await waitFor(() => expect(backend.callsOf("save_document").length).toBe(1));
    expect(backend.callsOf("create_project")).toHaveLength(1);
    expect(backend.callsOf("create_project")[0].args).toEqual({
      request: { projectType: "tts_document", title: "New speech document", locale: "en-US" },
    });
    expect(backend.callsOf("save_document")[0].args).toEqual({
      request: { projectId: "p1", originalText: "", normalizedText: "Hello", expectedRevision: 0 },
    });
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(backend.callsOf("save_tts_project_settings").length).toBe(1));
    const saved = backend.callsOf("save_tts_project_settings")[0].args as {
      request: { projectId: string; text: string; settings: Record<string, unknown> };
    };
    expect(saved.request.projectId).toBe("p1");
    expect(saved.request.text).toBe("Hello");
    expect(Object.keys(saved.request.settings)).toEqual([
      "engineId", "voiceId", "localeFilter", "rate", "pitch", "volume", "wordPauseMs", "exportFormat",
      "style", "styleDegree", "emphasis", "voiceEffect", "sayAs", "textEffects",
    ]);
    expect(saved.request.settings).toMatchObject({ engineId: "system", voiceId: "v1", volume: 100, style: null });
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());
  });

  it.each([
    ["the page hides", "pagehide"],
    ["a reload or close asks", "beforeunload"],
  ])("within the save delay, %s: the text and the title go at once, kept alive, and once", async (_name, event) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = speechBackend({ withProject: true });
    backend.answer("rename_project", null);
    const app = await openTts(backend);
    await openProject(app);
    const leave = (type: string) => {
      const happened = new Event(type, { cancelable: true });
      act(() => void window.dispatchEvent(happened));
      return happened.defaultPrevented;
    };
    // Once the settings are saved, nothing is unsaved: a reload goes without asking.
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());
    expect(leave("beforeunload")).toBe(false);

    fireEvent.change(screen.getByRole("textbox", { name: en["tts.projectTitle"] }), { target: { value: "Notes, renamed" } });
    fireEvent.change(editor(), { target: { value: "Hello there, last words" } });
    expect(leave(event)).toBe(event === "beforeunload");
    expect(backend.callsOf("save_document").map((c) => [c.args, c.options])).toEqual([
      [
        { request: { projectId: "p1", originalText: "Hello there", normalizedText: "Hello there, last words", expectedRevision: 1 } },
        { keepalive: true },
      ],
    ]);
    expect(backend.callsOf("rename_project").map((c) => [c.args, c.options])).toEqual([
      [{ request: { id: "p1", title: "Notes, renamed" } }, { keepalive: true }],
    ]);
    // The page's later events and the delay send nothing again.
    leave("pagehide");
    await act(async () => vi.advanceTimersByTime(2000));
    expect(backend.callsOf("save_document")).toHaveLength(1);
    expect(backend.callsOf("rename_project")).toHaveLength(1);
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());
    expect(leave("beforeunload")).toBe(false);
  });

  it("saves text typed just before another view opens", async () => {
    const backend = speechBackend();
    const app = await openTts(backend);
    fireEvent.change(editor(), { target: { value: "Quick note" } });
    await app.open("Queue");
    await waitFor(() => expect(backend.callsOf("save_document").length).toBe(1));
    expect(backend.callsOf("create_project")).toHaveLength(1);
    expect(backend.callsOf("save_document")[0].args).toMatchObject({ request: { normalizedText: "Quick note" } });
  });

  it("keeps a project's editor read-only until its document has loaded and saves only its own text", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const projects = [project({ id: "p1", title: "Notes" }), project({ id: "p2", title: "Draft" })];
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    const loads = new Map<string, (text: string) => void>();
    backend.answer(
      "load_project",
      (args: { request: { id: string } }) =>
        new Promise((resolve) =>
          loads.set(args.request.id, (text) =>
            resolve({
              project: projects.find((p) => p.id === args.request.id),
              document: { originalText: text, normalizedText: text, revision: 1, updatedAt: 1 },
              ttsSettings: null,
            }),
          ),
        ),
    );
    const app = await openTts(backend);
    const openNamed = async (name: RegExp) => {
      await app.open("Projects");
      await app.user.click(screen.getByRole("button", { name }));
      await waitFor(() => expect(loads.size).toBeGreaterThan(0));
    };
    const typeWhileLoading = async () => {
      const area = editor() as HTMLTextAreaElement;
      expect(area.readOnly).toBe(true);
      // Both the saved indicator and the voice panel wait for the document.
      expect(screen.getAllByText(en["common.loading"])).toHaveLength(2);
      expect(screen.queryByText(en["common.unavailable"])).toBeNull();
      expect(screen.queryByText(en["common.saved"])).toBeNull();
      await app.user.type(area, "typed early");
      fireEvent.change(area, { target: { value: "typed early" } });
      await act(async () => vi.advanceTimersByTime(2000));
      expect(area.value).toBe("");
    };

    await openNamed(/Notes/);
    await typeWhileLoading();
    await act(async () => loads.get("p1")!("Six thousand characters of notes"));
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Six thousand characters of notes"));
    expect((editor() as HTMLTextAreaElement).readOnly).toBe(false);
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(screen.getByText(en["common.saved"])).toBeTruthy());
    fireEvent.change(editor(), { target: { value: "Six thousand characters of notes!" } });

    loads.clear();
    await openNamed(/Draft/);
    await typeWhileLoading();
    await act(async () => loads.get("p2")!("The draft"));
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("The draft"));
    await act(async () => vi.advanceTimersByTime(2000));
    expect(backend.callsOf("save_document").map((c) => c.args)).toEqual([
      {
        request: {
          projectId: "p1",
          originalText: "Six thousand characters of notes",
          normalizedText: "Six thousand characters of notes!",
          expectedRevision: 1,
        },
      },
    ]);
    expect(backend.callsOf("create_project")).toEqual([]);
  });

  it("starts a new document with the voice of en-US, and a project with its own locale's once its document has loaded", async () => {
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects: [project({ id: "p1", title: "Nota", locale: "ms-MY" })] }));
    backend.answer("list_voices", [voice("af", "system", "af-ZA"), voice("ms", "system", "ms-MY"), voice("en", "system", "en-GB")]);
    let finishLoad: () => void = () => {};
    backend.answer(
      "load_project",
      () =>
        new Promise((resolve) => {
          finishLoad = () =>
            resolve({
              project: project({ id: "p1", title: "Nota", locale: "ms-MY" }),
              document: { originalText: "Selamat pagi", normalizedText: "Selamat pagi", revision: 1, updatedAt: 1 },
              ttsSettings: null,
            });
        }),
    );
    const app = await openTts(backend);
    const chosen = () => (screen.getByRole("combobox", { name: "Voice" }) as HTMLSelectElement).value;
    await waitFor(() => expect(chosen()).toBe("en"));
    const filter = screen.getByRole("combobox", { name: en["tts.filterLanguage"] });
    expect(Array.from(filter.querySelectorAll("option")).map((o) => o.textContent)).toEqual([
      en["common.allLocales"],
      "Afrikaans (South Africa) — af-ZA",
      "British English — en-GB",
      "Malay (Malaysia) — ms-MY",
    ]);

    await app.open("Projects");
    await app.user.click(screen.getByRole("button", { name: /Nota/ }));
    await waitFor(() => expect(backend.callsOf("list_voices").length).toBe(2));
    await act(async () => finishLoad());
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Selamat pagi"));
    await waitFor(() => expect(chosen()).toBe("ms"));
    await waitFor(() =>
      expect(backend.callsOf("save_tts_project_settings").at(-1)?.args).toMatchObject({
        request: { projectId: "p1", settings: { voiceId: "ms" } },
      }),
    );
  });

  it("asks before sending text to a cloud engine and sends the acknowledgement", async () => {
    const openai: TtsEngine = { id: "openai", label: "OpenAI", location: "cloud", connected: true, provider: "openai", acknowledged: true };
    const backend = speechBackend({ engines: [systemEngine, openai] });
    backend.answer("preview_voice", null);
    const app = await openTts(backend);
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Engine" }), "openai");
    expect(screen.getByText("Cloud voice selected Text spoken with this engine is sent to the provider.")).toBeTruthy();
    await waitFor(() =>
      expect(backend.callsOf("list_voices").at(-1)?.args).toEqual({ request: { engineId: "openai" } }),
    );
    const preview = screen.getByRole("button", { name: "Preview voice" });
    await waitFor(() => expect((preview as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(preview);
    const dialog = screen.getByRole("dialog", { name: "Send text to a cloud provider?" });
    expect(within(dialog).getByText("My OpenAI will process the selected text in the global region.")).toBeTruthy();
    expect(within(dialog).getByText("The resulting voice is AI-generated and is not a human voice.")).toBeTruthy();
    await app.user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(backend.callsOf("preview_voice")).toEqual([]);
    await app.user.click(preview);
    await app.user.click(screen.getByRole("button", { name: "Send and preview" }));
    await waitFor(() => expect(backend.callsOf("preview_voice")).toHaveLength(1));
    expect(backend.callsOf("preview_voice")[0].args).toMatchObject({
      request: {
        engineId: "openai",
        voiceId: "v1",
        cloudAcknowledged: true,
        text: "Hello from Quorlen. This is a short voice preview.",
        projectId: null,
        pitch: 0,
        volume: 1,
        textEffects: [],
      },
    });
    expect(await screen.findByText("Voice preview is available in the installed desktop app.")).toBeTruthy();
  });

  it("plays a completed job's audio and shows a failure when it does not start within the limit", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = speechBackend({ withProject: true });
    backend.answer("synthesize", { jobId: "j1" });
    backend.answer("get_job_audio", audio("j1"));
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    const play = screen.getByRole("button", { name: "Play document" });
    await waitFor(() => expect((play as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(play);
    expect(await screen.findByText("Queued · Notes")).toBeTruthy();
    const request = (backend.callsOf("synthesize")[0].args as { request: Record<string, unknown> }).request;
    expect(request).toMatchObject({ projectId: "p1", text: "Hello there", locale: "en-US", cloudAcknowledged: false, pitch: 0, volume: 1 });
    expect(screen.getByRole("button", { name: "Preparing voice…" })).toBeTruthy();
    act(() => backend.emit("job-progress", job({ id: "j1", status: "completed", projectId: "p1" })));
    await waitFor(() => expect(backend.callsOf("get_job_audio")).toHaveLength(1));
    expect(screen.getByText("Completed · Notes")).toBeTruthy();
    const player = document.querySelector("audio:not([hidden])") as HTMLAudioElement;
    await waitFor(() => expect(player.getAttribute("src")).toBe("asset:/data/audio/j1.wav"));
    expect((screen.getByRole("button", { name: "Export audio" }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => vi.advanceTimersByTime(playbackStartLimitMs - 100));
    expect(screen.queryByText(en["error.generic"])).toBeNull();
    await act(async () => vi.advanceTimersByTime(200));
    expect(screen.getByText(en["error.generic"])).toBeTruthy();
    expect(screen.getByRole("button", { name: "Play document" })).toBeTruthy();
  });

  it("ignores the answers of a preparation that an edit made stale", async () => {
    const backend = speechBackend({ withProject: true });
    let answerSynthesis: (value: { jobId: string }) => void = () => {};
    backend.answer("synthesize", () => new Promise((resolve) => (answerSynthesis = resolve)));
    backend.answer("get_job_audio", audio("j1"));
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    const play = screen.getByRole("button", { name: "Play document" });
    await waitFor(() => expect((play as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(play);
    await waitFor(() => expect(backend.callsOf("synthesize")).toHaveLength(1));
    fireEvent.change(editor(), { target: { value: "Hello there!" } });
    await act(async () => answerSynthesis({ jobId: "j1" }));
    act(() => backend.emit("job-progress", job({ id: "j1", status: "completed", projectId: "p1" })));
    expect(screen.queryByText("Queued · Notes")).toBeNull();
    expect(backend.callsOf("get_job_audio")).toEqual([]);
    expect((screen.getByRole("button", { name: "Export audio" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("clears notices when an export starts, names the extension a refused name needs, and says saving", async () => {
    const backend = speechBackend({ withProject: true });
    backend.answer("get_project_audio", audio("j0"));
    const answers: Array<() => unknown> = [
      () => ({ status: "completed", conflictToken: null, fileName: "Notes.ogg" }),
      () => ({ status: "cancelled", conflictToken: null, fileName: null }),
      () => Promise.reject({ ...errorObject("error.validation"), safeDetails: { field: "export_path" } }),
    ];
    backend.answer("begin_audio_export", () => answers.shift()!());
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    const exportButton = screen.getByRole("button", { name: "Export audio" });
    await waitFor(() => expect((exportButton as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(exportButton);
    expect(await screen.findByText("Exported Notes.ogg")).toBeTruthy();
    await app.user.click(exportButton);
    await waitFor(() => expect(backend.callsOf("begin_audio_export")).toHaveLength(2));
    expect(screen.queryByText("Exported Notes.ogg")).toBeNull();
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Export format" }), "mp4");
    await app.user.click(exportButton);
    expect(await screen.findByText("Choose a file name ending in .mp4 in an existing folder.")).toBeTruthy();
    await app.user.selectOptions(screen.getByRole("combobox", { name: "Language" }), "ms-MY");
    expect(screen.getByText(ms["tts.exportPathRefused"].replace("{extension}", "mp4"))).toBeTruthy();

    fireEvent.change(screen.getByRole("textbox", { name: ms["tts.document"] }), { target: { value: "Hello there, again" } });
    expect(screen.getByText(ms["stt.saving"])).toBeTruthy();
    await waitFor(() => expect(screen.getByText(ms["common.saved"])).toBeTruthy());
  });

  it("a failed job resets the preparation", async () => {
    const backend = speechBackend({ withProject: true });
    backend.answer("synthesize", { jobId: "j2" });
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    const play = screen.getByRole("button", { name: "Play document" });
    await waitFor(() => expect((play as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(play);
    await screen.findByText("Queued · Notes");
    act(() => backend.emit("job-progress", job({ id: "j2", status: "failed", projectId: "p1" })));
    expect(screen.getByText("Failed · Notes")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: "Play document" })).toBeTruthy());
    expect(backend.callsOf("get_job_audio")).toEqual([]);
  });

  it("changing the engine drops the text effects", async () => {
    const other: TtsEngine = { ...systemEngine, id: "other", label: "Other voices" };
    const backend = speechBackend({ withProject: true, engines: [systemEngine, other], textEffects: true });
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    const mute = await screen.findByRole("button", { name: "Mute selection" });
    (editor() as HTMLTextAreaElement).setSelectionRange(6, 11);
    await app.user.click(mute);
    const legend = screen.getByRole("region", { name: "Text effects" });
    expect(within(legend).getByRole("button").textContent).toContain("“there”");
    await waitFor(() =>
      expect(backend.callsOf("save_tts_project_settings").at(-1)?.args).toMatchObject({
        request: { settings: { engineId: "system", textEffects: [{ start: 6, end: 11, kind: "mute" }] } },
      }),
    );

    await app.user.selectOptions(screen.getByRole("combobox", { name: "Engine" }), "other");
    expect(screen.queryByRole("region", { name: "Text effects" })).toBeNull();
    await waitFor(() =>
      expect(backend.callsOf("save_tts_project_settings").at(-1)?.args).toMatchObject({
        request: { settings: { engineId: "other", voiceId: "v1", textEffects: [] } },
      }),
    );
  });

  it("notices and the default title follow a change of language", async () => {
    const backend = speechBackend({ textEffects: true });
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const app = await openTts(backend);
    await app.user.click(await screen.findByRole("button", { name: "Mute selection" }));
    expect(screen.getByText(en["tts.selectTextForEffect"])).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Project title" }) as HTMLInputElement).value).toBe(en["tts.title"]);

    await app.user.selectOptions(screen.getByRole("combobox", { name: "Language" }), "ms-MY");
    expect(screen.getByText(ms["tts.selectTextForEffect"])).toBeTruthy();
    expect(screen.queryByText(en["tts.selectTextForEffect"])).toBeNull();
    expect((screen.getByRole("textbox", { name: ms["tts.projectTitle"] }) as HTMLInputElement).value).toBe(ms["tts.title"]);
  });
});

describe("a choice on a document saved in another window", () => {
  const changed = { ...errorObject("error.documentChanged", "document_changed") };

  // "Notes" loaded, then stored by another window; the first save of it is refused.
  function refusingBackend() {
    const projects = [project({ id: "p1", title: "Notes" }), project({ id: "p3", title: "Notes (copy)" })];
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    let loads = 0;
    backend.answer("load_project", () => {
      loads += 1;
      const text = loads === 1 ? "Hello there" : "Words of the other window";
      return { project: projects[0], document: { originalText: text, normalizedText: text, revision: loads, updatedAt: 1 }, ttsSettings: null };
    });
    let saves = 0;
    backend.answer("save_document", () => (++saves === 1 ? Promise.reject(changed) : { revision: 9 }));
    backend.answer("create_project", (args: { request: { title: string } }) => project({ id: "p5", title: args.request.title }));
    return backend;
  }

  const choices: Array<[string, (backend: FakeBackend) => Promise<void>]> = [
    [
      "changed.takeStored",
      async () => {
        await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Words of the other window"));
      },
    ],
    [
      "changed.keepMine",
      async (backend) => {
        await waitFor(() => expect(backend.callsOf("save_document").at(-1)?.args).toMatchObject({ request: { projectId: "p1", expectedRevision: 2 } }));
      },
    ],
    [
      "changed.copyMine",
      async (backend) => {
        // The list holds "Notes" and "Notes (copy)": the copy is titled as neither.
        await waitFor(() => expect(backend.callsOf("create_project")).toHaveLength(1));
        expect(backend.callsOf("create_project")[0].args).toMatchObject({ request: { title: "Notes (copy 2)" } });
        expect((screen.getByRole("textbox", { name: "Project title" }) as HTMLInputElement).value).toBe("Notes (copy 2)");
      },
    ],
  ];

  it.each(choices)("%s leaves the keyboard focus in the editor", async (choice, outcome) => {
    const backend = refusingBackend();
    const app = await openTts(backend);
    await app.open("Projects");
    await app.user.click(screen.getByRole("button", { name: "Notes" }));
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Hello there"));
    fireEvent.change(editor(), { target: { value: "Hello there, mine" } });
    const panel = (await screen.findByText(en["tts.documentChanged"])).closest("[role=alert]") as HTMLElement;
    const choose = await within(panel).findByRole("button", { name: en[choice as keyof typeof en] });
    await app.user.click(choose);
    await waitFor(() => expect(panel.isConnected).toBe(false));
    expect(document.activeElement).toBe(editor());
    await outcome(backend);
  });
});

describe("no file dialog", () => {
  it("an export that finds no file dialog says why and what to do, in the active language", async () => {
    const backend = speechBackend({ withProject: true });
    backend.answer("get_project_audio", audio("j0"));
    backend.reject("begin_audio_export", {
      ...errorObject("error.dialogUnavailable", "dialog_unavailable"),
      safeDetails: { cause: "no_display" },
    });
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const app = await openTts(backend);
    await openProject(app);
    await app.open("Text to Speech");
    const exportButton = screen.getByRole("button", { name: "Export audio" });
    await waitFor(() => expect((exportButton as HTMLButtonElement).disabled).toBe(false));
    await app.user.click(exportButton);
    const expected = (locale: InterfaceLocale) =>
      // Chinese sentences follow one another without a space.
      `${translate(locale, "error.dialogUnavailable")}${locale === "zh-CN" ? "" : " "}${translate(locale, "error.dialogNoDisplay")}`;
    await waitFor(() => expect(screen.getByText(expected("en"))).toBeTruthy());
    // The top bar's language choice shows the active language's own name.
    let shown = "English";
    for (const locale of ["ms-MY", "zh-CN"] as const) {
      await app.user.selectOptions(screen.getByDisplayValue(shown), locale);
      shown = localeOptions.find((option) => option.code === locale)!.label;
      expect(screen.getByText(expected(locale))).toBeTruthy();
    }
  });
});

describe("text to speech in each interface language", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  const inLocale = (locale: InterfaceLocale, projects = [] as ReturnType<typeof project>[]) =>
    snapshotWith({ projects, providers: [openaiProfile], settings: { ...defaultSettings(), locale } });
  const voiceSelect = (locale: InterfaceLocale) =>
    screen.getByRole("combobox", { name: translate(locale, "tts.voice") }) as HTMLSelectElement;

  it.each(locales)("counts a long document in the locale's number forms, and its time in minutes past the hour (%s)", async (locale) => {
    const backend = speechBackend();
    backend.answer("bootstrap_app", inLocale(locale));
    const app = await renderApp(backend);
    await app.open(translate(locale, "nav.tts"));
    fireEvent.change(screen.getByRole("textbox", { name: translate(locale, "tts.document") }), {
      target: { value: "word ".repeat(20000).trim() },
    });
    const footer = document.querySelector(".tts-counters") as HTMLElement;
    await waitFor(() => expect(footer.textContent).toContain(`${translate(locale, "tts.words")}: 20,000`));
    expect(footer.textContent).toContain(`${translate(locale, "tts.characters")}: 99,999`);
    // Nearly two hours at the usual rate, in minutes and seconds.
    expect(footer.textContent).toMatch(new RegExp(`${translate(locale, "tts.estimatedDuration")}: 1\\d{2}:\\d{2}$`));
  });

  it("counts Chinese by its words and estimates its time from them", async () => {
    const backend = speechBackend();
    backend.answer("bootstrap_app", inLocale("zh-CN"));
    const app = await renderApp(backend);
    await app.open(translate("zh-CN", "nav.tts"));
    fireEvent.change(screen.getByRole("textbox", { name: translate("zh-CN", "tts.document") }), {
      target: { value: "今天天气很好，我们一起去公园散步吧，好吗？" },
    });
    const footer = document.querySelector(".tts-counters") as HTMLElement;
    await waitFor(() => expect(footer.textContent).toContain(`${translate("zh-CN", "tts.words")}: 10`));
    expect(footer.textContent).toContain(`${translate("zh-CN", "tts.estimatedDuration")}: 00:03`);
  });

  // Every new project is given the locale en-US; the voice follows the language written in.
  const pageVoice: Record<InterfaceLocale, string> = { en: "america", "ms-MY": "malay", "zh-CN": "chinese" };
  it.each(locales)("a new document from the Dashboard speaks with a voice of the page's language (%s)", async (locale) => {
    const backend = speechBackend();
    backend.answer("bootstrap_app", inLocale(locale));
    backend.answer("list_voices", [
      voice("caribbean", "system", "en-029"),
      voice("malay", "system", "ms-MY"),
      voice("chinese", "system", "zh-CN"),
      voice("america", "system", "en-US"),
    ]);
    const app = await renderApp(backend);
    await app.user.click(screen.getByRole("button", { name: new RegExp(translate(locale, "dashboard.newTts")) }));
    await waitFor(() => expect(voiceSelect(locale).value).toBe(pageVoice[locale]));
    fireEvent.change(screen.getByRole("textbox", { name: translate(locale, "tts.document") }), { target: { value: "Hello" } });
    await waitFor(() => expect(backend.callsOf("create_project")).toHaveLength(1));
    expect(backend.callsOf("create_project")[0].args).toMatchObject({ request: { locale: "en-US" } });
  });

  it.each(locales)("a replacement that finds its text clears the last notice (%s)", async (locale) => {
    const backend = speechBackend();
    backend.answer("bootstrap_app", inLocale(locale));
    const app = await renderApp(backend);
    await app.open(translate(locale, "nav.tts"));
    fireEvent.change(screen.getByRole("textbox", { name: translate(locale, "tts.document") }), { target: { value: "one two" } });
    await app.user.click(screen.getByRole("button", { name: translate(locale, "tts.findReplace") }));
    const find = screen.getByRole("textbox", { name: translate(locale, "tts.find") });
    fireEvent.change(find, { target: { value: "three" } });
    await app.user.click(screen.getByRole("button", { name: translate(locale, "tts.replaceAll") }));
    expect(screen.getByText(translate(locale, "tts.noFindMatch"))).toBeTruthy();
    fireEvent.change(find, { target: { value: "two" } });
    fireEvent.change(screen.getByRole("textbox", { name: translate(locale, "tts.replaceWith") }), { target: { value: "2" } });
    await app.user.click(screen.getByRole("button", { name: translate(locale, "tts.replaceAll") }));
    expect((screen.getByRole("textbox", { name: translate(locale, "tts.document") }) as HTMLTextAreaElement).value).toBe("one 2");
    expect(screen.queryByText(translate(locale, "tts.noFindMatch"))).toBeNull();
  });

  it.each(locales)("names Ctrl only where the shell reports Linux (%s)", async (locale) => {
    for (const [os, key] of [["linux", "tts.keyboardHintCtrl"], [undefined, "tts.keyboardHint"]] as const) {
      const backend = speechBackend({ os });
      backend.answer("bootstrap_app", inLocale(locale));
      const app = await renderApp(backend);
      await app.open(translate(locale, "nav.tts"));
      expect(screen.getByText(translate(locale, key))).toBeTruthy();
      app.unmount();
    }
  });

  it.each(locales)("the voice panel reads loading, never unavailable, until a project's voices are in (%s)", async (locale) => {
    const backend = speechBackend({ withProject: true });
    backend.answer("bootstrap_app", inLocale(locale, [project({ id: "p1", title: "Notes", locale: "en-GB" })]));
    let answerVoices!: () => void;
    backend.answer(
      "list_voices",
      () => new Promise((resolve) => (answerVoices = () => resolve([voice("v1"), voice("v2", "system", "en-GB")]))),
    );
    const app = await renderApp(backend);
    await app.open(translate(locale, "nav.projects"));
    await app.user.click(screen.getByRole("button", { name: /Notes/ }));
    await waitFor(() => expect(backend.callsOf("list_voices")).toHaveLength(1));
    const panel = () => screen.getByRole("combobox", { name: translate(locale, "tts.engine") }).closest("aside")!;
    expect(within(panel()).getByText(translate(locale, "common.loading")).getAttribute("role")).toBe("status");
    expect(within(panel()).queryByText(translate(locale, "common.unavailable"))).toBeNull();
    await act(async () => answerVoices());
    await waitFor(() => expect(voiceSelect(locale).value).toBe("v2"));
    expect(within(panel()).queryByText(translate(locale, "common.loading"))).toBeNull();
  });
});

describe("a selected project that is gone", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  type Tr = (key: string) => string;
  const gone = { ...errorObject("error.validation"), safeDetails: { field: "project" } };

  // The speech backend with a project "Notes" of the given status, and an import that the
  // dialog cancels: its project is trashed, then deleted.
  function goneBackend(locale: InterfaceLocale, status: "active" | "trashed" = "active") {
    const backend = speechBackend();
    const notes = project({ id: "p1", title: "Notes", locale: "en-GB", status });
    backend.answer("bootstrap_app", snapshotWith({ projects: [notes], settings: { ...defaultSettings(), locale } }));
    backend.answer("create_project", (args: { request: { projectType: string; title: string } }) =>
      project({
        id: args.request.projectType === "tts_document" ? "p9" : "p2",
        title: args.request.title,
        projectType: args.request.projectType as "tts_document",
      }),
    );
    backend.answer("update_project_status", null);
    backend.answer("permanently_delete_project", null);
    backend.answer("get_stt_capability", sttCapability());
    backend.answer("load_stt_workspace", null);
    backend.answer("import_media_for_transcription", null);
    return backend;
  }

  const loadsOf = (backend: FakeBackend, id: string) =>
    backend.callsOf("load_project").filter((call) => (call.args as { request: { id: string } }).request.id === id).length;

  // Opens "Notes" from the given tab of Projects, in Text to Speech.
  async function openNotes(app: Awaited<ReturnType<typeof renderApp>>, t: Tr, tab: string) {
    await app.open(t("nav.projects"));
    await app.user.click(screen.getByRole("button", { name: t(tab) }));
    await app.user.click(screen.getByRole("button", { name: "Notes" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.tts"));
  }

  async function deleteNotes(app: Awaited<ReturnType<typeof renderApp>>, t: Tr, tab: string, button: string) {
    await app.open(t("nav.projects"));
    await app.user.click(screen.getByRole("button", { name: t(tab) }));
    const row = screen.getByRole("button", { name: "Notes" }).closest("li")!;
    await app.user.click(within(row).getByRole("button", { name: t(button) }));
    await app.user.click(within(screen.getByRole("dialog")).getByRole("button", { name: t(button) }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  }

  // Text to Speech opens on a new document that can be typed into, which becomes a new project.
  async function typesIntoNewDocument(backend: FakeBackend, t: Tr) {
    const document = screen.getByRole("textbox", { name: t("tts.document") }) as HTMLTextAreaElement;
    await waitFor(() => expect(document.readOnly).toBe(false));
    expect(document.value).toBe("");
    expect(screen.queryByText(t("error.validation"))).toBeNull();
    await waitFor(() => expect(screen.queryByText(t("common.loading"))).toBeNull());
    fireEvent.change(document, { target: { value: "Hello" } });
    expect(document.value).toBe("Hello");
    await waitFor(() => expect(backend.callsOf("create_project").filter((c) => JSON.stringify(c.args).includes("tts_document"))).toHaveLength(1));
    await waitFor(() =>
      expect(backend.callsOf("save_document").at(-1)?.args).toEqual({
        request: { projectId: "p9", originalText: "", normalizedText: "Hello", expectedRevision: 0 },
      }),
    );
  }

  const paths: Array<[string, (app: Awaited<ReturnType<typeof renderApp>>, t: Tr) => Promise<void>, "active" | "trashed", string]> = [
    // name, what happens to the project, its status at the start, its id
    [
      "moved to Trash from Projects",
      async (app, t) => {
        await openNotes(app, t, "projects.active");
        await deleteNotes(app, t, "projects.active", "common.delete");
      },
      "active",
      "p1",
    ],
    [
      "deleted for good from Projects",
      async (app, t) => {
        await openNotes(app, t, "projects.trash");
        await deleteNotes(app, t, "projects.trash", "projects.permanentDelete");
      },
      "trashed",
      "p1",
    ],
    [
      "made for an import whose dialog was cancelled",
      async (app, t) => {
        await app.open(t("nav.stt"));
        const start = screen.getByRole("button", { name: new RegExp(`^${t("stt.startImportProject")}`) }) as HTMLButtonElement;
        await waitFor(() => expect(start.disabled).toBe(false));
        await app.user.click(start);
      },
      "active",
      "p2",
    ],
  ];

  for (const locale of locales) {
    const t: Tr = (key) => translate(locale, key);

    it.each(paths)(`a project %s is no longer opened by Text to Speech (${locale})`, async (_name, remove, status, id) => {
      const backend = goneBackend(locale, status);
      const app = await renderApp(backend);
      await remove(app, t);
      if (id === "p2") await waitFor(() => expect(backend.callsOf("permanently_delete_project")).toHaveLength(1));
      const loads = loadsOf(backend, id);
      await app.open(t("nav.tts"));
      await typesIntoNewDocument(backend, t);
      // Nor from the Dashboard's new document, which opens empty and writable.
      await app.open(t("nav.dashboard"));
      await app.user.click(screen.getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }));
      await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.tts")));
      const document = screen.getByRole("textbox", { name: t("tts.document") }) as HTMLTextAreaElement;
      await waitFor(() => expect(document.readOnly).toBe(false));
      expect(document.value).toBe("");
      expect(loadsOf(backend, id)).toBe(loads);
      expect(screen.queryByRole("alert")).toBeNull();
    });

    it(`a project the store no longer holds opens as a new document and says so (${locale})`, async () => {
      const backend = goneBackend(locale);
      backend.reject("load_project", gone);
      const app = await renderApp(backend);
      await openNotes(app, t, "projects.active");
      expect((await screen.findByRole("alert")).textContent).toBe(t("tts.projectGone"));
      expect((screen.getByRole("textbox", { name: t("tts.projectTitle") }) as HTMLInputElement).value).toBe(t("tts.title"));
      await typesIntoNewDocument(backend, t);
      expect(backend.callsOf("create_project").at(-1)?.args).toEqual({
        request: { projectType: "tts_document", title: t("tts.title"), locale: "en-US" },
      });
      expect(loadsOf(backend, "p1")).toBe(1);
      // The project left the lists.
      await app.open(t("nav.dashboard"));
      expect(within(screen.getByRole("list", { name: t("dashboard.recentProjects") })).queryByText("Notes")).toBeNull();
    });
  }
});

describe("what text to speech says, and where", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  let scrolled: ReturnType<typeof vi.fn>;
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it.each(locales)("an export that finds no file dialog is an alert brought into view (%s)", async (locale) => {
    const t = (key: string) => translate(locale, key);
    // jsdom lays nothing out: what is checked is that the notice asks to be brought into view.
    scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled as unknown as Element["scrollIntoView"];
    const backend = speechBackend({ withProject: true });
    backend.answer("bootstrap_app", snapshotWith({
      projects: [project({ id: "p1", title: "Notes", locale: "en-GB" })],
      settings: { ...defaultSettings(), locale },
    }));
    backend.answer("get_project_audio", audio("j1"));
    backend.reject("begin_audio_export", {
      ...errorObject("error.dialogUnavailable", "dialog_unavailable"),
      safeDetails: { cause: "no_display" },
    });
    const app = await renderApp(backend);
    await app.open(t("nav.projects"));
    await app.user.click(screen.getByRole("button", { name: /Notes/ }));
    const exportButton = screen.getByRole("button", { name: t("tts.exportAudio") }) as HTMLButtonElement;
    await waitFor(() => expect(exportButton.disabled).toBe(false));
    await app.user.click(exportButton);
    const text = `${t("error.dialogUnavailable")}${locale === "zh-CN" ? "" : " "}${t("error.dialogNoDisplay")}`;
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(text);
    expect(screen.getAllByRole("status").some((status) => status.textContent === text)).toBe(false);
    const contexts = scrolled.mock.contexts as Element[];
    expect(contexts.some((element) => element.contains(alert))).toBe(true);
  });

  it.each(locales)("a title longer than the store keeps is said at its field, kept whole and not sent (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const backend = speechBackend({ withProject: true });
    backend.answer("bootstrap_app", snapshotWith({
      projects: [project({ id: "p1", title: "Notes", locale: "en-GB" })],
      settings: { ...defaultSettings(), locale },
    }));
    backend.answer("rename_project", null);
    const app = await renderApp(backend);
    await app.open(t("nav.projects"));
    await app.user.click(screen.getByRole("button", { name: /Notes/ }));
    const title = screen.getByRole("textbox", { name: t("tts.projectTitle") }) as HTMLInputElement;
    await waitFor(() => expect(title.value).toBe("Notes"));
    const long = "t".repeat(10_000);
    await app.user.tripleClick(title);
    await app.user.paste(long);
    fireEvent.blur(title);
    expect(title.value).toBe(long);
    expect(title.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(title.getAttribute("aria-describedby")!)!.textContent).toBe(
      t("common.titleTooLong", { max: 200, count: 10_000 }),
    );
    // Nor as the page goes: it asks first, since the title is not stored.
    const leaving = new Event("beforeunload", { cancelable: true });
    act(() => void window.dispatchEvent(leaving));
    act(() => void window.dispatchEvent(new Event("pagehide")));
    expect(leaving.defaultPrevented).toBe(true);
    expect(backend.callsOf("rename_project")).toHaveLength(0);
  });

  it.each(locales)("a new document gets one title from the Dashboard and from Projects (%s)", async (locale) => {
    const t = (key: string) => translate(locale, key);
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ settings: { ...defaultSettings(), locale } }));
    let created = 0;
    backend.answer("create_project", () => project({ id: `p${++created}`, title: `Created ${created}` }));
    const app = await renderApp(backend);
    await app.user.click(screen.getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }));
    fireEvent.change(screen.getByRole("textbox", { name: t("tts.document") }), { target: { value: "Hello" } });
    await waitFor(() => expect(backend.callsOf("create_project")).toHaveLength(1));
    await app.open(t("nav.projects"));
    await app.user.click(screen.getByRole("button", { name: t("projects.newTts") }));
    await waitFor(() => expect(backend.callsOf("create_project")).toHaveLength(2));
    const titles = backend.callsOf("create_project").map((call) => (call.args as { request: { title: string } }).request.title);
    expect(titles).toEqual([t("tts.title"), t("tts.title")]);
  });
});

describe("a document its project does not take", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  const goneProject = { ...errorObject("error.validation"), safeDetails: { field: "project" } };
  const storeFailure = { ...errorObject("error.generic", "database_operation_failed"), retryable: true };
  type LoadAnswer = () => unknown;

  // "Notes" (p1) of the given status; load_project answers from `loads` in turn (the last
  // one again once they run out); a new document becomes p9.
  function notesBackend(locale: InterfaceLocale, status: "active" | "archived", loads: LoadAnswer[] = []) {
    const backend = speechBackend();
    const notes = project({ id: "p1", title: "Notes", locale: "en-GB", status });
    backend.answer("bootstrap_app", snapshotWith({ projects: [notes], settings: { ...defaultSettings(), locale } }));
    const stored: LoadAnswer = () => ({
      project: notes,
      document: { originalText: "Hello there", normalizedText: "Hello there", revision: 1, updatedAt: 1 },
      ttsSettings: null,
    });
    const answers = loads.length > 0 ? [...loads] : [stored];
    // A new document (p9) loads as created: empty.
    const created = { current: null as ReturnType<typeof project> | null };
    backend.answer("load_project", (args: { request: { id: string } }) =>
      args.request.id === "p9" && created.current
        ? {
            project: created.current,
            document: { originalText: "", normalizedText: "", revision: 1, updatedAt: 1 },
            ttsSettings: null,
          }
        : (answers.length > 1 ? answers.shift()! : answers[0])(),
    );
    backend.answer("create_project", (args: { request: { title: string } }) => {
      created.current = project({ id: "p9", title: args.request.title });
      return created.current;
    });
    backend.answer("update_project_status", null);
    return { backend, stored };
  }

  const documentOf = (t: (key: string) => string) =>
    screen.getByRole("textbox", { name: t("tts.document") }) as HTMLTextAreaElement;
  const savesTo = (backend: FakeBackend, id: string) =>
    backend
      .callsOf("save_document")
      .map((call) => (call.args as { request: { projectId: string; normalizedText: string } }).request)
      .filter((request) => request.projectId === id)
      .map((request) => request.normalizedText);

  for (const locale of locales) {
    const t = (key: string, values?: Record<string, string>) => translate(locale, key, values);

    it(`an archived project's document is read-only until restored, and a new document starts elsewhere (${locale})`, async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { backend } = notesBackend(locale, "archived");
      const app = await renderApp(backend);
      const openArchived = async () => {
        await app.open(t("nav.projects"));
        await app.user.click(screen.getByRole("button", { name: t("projects.archived") }));
        await app.user.click(screen.getByRole("button", { name: "Notes" }));
        await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      };
      await openArchived();
      expect(documentOf(t).readOnly).toBe(true);
      expect(screen.getByText(t("tts.projectArchived"))).toBeTruthy();
      fireEvent.change(documentOf(t), { target: { value: "Hello there, typed" } });
      await act(async () => vi.advanceTimersByTime(2000));
      expect(documentOf(t).value).toBe("Hello there");
      expect(backend.callsOf("save_document")).toEqual([]);
      expect(backend.callsOf("save_tts_project_settings")).toEqual([]);
      expect(screen.queryByText(t("error.validation"))).toBeNull();

      // The Dashboard's new document is a new one, not the archived one.
      await app.open(t("nav.dashboard"));
      const loads = backend.callsOf("load_project").length;
      await app.user.click(screen.getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }));
      await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.tts")));
      await waitFor(() => expect(documentOf(t).readOnly).toBe(false));
      expect(documentOf(t).value).toBe("");
      expect(screen.queryByText(t("tts.projectArchived"))).toBeNull();
      expect(backend.callsOf("load_project")).toHaveLength(loads);

      await openArchived();
      await app.user.click(screen.getByRole("button", { name: t("common.restore") }));
      expect(backend.callsOf("update_project_status").at(-1)?.args).toEqual({ request: { id: "p1", status: "active" } });
      await waitFor(() => expect(documentOf(t).readOnly).toBe(false));
      expect(screen.queryByText(t("tts.projectArchived"))).toBeNull();
      fireEvent.change(documentOf(t), { target: { value: "Hello there, restored" } });
      await act(async () => vi.advanceTimersByTime(700));
      await waitFor(() => expect(savesTo(backend, "p1")).toEqual(["Hello there, restored"]));
      await waitFor(() => expect(screen.getByText(t("common.saved"))).toBeTruthy());
    });

    it.each([
      ["archived", "tts.projectArchivedKept"],
      ["trashed", "tts.projectTrashedKept"],
    ] as const)(`a save refused because the project was %s elsewhere keeps every word as a new document (${locale})`, async (status, kept) => {
      const notes = project({ id: "p1", title: "Notes", locale: "en-GB" });
      const { backend, stored } = notesBackend(locale, "active");
      backend.answer("load_project", (() => {
        let calls = 0;
        return () => {
          calls += 1;
          const loaded = stored() as { project: typeof notes };
          return calls === 1 ? loaded : { ...loaded, project: { ...notes, status } };
        };
      })());
      backend.answer("save_document", (args: { request: { projectId: string } }) =>
        args.request.projectId === "p1" ? Promise.reject(goneProject) : null,
      );
      const app = await renderApp(backend);
      await app.open(t("nav.projects"));
      await app.user.click(screen.getByRole("button", { name: "Notes" }));
      await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      fireEvent.change(documentOf(t), { target: { value: "Hello there, kept" } });
      expect(await screen.findByText(t(kept))).toBeTruthy();
      await waitFor(() => expect(savesTo(backend, "p9")).toEqual(["Hello there, kept"]));
      expect(backend.callsOf("create_project").at(-1)?.args).toMatchObject({ request: { projectType: "tts_document", title: "Notes" } });
      await waitFor(() => expect(screen.getByText(t("common.saved"))).toBeTruthy());
      expect(documentOf(t).readOnly).toBe(false);
      expect(screen.queryByText(t("error.validation"))).toBeNull();
      // The project stays as the other tab left it; later keys go to the new document.
      expect(backend.callsOf("update_project_status")).toEqual([]);
      fireEvent.change(documentOf(t), { target: { value: "Hello there, kept and more" } });
      await waitFor(() => expect(savesTo(backend, "p9").at(-1)).toBe("Hello there, kept and more"));
    });

    it.each([
      ["a store failure", storeFailure],
      ["a refused project", goneProject],
    ])(`a save answered with %s for a project deleted elsewhere keeps the text as a new document (${locale})`, async (_name, refusal) => {
      const { backend, stored } = notesBackend(locale, "active", [() => stored(), () => Promise.reject(goneProject)]);
      backend.answer("save_document", (args: { request: { projectId: string } }) =>
        args.request.projectId === "p1" ? Promise.reject(refusal) : null,
      );
      const app = await renderApp(backend);
      await app.open(t("nav.projects"));
      await app.user.click(screen.getByRole("button", { name: "Notes" }));
      await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      fireEvent.change(documentOf(t), { target: { value: "Hello there, every word" } });
      expect(await screen.findByText(t("tts.projectGoneKept"))).toBeTruthy();
      expect(documentOf(t).readOnly).toBe(false);
      expect(documentOf(t).value).toBe("Hello there, every word");
      await waitFor(() => expect(savesTo(backend, "p9")).toEqual(["Hello there, every word"]));
      expect(backend.callsOf("create_project").at(-1)?.args).toMatchObject({ request: { projectType: "tts_document", title: "Notes" } });
      await waitFor(() => expect(screen.getByText(t("common.saved"))).toBeTruthy());
      expect(screen.queryByText(t("error.generic"))).toBeNull();
      // Later keys go to the new document.
      fireEvent.change(documentOf(t), { target: { value: "Hello there, every word and more" } });
      await waitFor(() => expect(savesTo(backend, "p9").at(-1)).toBe("Hello there, every word and more"));
    });

    it(`a save another program's hold on the store refuses keeps the words, says so and is sent until stored (${locale})`, async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { backend } = notesBackend(locale, "active");
      const busy = { ...errorObject("error.databaseBusy", "database_busy"), retryable: true };
      let refusals = 2;
      backend.answer("save_document", () => (refusals-- > 0 ? Promise.reject(busy) : { revision: 2 }));
      const app = await renderApp(backend);
      await app.open(t("nav.projects"));
      await app.user.click(screen.getByRole("button", { name: "Notes" }));
      await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      fireEvent.change(documentOf(t), { target: { value: "Hello there, typed" } });
      await act(async () => vi.advanceTimersByTime(700));
      const waiting = t("tts.saveFailed", { reason: t("tts.saveWaitsForStore") });
      expect(await screen.findByText(waiting)).toBeTruthy();
      expect(documentOf(t).value).toBe("Hello there, typed");
      expect(documentOf(t).readOnly).toBe(false);
      // Sent again by itself, the same words, until the store takes them.
      await act(async () => vi.advanceTimersByTime(2000));
      await waitFor(() => expect(savesTo(backend, "p1")).toEqual(Array(3).fill("Hello there, typed")));
      await waitFor(() => expect(screen.getByText(t("common.saved"))).toBeTruthy());
      expect(backend.callsOf("load_project").length).toBe(1);
      expect(backend.callsOf("create_project")).toEqual([]);
      expect(screen.queryByRole("alert")).toBeNull();
    });

    it(`a new document another program's hold on the store refuses keeps the words and is made once it is free (${locale})`, async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { backend } = notesBackend(locale, "active");
      const busy = { ...errorObject("error.databaseBusy", "database_busy"), retryable: true };
      let refusals = 2;
      backend.answer("create_project", (args: { request: { title: string } }) =>
        refusals-- > 0 ? Promise.reject(busy) : project({ id: "p9", title: args.request.title }),
      );
      backend.answer("save_document", { revision: 1 });
      const app = await renderApp(backend);
      await app.user.click(screen.getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }));
      fireEvent.change(documentOf(t), { target: { value: "Fresh words" } });
      await act(async () => vi.advanceTimersByTime(700));
      const waiting = t("tts.saveFailed", { reason: t("tts.saveWaitsForStore") });
      expect(await screen.findByText(waiting)).toBeTruthy();
      expect(documentOf(t).value).toBe("Fresh words");
      await act(async () => vi.advanceTimersByTime(2000));
      await waitFor(() => expect(savesTo(backend, "p9")).toEqual(["Fresh words"]));
      expect(backend.callsOf("create_project")).toHaveLength(3);
      await waitFor(() => expect(screen.getByText(t("common.saved"))).toBeTruthy());
      expect(screen.queryByRole("alert")).toBeNull();
    });

    it(`the indicator shows the outcome of the latest save, never saving once all have answered (${locale})`, async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { backend } = notesBackend(locale, "active");
      const answers: Array<{ resolve: () => void; reject: (reason: unknown) => void }> = [];
      backend.answer(
        "save_document",
        () => new Promise<void>((resolve, reject) => answers.push({ resolve: () => resolve(), reject })),
      );
      const app = await renderApp(backend);
      await app.open(t("nav.projects"));
      await app.user.click(screen.getByRole("button", { name: "Notes" }));
      await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      const failedText = t("tts.saveFailed", { reason: t("error.generic") });

      // A store failure of a project that is there: the text stays, and the reason is told.
      fireEvent.change(documentOf(t), { target: { value: "Hello there, one" } });
      await waitFor(() => expect(answers).toHaveLength(1));
      expect(screen.getByText(t("stt.saving"))).toBeTruthy();
      await act(async () => answers[0].reject(storeFailure));
      expect(await screen.findByText(failedText)).toBeTruthy();
      expect(screen.getByRole("alert").textContent).toBe(t("error.generic"));
      expect(documentOf(t).value).toBe("Hello there, one");

      // A failure of an older save does not stand for the newer one, which goes after it.
      fireEvent.change(documentOf(t), { target: { value: "Hello there, two" } });
      await waitFor(() => expect(answers).toHaveLength(2));
      fireEvent.change(documentOf(t), { target: { value: "Hello there, three" } });
      await act(async () => vi.advanceTimersByTime(700));
      expect(answers).toHaveLength(2);
      await act(async () => answers[1].reject(storeFailure));
      await waitFor(() => expect(backend.callsOf("load_project")).toHaveLength(3));
      await waitFor(() => expect(answers).toHaveLength(3));
      expect(screen.getByText(t("stt.saving"))).toBeTruthy();
      await act(async () => answers[2].resolve());
      expect(screen.getByText(t("common.saved"))).toBeTruthy();
      expect(screen.queryByText(failedText)).toBeNull();
    });
    it(`a late success of an older save never shows the newer edit as saved (${locale})`, async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { backend } = notesBackend(locale, "active");
      const answers: Array<() => void> = [];
      backend.answer("save_document", () => new Promise<void>((resolve) => answers.push(() => resolve())));
      const app = await renderApp(backend);
      await app.open(t("nav.projects"));
      await app.user.click(screen.getByRole("button", { name: "Notes" }));
      await waitFor(() => expect(documentOf(t).value).toBe("Hello there"));
      fireEvent.change(documentOf(t), { target: { value: "Hello there, one" } });
      await waitFor(() => expect(answers).toHaveLength(1));
      // The newer save goes once the older one has answered, with the revision it stored.
      fireEvent.change(documentOf(t), { target: { value: "Hello there, two" } });
      await act(async () => vi.advanceTimersByTime(700));
      expect(answers).toHaveLength(1);
      await act(async () => answers[0]());
      expect(screen.getByText(t("stt.saving"))).toBeTruthy();
      expect(screen.queryByText(t("common.saved"))).toBeNull();
      await waitFor(() => expect(answers).toHaveLength(2));
      expect(backend.callsOf("save_document").map((c) => (c.args as { request: { expectedRevision: number } }).request.expectedRevision)).toEqual([1, 2]);
      await act(async () => answers[1]());
      expect(await screen.findByText(t("common.saved"))).toBeTruthy();
    });
  }
});

describe("a document saved in another window", () => {
  const changed = { ...errorObject("error.documentChanged", "document_changed") };

  it("a refused save keeps the words typed; leaving for another project stores them as a new document and opens the one chosen", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const projects = [project({ id: "p1", title: "Notes" }), project({ id: "p2", title: "Draft" })];
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    let p1Loads = 0;
    backend.answer("load_project", (args: { request: { id: string } }) => {
      const id = args.request.id;
      if (id === "p1") p1Loads += 1;
      const text = id === "p2" ? "The draft" : p1Loads === 1 ? "Hello there" : "Words of the other window";
      return {
        project: projects.find((p) => p.id === id),
        document: { originalText: text, normalizedText: text, revision: p1Loads, updatedAt: 1 },
        ttsSettings: null,
      };
    });
    backend.answer("save_document", (args: { request: { projectId: string } }) =>
      args.request.projectId === "p1" ? Promise.reject(changed) : { revision: 1 },
    );
    backend.answer("create_project", project({ id: "p5", title: "Notes" }));
    const app = await openTts(backend);
    await openProject(app);

    fireEvent.change(editor(), { target: { value: "Hello there, mine" } });
    const refusal = await screen.findByText(en["tts.documentChanged"]);
    const panel = refusal.closest("[role=alert]") as HTMLElement;
    await waitFor(() =>
      expect((within(panel).getByRole("textbox", { name: en["changed.storedText"] }) as HTMLTextAreaElement).value).toBe(
        "Words of the other window",
      ),
    );
    expect((editor() as HTMLTextAreaElement).value).toBe("Hello there, mine");
    expect(screen.getByText(`Not saved: ${en["error.documentChanged"]}`)).toBeTruthy();
    // Nothing more goes to that project until a choice is made.
    fireEvent.change(editor(), { target: { value: "Hello there, mine, and more" } });
    await act(async () => vi.advanceTimersByTime(2000));
    expect(backend.callsOf("save_document")).toHaveLength(1);

    await app.open("Projects");
    // The view gone to says where the words went, under the copy's own title.
    const said = en["changed.keptAsCopy"].replace("{from}", "Notes").replace("{title}", "Notes (copy)");
    expect((await screen.findByText(said)).getAttribute("role")).toBe("status");
    await app.user.click(screen.getByRole("button", { name: /Draft/ }));
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("The draft"));
    expect(screen.queryByText(said)).toBeNull();
    // The copy and its text in one request.
    expect(backend.callsOf("create_project").map((c) => c.args)).toEqual([
      { request: { projectType: "tts_document", title: "Notes (copy)", locale: "en-US", text: "Hello there, mine, and more" } },
    ]);
    expect(backend.callsOf("save_document").filter((c) => (c.args as { request: { projectId: string } }).request.projectId === "p5")).toHaveLength(0);
  });
});

describe("a reload while a save is refused", () => {
  const changed = { ...errorObject("error.documentChanged", "document_changed") };
  const copyTitle = "Notes (copy)";
  const said = en["changed.keptAsCopy"].replace("{from}", "Notes").replace("{title}", copyTitle);

  // "Notes" as the store holds it: another window's text; the copy listed once it is made.
  function reloadedBackend(copyListed: boolean) {
    const projects = [project({ id: "p1", title: "Notes" }), ...(copyListed ? [project({ id: "p5", title: copyTitle })] : [])];
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    backend.answer("load_project", () => ({
      project: projects[0],
      document: { originalText: "", normalizedText: "Words of the other window", revision: 2, updatedAt: 1 },
      ttsSettings: null,
    }));
    backend.answer("create_project", (args: { request: { title: string } }) => project({ id: "p6", title: args.request.title }));
    return backend;
  }

  // `arrived`: the copy's request, sent as the page went, reached the program before the
  // reloaded page read the projects.
  it.each([
    ["the copy's request arrived", true],
    ["the copy's request was lost", false],
  ])("the words typed are made a copy in one request, and the reloaded page says so once with its title (%s)", async (_name, arrived) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const projects = [project({ id: "p1", title: "Notes" })];
    const backend = speechBackend();
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    backend.answer("load_project", () => ({
      project: projects[0],
      document: { originalText: "", normalizedText: "Hello there", revision: 1, updatedAt: 1 },
      ttsSettings: null,
    }));
    backend.answer("save_document", () => Promise.reject(changed));
    backend.answer("create_project", project({ id: "p5", title: copyTitle }));
    const app = await openTts(backend);
    await openProject(app);
    fireEvent.change(editor(), { target: { value: "Hello there, mine" } });
    await act(async () => vi.advanceTimersByTime(700));
    expect(await screen.findByText(en["tts.documentChanged"])).toBeTruthy();

    // F5: the page asks first, and the user may stay and choose; nothing is made yet.
    const asking = new Event("beforeunload", { cancelable: true });
    act(() => void window.dispatchEvent(asking));
    expect(asking.defaultPrevented).toBe(true);
    expect(backend.callsOf("create_project")).toHaveLength(0);
    // Answered Leave: the page goes, and the copy goes with its words in one request.
    act(() => void window.dispatchEvent(new Event("pagehide")));
    expect(backend.callsOf("create_project")).toEqual([
      {
        command: "create_project",
        args: { request: { projectType: "tts_document", title: copyTitle, locale: "en-US", text: "Hello there, mine" } },
        options: { keepalive: true },
      },
    ]);
    expect(backend.callsOf("save_document").filter((c) => (c.args as { request: { projectId: string } }).request.projectId !== "p1")).toHaveLength(0);
    app.unmount();
    vi.useRealTimers();

    // The same address in a new page: the project opens as stored, and the page says where
    // the words went, once.
    const reloaded = reloadedBackend(arrived);
    await renderApp(reloaded);
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Words of the other window"));
    expect((await screen.findByText(said)).getAttribute("role")).toBe("status");
    expect(reloaded.callsOf("create_project").map((c) => c.args)).toEqual(
      arrived ? [] : [{ request: { projectType: "tts_document", title: copyTitle, locale: "en-US", text: "Hello there, mine" } }],
    );
    cleanup();

    const third = reloadedBackend(true);
    await renderApp(third);
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe("Words of the other window"));
    expect(screen.queryByText(said)).toBeNull();
    expect(third.callsOf("create_project")).toHaveLength(0);
  });
});

describe("a document brought to the front", () => {
  const changed = { ...errorObject("error.documentChanged", "document_changed") };

  // A store of one document that another window may write to; a load can be held until
  // released, as a slow answer is.
  function storeBackend() {
    const backend = speechBackend({ withProject: true });
    const store = { text: "Hello there", revision: 1, hold: false };
    const held: Array<() => void> = [];
    backend.answer("load_project", (args: { request: { id: string } }) => {
      if (args.request.id === "p2") {
        return { project: project({ id: "p2", title: "Draft" }), document: { originalText: "", normalizedText: "The draft", revision: 1, updatedAt: 1 }, ttsSettings: null };
      }
      // As the store holds it when the answer leaves.
      const answer = () => ({
        project: project({ id: "p1", title: "Notes", locale: "en-GB" }),
        document: { originalText: store.text, normalizedText: store.text, revision: store.revision, updatedAt: 1 },
        ttsSettings: null,
      });
      return store.hold ? new Promise((resolve) => held.push(() => resolve(answer()))) : answer();
    });
    backend.answer("save_document", (args: { request: { normalizedText: string; expectedRevision: number } }) => {
      if (args.request.expectedRevision !== store.revision) return Promise.reject(changed);
      store.text = args.request.normalizedText;
      store.revision += 1;
      return { revision: store.revision };
    });
    const release = async () => {
      await act(async () => {
        for (const answer of held.splice(0)) answer();
      });
    };
    return { backend, store, release };
  }

  async function openStored(backend: FakeBackend) {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const app = await openTts(backend);
    await openProject(app);
    // The settings of the opened project are saved once; then nothing is unsaved.
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());
    return app;
  }

  const toFront = () => act(() => void window.dispatchEvent(new Event("focus")));

  it("with typed words on their way it reads nothing; words typed while its answer comes are never replaced by it", async () => {
    const { backend, store, release } = storeBackend();
    await openStored(backend);
    const area = editor() as HTMLTextAreaElement;

    fireEvent.change(area, { target: { value: "Hello there, mine" } });
    const reads = backend.callsOf("load_project").length;
    toFront();
    expect(backend.callsOf("load_project")).toHaveLength(reads);
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(store.text).toBe("Hello there, mine"));
    await waitFor(() => expect(screen.getByText("Saved")).toBeTruthy());

    // Nothing unsaved: the read goes; another window stores meanwhile and the user types
    // before the answer lands.
    store.hold = true;
    toFront();
    expect(backend.callsOf("load_project")).toHaveLength(reads + 1);
    store.text = "Words of the other window";
    store.revision += 1;
    fireEvent.change(area, { target: { value: "Hello there, mine, and more" } });
    await release();
    expect(area.value).toBe("Hello there, mine, and more");
    // The save carries the revision this window read, and is refused over the other's words.
    await act(async () => vi.advanceTimersByTime(700));
    expect(await screen.findByText(en["tts.documentChanged"])).toBeTruthy();
    expect(backend.callsOf("save_document").at(-1)?.args).toMatchObject({
      request: { normalizedText: "Hello there, mine, and more", expectedRevision: 2 },
    });
    expect(area.value).toBe("Hello there, mine, and more");
    expect(store.text).toBe("Words of the other window");
  });

  it("other words keep the caret and selection where they were in the text around them; the same words set nothing", async () => {
    const { backend, store, release } = storeBackend();
    await openStored(backend);
    const area = editor() as HTMLTextAreaElement;
    area.focus();
    // "there" selected; another window adds words before it.
    area.setSelectionRange(6, 11);
    store.text = "Well, Hello there";
    store.revision = 2;
    store.hold = true;
    toFront();
    await release();
    expect(area.value).toBe("Well, Hello there");
    expect([area.selectionStart, area.selectionEnd]).toEqual([12, 17]);
    expect(document.activeElement).toBe(area);

    // Stored again with the same words: the editor is left as it is.
    area.setSelectionRange(3, 3);
    store.revision = 3;
    const written = vi.spyOn(area, "value", "set");
    const reads = backend.callsOf("load_project").length;
    toFront();
    expect(backend.callsOf("load_project")).toHaveLength(reads + 1);
    await release();
    expect(written).not.toHaveBeenCalled();
    expect([area.selectionStart, area.selectionEnd]).toEqual([3, 3]);
  });

  it("a refusal pending: Use the stored text drops the typed words, Keep mine stores them over the revision shown", async () => {
    const { backend, store } = storeBackend();
    await openStored(backend);
    const area = editor() as HTMLTextAreaElement;
    store.text = "From another window";
    store.revision = 5;
    fireEvent.change(area, { target: { value: "Hello there, typed" } });
    await act(async () => vi.advanceTimersByTime(700));
    const panel = () => screen.getByText(en["tts.documentChanged"]).closest("[role=alert]") as HTMLElement;
    await waitFor(() => expect(within(panel()).getByRole("button", { name: en["changed.keepMine"] })).toBeTruthy());

    fireEvent.click(within(panel()).getByRole("button", { name: en["changed.keepMine"] }));
    await waitFor(() => expect(store.text).toBe("Hello there, typed"));
    expect(backend.callsOf("save_document").at(-1)?.args).toMatchObject({ request: { expectedRevision: 5 } });
    expect(screen.queryByText(en["tts.documentChanged"])).toBeNull();

    // Refused again, then the stored text taken: the editor shows it, and the next edit is
    // stored over it.
    store.text = "Another window again";
    store.revision = 9;
    fireEvent.change(area, { target: { value: "Hello there, typed twice" } });
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(within(panel()).getByRole("button", { name: en["changed.takeStored"] })).toBeTruthy());
    fireEvent.click(within(panel()).getByRole("button", { name: en["changed.takeStored"] }));
    expect(area.value).toBe("Another window again");
    expect(screen.getByText("Saved")).toBeTruthy();
    fireEvent.change(area, { target: { value: "Another window again, and on" } });
    await act(async () => vi.advanceTimersByTime(700));
    await waitFor(() => expect(store.text).toBe("Another window again, and on"));
  });

  // The address names another project, or one that is gone, while a save is refused: what was
  // typed is stored as a new document, and the editor shows the place named.
  it.each([
    ["another project", "#tts/p2", "The draft"],
    ["a project that is gone", "#tts/deleted", ""],
  ])("the address turning to %s with a refusal pending keeps the typed words as a new document", async (_name, hash, shown) => {
    const { backend, store } = storeBackend();
    const projects = [project({ id: "p1", title: "Notes", locale: "en-GB" }), project({ id: "p2", title: "Draft" })];
    backend.answer("bootstrap_app", snapshotWith({ projects, providers: [openaiProfile] }));
    backend.answer("create_project", project({ id: "p5", title: "Notes" }));
    await openStored(backend);
    store.text = "From another window";
    store.revision = 5;
    fireEvent.change(editor(), { target: { value: "Hello there, typed" } });
    await act(async () => vi.advanceTimersByTime(700));
    expect(await screen.findByText(en["tts.documentChanged"])).toBeTruthy();

    act(() => {
      window.location.hash = hash;
    });
    await waitFor(() => expect((editor() as HTMLTextAreaElement).value).toBe(shown));
    // The copy and its text in one request.
    await waitFor(() =>
      expect(backend.callsOf("create_project").map((c) => c.args)).toEqual([
        { request: { projectType: "tts_document", title: "Notes (copy)", locale: "en-GB", text: "Hello there, typed" } },
      ]),
    );
    expect(backend.callsOf("save_document").filter((c) => (c.args as { request: { projectId: string } }).request.projectId === "p5")).toHaveLength(0);
    expect(store.text).toBe("From another window");
  });
});
