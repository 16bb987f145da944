import { act, render, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../api/sampleData";
import type { HistoryEvent } from "../api/types";
import { FakeBackend, errorObject, job, project, snapshotWith } from "../testing/fakeBackend";
import {
  AppStateProvider,
  applyJobProgress,
  automaticUpdateCheckDelayMs,
  isOlderJobState,
  useAppState,
  type AppState,
} from "./AppStateProvider";

function mount(backend: FakeBackend) {
  const current: { state: AppState } = {} as { state: AppState };
  function Probe() {
    current.state = useAppState();
    return null;
  }
  const view = render(
    <AppStateProvider backend={backend}>
      <Probe />
    </AppStateProvider>,
  );
  return { current, unmount: view.unmount };
}

async function mounted(backend: FakeBackend) {
  const result = mount(backend);
  await waitFor(() => expect(result.current.state.loading).toBe(false));
  return result;
}

function history(count: number, newest = 10_000): HistoryEvent[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `h${i}`,
    eventType: "job_queued",
    entityId: null,
    safeMetadata: {},
    createdAt: newest - i,
  }));
}

afterEach(() => {
  vi.useRealTimers();
});

describe("useAppState", () => {
  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAppState())).toThrow(
      "useAppState must be used within AppStateProvider",
    );
  });
});

describe("start-up inside the shell", () => {
  it("starts empty and loading, then takes the bootstrap answer", async () => {
    let answer!: (value: unknown) => void;
    const backend = new FakeBackend().answer("bootstrap_app", () => new Promise((r) => (answer = r)));
    const { current } = mount(backend);
    expect(current.state.loading).toBe(true);
    expect(current.state.snapshot).toEqual(snapshotWith({ dataRoot: "" }));
    expect(current.state.updateStatus.state).toBe("not_checked");

    const answered = snapshotWith({ projects: [project({ id: "p1", title: "A" })], recentHistory: history(3) });
    await act(async () => answer(answered));
    expect(current.state.loading).toBe(false);
    expect(current.state.snapshot).toEqual(answered);
    expect(current.state.historyCursor).toEqual({ before: 9_998, beforeId: "h2" });
    expect(backend.callsOf("bootstrap_app")).toHaveLength(1);
  });

  it("keeps the empty snapshot and remembers the failure when bootstrap fails", async () => {
    const failure = errorObject("error.generic", "database_operation_failed");
    const backend = new FakeBackend().reject("bootstrap_app", failure);
    const { current } = await mounted(backend);
    expect(current.state.error).toEqual(failure);
    expect(current.state.snapshot.projects).toEqual([]);
    expect(current.state.snapshot.settings).toEqual(defaultSettings());
  });

  it("takes the cached update status and ignores its failure", async () => {
    const status = { ...(await mounted(new FakeBackend())).current.state.updateStatus, state: "available" };
    const backend = new FakeBackend().answer("get_update_status", status);
    const { current } = await mounted(backend);
    await waitFor(() => expect(current.state.updateStatus.state).toBe("available"));

    const failing = await mounted(new FakeBackend());
    expect(failing.current.state.updateStatus.state).toBe("not_checked");
  });

  it("checks for updates automatically 15 seconds after start, silently", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = new FakeBackend();
    const { current, unmount } = await mounted(backend);
    expect(backend.callsOf("check_for_updates")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(automaticUpdateCheckDelayMs));
    expect(backend.callsOf("check_for_updates")).toEqual([
      { command: "check_for_updates", args: { manual: false } },
    ]);
    expect(current.state.updateStatus.state).toBe("not_checked");
    expect(current.state.error).toBeNull();
    unmount();

    const early = new FakeBackend();
    const second = await mounted(early);
    second.unmount();
    await act(async () => vi.advanceTimersByTime(automaticUpdateCheckDelayMs));
    expect(early.callsOf("check_for_updates")).toHaveLength(0);
    expect(early.listenerCount("job-progress")).toBe(0);
  });
});

describe("outside the shell", () => {
  it("works on the sample snapshot and subscribes to nothing", async () => {
    const backend = new FakeBackend({ inShell: false }).answer("bootstrap_app", () => new Promise(() => {}));
    const { current } = mount(backend);
    const sample = current.state.snapshot;
    expect(sample.projects).toHaveLength(4);
    expect(sample.jobs.map((j) => j.status)).toEqual(["running", "queued", "completed", "failed"]);
    expect(sample.providers.map((p) => [p.provider, p.connected])).toEqual([
      ["azure", false],
      ["amazon", false],
      ["openai", false],
      ["google", false],
      ["ibm", false],
    ]);
    expect(sample.pronunciations).toHaveLength(1);
    expect(sample.recoveryCount).toBe(1);
    expect(sample.recentHistory).toHaveLength(1);
    expect(sample.settings.locale).toBe("en");
    expect(current.state.updateStatus.state).toBe("up_to_date");
    expect(backend.listenerCount("job-progress")).toBe(0);
    expect(backend.callsOf("get_update_status")).toHaveLength(0);
  });
});

describe("job-progress", () => {
  it("replaces a known job in place and puts an unknown one where the store lists it", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ jobs: [job({ id: "a", status: "running" }), job({ id: "b", status: "queued" })] }),
    });
    const { current } = await mounted(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    act(() => backend.emit("job-progress", job({ id: "b", status: "running", completedUnits: 2 })));
    expect(current.state.snapshot.jobs.map((j) => [j.id, j.status])).toEqual([
      ["a", "running"],
      ["b", "running"],
    ]);
    act(() => backend.emit("job-progress", job({ id: "c", status: "queued" })));
    expect(current.state.snapshot.jobs.map((j) => j.id)).toEqual(["a", "b", "c"]);
  });

  // The store lists running, then queued, then the rest, each by queue position.
  const listed = () => [
    job({ id: "run", status: "running", queuePosition: 2, updatedAt: 40 }),
    job({ id: "q1", status: "queued", queuePosition: 3, updatedAt: 30 }),
    job({ id: "q2", status: "queued", queuePosition: 4, updatedAt: 30 }),
    job({ id: "done", status: "completed", queuePosition: 0, updatedAt: 10 }),
    job({ id: "failed", status: "failed", retryable: true, queuePosition: 1, updatedAt: 20 }),
  ];
  it.each([
    ["a new queued job last in the queue", { id: "new", status: "queued", queuePosition: 5 }, ["run", "q1", "q2", "new", "done", "failed"]],
    ["a new running job after the running one", { id: "new", status: "running", queuePosition: 5 }, ["run", "new", "q1", "q2", "done", "failed"]],
    ["a job that finished among the finished ones", { id: "run", status: "completed", queuePosition: 2 }, ["q1", "q2", "done", "failed", "run"]],
    ["a queued job that was cancelled among the finished ones", { id: "q1", status: "cancelled", queuePosition: 3 }, ["run", "q2", "done", "failed", "q1"]],
    ["a queued job that started after the running one", { id: "q1", status: "running", queuePosition: 3 }, ["run", "q1", "q2", "done", "failed"]],
    ["a retried job last in the queue", { id: "failed", status: "queued", retryCount: 1, queuePosition: 5 }, ["run", "q1", "q2", "failed", "done"]],
  ] as const)("places %s", (_name, change, order) => {
    const jobs = listed();
    const incoming = job({ ...jobs.find((j) => j.id === change.id), ...change, updatedAt: 50 });
    const placed = applyJobProgress(jobs, incoming);
    expect(placed.map((j) => j.id)).toEqual(order);
    expect(placed.find((j) => j.id === change.id)).toEqual(incoming);
  });

  it.each([
    ["a later change of the same round", { updatedAt: 11 }, false],
    ["an earlier change of the same round", { updatedAt: 9 }, true],
    ["a later status in the same millisecond", { status: "completed" }, false],
    ["an earlier status in the same millisecond", { status: "queued" }, true],
    ["the same state again", {}, false],
    ["a change of an earlier round, however late", { retryCount: 0, updatedAt: 99 }, true],
    ["the first change of a new round, however early", { retryCount: 2, status: "queued", updatedAt: 1 }, false],
  ] as const)("judges %s as older: %s", (_name, change, older) => {
    const shown = job({ id: "a", status: "running", retryCount: 1, updatedAt: 10 });
    const incoming = job({ ...shown, ...change });
    expect(isOlderJobState(incoming, shown)).toBe(older);
    expect(applyJobProgress([shown], incoming)).toEqual([older ? shown : incoming]);
  });

});

describe("operations", () => {
  it("creates a project with the locale en-US, first in the list and selected", async () => {
    const created = project({ id: "new", title: "Draft" });
    const backend = new FakeBackend({ snapshot: snapshotWith({ projects: [project({ id: "old", title: "Old" })] }) });
    backend.answer("create_project", created);
    const { current } = await mounted(backend);
    await act(() => current.state.createProject("tts_document", "Draft"));
    expect(backend.callsOf("create_project")[0].args).toEqual({
      request: { projectType: "tts_document", title: "Draft", locale: "en-US" },
    });
    expect(current.state.snapshot.projects.map((p) => p.id)).toEqual(["new", "old"]);
    expect(current.state.selectedProjectId).toBe("new");
  });

  it("opens a project in the view of its type; choosing stt forgets the project", async () => {
    const { current } = await mounted(new FakeBackend());
    act(() => current.state.openProject(project({ id: "s", title: "S", projectType: "stt_import" })));
    expect([current.state.view, current.state.selectedProjectId]).toEqual(["stt", "s"]);
    act(() => current.state.setView("stt"));
    expect([current.state.view, current.state.selectedProjectId]).toEqual(["stt", null]);
    act(() => current.state.openProject(project({ id: "t", title: "T" })));
    act(() => current.state.setView("tts"));
    expect([current.state.view, current.state.selectedProjectId]).toEqual(["tts", "t"]);
  });

  it("changes settings at once and goes back to the stored ones when saving fails", async () => {
    const stored = { ...defaultSettings(), locale: "zh-CN" };
    let reject!: (reason: unknown) => void;
    const backend = new FakeBackend({ snapshot: snapshotWith({ settings: stored }) });
    backend.answer("save_settings", () => new Promise((_, r) => (reject = r)));
    const { current } = await mounted(backend);

    const wanted = { ...stored, locale: "ms-MY" };
    let saving!: Promise<void>;
    act(() => {
      saving = current.state.updateSettings(wanted);
    });
    expect(current.state.snapshot.settings.locale).toBe("ms-MY");
    expect(backend.callsOf("save_settings")[0].args).toEqual({ request: wanted });
    const failure = errorObject("error.validation");
    await act(async () => {
      reject(failure);
      await expect(saving).rejects.toEqual(failure);
    });
    expect(current.state.snapshot.settings).toEqual(stored);
  });

  it("keeps settings changed while the bootstrap answer is on its way", async () => {
    let answer!: (value: unknown) => void;
    const backend = new FakeBackend().answer("bootstrap_app", () => new Promise((resolve) => (answer = resolve)));
    backend.answer("save_settings", (args: { request: unknown }) => args.request);
    const { current } = mount(backend);
    const wanted = { ...defaultSettings(), locale: "ms-MY" };
    await act(() => current.state.updateSettings(wanted));
    await act(async () => answer(snapshotWith({ projects: [project({ id: "p", title: "P" })] })));
    await waitFor(() => expect(current.state.loading).toBe(false));
    expect(current.state.snapshot.projects.map((p) => p.id)).toEqual(["p"]);
    expect(current.state.snapshot.settings).toEqual(wanted);
    // A later failed save goes back to what the store took, not to the older answer.
    backend.reject("save_settings", errorObject("error.generic"));
    await act(async () => {
      await expect(current.state.updateSettings({ ...wanted, theme: "dark" })).rejects.toBeTruthy();
    });
    expect(current.state.snapshot.settings).toEqual(wanted);
  });

  it("keeps settings that were stored", async () => {
    const backend = new FakeBackend().answer("save_settings", (args: { request: unknown }) => args.request);
    const { current } = await mounted(backend);
    await act(() => current.state.updateSettings({ ...defaultSettings(), theme: "dark" }));
    backend.reject("save_settings", errorObject("error.generic"));
    await act(async () => {
      await expect(current.state.updateSettings({ ...defaultSettings(), locale: "zh-CN" })).rejects.toBeTruthy();
    });
    expect(current.state.snapshot.settings).toEqual({ ...defaultSettings(), theme: "dark" });
  });

  it("pages history with the cursor and calls nothing without one", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ recentHistory: history(50) }) });
    backend.answer("list_history", { items: history(2, 100), nextBefore: null, nextBeforeId: null });
    const { current } = await mounted(backend);
    expect(current.state.historyCursor).toEqual({ before: 9_951, beforeId: "h49" });

    await act(() => current.state.loadMoreHistory());
    expect(backend.callsOf("list_history")[0].args).toEqual({
      request: { before: 9_951, limit: 50, beforeId: "h49" },
    });
    expect(current.state.snapshot.recentHistory).toHaveLength(52);
    expect(current.state.historyCursor).toBeNull();

    await act(() => current.state.loadMoreHistory());
    expect(backend.callsOf("list_history")).toHaveLength(1);

    backend.answer("list_history", { items: history(1), nextBefore: 77, nextBeforeId: "h0" });
    await act(() => current.state.refreshHistory());
    expect(backend.callsOf("list_history")[1].args).toEqual({ request: { before: null, limit: 50 } });
    expect(current.state.snapshot.recentHistory).toHaveLength(1);
    expect(current.state.historyCursor).toEqual({ before: 77, beforeId: "h0" });

    backend.answer("clear_history", null);
    await act(() => current.state.clearHistory());
    expect(current.state.snapshot.recentHistory).toEqual([]);
    expect(current.state.historyCursor).toBeNull();
  });

  it("keeps a newer state than a job list answer's, and drops the jobs the answer leaves out", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        jobs: [
          job({ id: "run", status: "running", queuePosition: 1, updatedAt: 10 }),
          job({ id: "q1", status: "queued", queuePosition: 2, updatedAt: 10 }),
          job({ id: "q2", status: "queued", queuePosition: 3, updatedAt: 10 }),
          job({ id: "done", status: "completed", queuePosition: 0, updatedAt: 5 }),
        ],
      }),
    });
    // The move was answered from the store before the running job ended.
    let respond!: (value: unknown) => void;
    backend.answer("move_job", () => new Promise((r) => (respond = r)));
    const { current } = await mounted(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    let moving!: Promise<void>;
    act(() => {
      moving = current.state.moveJob("q2", "up");
    });
    const ended = job({ id: "run", status: "completed", completedUnits: 4, queuePosition: 1, updatedAt: 20 });
    act(() => backend.emit("job-progress", ended));
    await act(async () => {
      respond([
        job({ id: "run", status: "running", queuePosition: 1, updatedAt: 10 }),
        job({ id: "q2", status: "queued", queuePosition: 2, updatedAt: 15 }),
        job({ id: "q1", status: "queued", queuePosition: 3, updatedAt: 15 }),
      ]);
      await moving;
    });
    expect(current.state.snapshot.jobs.map((j) => [j.id, j.status])).toEqual([
      ["q2", "queued"],
      ["q1", "queued"],
      ["run", "completed"],
    ]);
    expect(current.state.snapshot.jobs[2]).toEqual(ended);
  });

  it("puts new history events on top of the loaded pages, and starts again when the first page holds none shown", async () => {
    const shown = history(50);
    const backend = new FakeBackend({ snapshot: snapshotWith({ recentHistory: shown }) });
    const fresh = { ...history(1, 20_000)[0], id: "fresh" };
    backend.answer("list_history", { items: [fresh, ...shown.slice(0, 49)], nextBefore: 9_952, nextBeforeId: "h48" });
    const { current } = await mounted(backend);
    await act(() => current.state.loadNewHistory());
    expect(backend.callsOf("list_history")[0].args).toEqual({ request: { before: null, limit: 50 } });
    expect(current.state.snapshot.recentHistory.map((e) => e.id)).toEqual(["fresh", ...shown.map((e) => e.id)]);
    expect(current.state.historyCursor).toEqual({ before: 9_951, beforeId: "h49" });

    const newer = history(50, 90_000).map((e) => ({ ...e, id: `n${e.id}` }));
    backend.answer("list_history", { items: newer, nextBefore: 5, nextBeforeId: "nh49" });
    await act(() => current.state.loadNewHistory());
    expect(current.state.snapshot.recentHistory).toEqual(newer);
    expect(current.state.historyCursor).toEqual({ before: 5, beforeId: "nh49" });
  });

  it("opens Providers on the tab asked for; the navigation opens it on its first", async () => {
    const { current } = await mounted(new FakeBackend());
    act(() => current.state.openProviders("stt"));
    expect([current.state.view, current.state.providersTab]).toEqual(["providers", "stt"]);
    act(() => current.state.setView("queue"));
    act(() => current.state.setView("providers"));
    expect([current.state.view, current.state.providersTab]).toEqual(["providers", "tts"]);
  });

  it("applies the answers of the queue commands", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        jobs: [
          job({ id: "b", status: "queued", queuePosition: 1 }),
          job({ id: "a", status: "failed", retryable: true, queuePosition: 0 }),
        ],
      }),
    });
    const retried = job({ id: "a", status: "queued", retryCount: 1, queuePosition: 2, updatedAt: 2 });
    backend.answer("retry_job", retried);
    backend.answer("move_job", [{ ...retried, queuePosition: 1 }, job({ id: "b", status: "queued", queuePosition: 2 })]);
    const { current } = await mounted(backend);
    await act(() => current.state.retryJob("a"));
    expect(backend.callsOf("retry_job")[0].args).toEqual({ request: { id: "a" } });
    expect(current.state.snapshot.jobs).toEqual([job({ id: "b", status: "queued", queuePosition: 1 }), retried]);
    await act(() => current.state.moveJob("a", "up"));
    expect(backend.callsOf("move_job")[0].args).toEqual({ request: { id: "a", direction: "up" } });
    expect(current.state.snapshot.jobs.map((j) => j.id)).toEqual(["a", "b"]);
    backend.reject("cancel_job", errorObject("error.validation"));
    await act(async () => {
      await expect(current.state.cancelJob("b")).rejects.toMatchObject({ messageKey: "error.validation" });
    });
    expect(current.state.snapshot.jobs.map((j) => j.id)).toEqual(["a", "b"]);
  });

  // A short job's events can overtake the command's answer: the answer, older than the row
  // shown, must not bring back a state the store has left.
  it.each([
    {
      command: "retry_job",
      shown: job({ id: "a", status: "failed", retryable: true, updatedAt: 100 }),
      answer: job({ id: "a", status: "queued", retryCount: 1, updatedAt: 200 }),
      events: [
        job({ id: "a", status: "running", retryCount: 1, updatedAt: 201 }),
        job({ id: "a", status: "completed", retryCount: 1, completedUnits: 4, updatedAt: 202 }),
      ],
      act: (state: AppState) => state.retryJob("a"),
    },
    {
      command: "cancel_job",
      shown: job({ id: "a", status: "queued", updatedAt: 100 }),
      answer: job({ id: "a", status: "cancelled", updatedAt: 200 }),
      events: [
        job({ id: "a", status: "running", updatedAt: 150 }),
        job({ id: "a", status: "completed", completedUnits: 4, updatedAt: 201 }),
      ],
      act: (state: AppState) => state.cancelJob("a"),
    },
  ])("keeps the completed row when $command answers after the job's events", async ({ command, shown, answer, events, act: run }) => {
    let respond!: (value: unknown) => void;
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs: [shown] }) });
    backend.answer(command, () => new Promise((r) => (respond = r)));
    const { current } = await mounted(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    let pending!: Promise<void>;
    act(() => {
      pending = run(current.state);
    });
    for (const event of events) act(() => backend.emit("job-progress", event));
    expect(current.state.snapshot.jobs[0].status).toBe("completed");
    await act(async () => {
      respond(answer);
      await pending;
    });
    expect(current.state.snapshot.jobs).toEqual([events[events.length - 1]]);
  });

  it("takes an answer that is newer than the row shown, and drops an event older than it", async () => {
    let respond!: (value: unknown) => void;
    const backend = new FakeBackend({
      snapshot: snapshotWith({ jobs: [job({ id: "a", status: "running", updatedAt: 100 })] }),
    });
    backend.answer("cancel_job", () => new Promise((r) => (respond = r)));
    const { current } = await mounted(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    let pending!: Promise<void>;
    act(() => {
      pending = current.state.cancelJob("a");
    });
    act(() => backend.emit("job-progress", job({ id: "a", status: "running", completedUnits: 1, updatedAt: 150 })));
    await act(async () => {
      respond(job({ id: "a", status: "cancelled", completedUnits: 0, updatedAt: 160 }));
      await pending;
    });
    act(() => backend.emit("job-progress", job({ id: "a", status: "running", completedUnits: 2, updatedAt: 155 })));
    expect(current.state.snapshot.jobs[0]).toMatchObject({ status: "cancelled", updatedAt: 160 });
  });

  it("marks a manual update check while it runs", async () => {
    let answer!: (value: unknown) => void;
    const backend = new FakeBackend();
    const { current } = await mounted(backend);
    backend.answer("check_for_updates", () => new Promise((r) => (answer = r)));
    let check!: Promise<unknown>;
    act(() => {
      check = current.state.checkForUpdates();
    });
    expect(current.state.checkingForUpdates).toBe(true);
    expect(backend.callsOf("check_for_updates")[0].args).toEqual({ manual: true });
    const status = { ...current.state.updateStatus, state: "up_to_date" };
    await act(async () => {
      answer(status);
      await check;
    });
    expect(current.state.checkingForUpdates).toBe(false);
    expect(current.state.updateStatus).toEqual(status);
  });
});
