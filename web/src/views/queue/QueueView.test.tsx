import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HistoryEvent } from "../../api/types";
import { defaultSettings } from "../../api/sampleData";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, job, project, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

function events(count: number, type = "job_queued"): HistoryEvent[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `e${i}`,
    eventType: type,
    entityId: null,
    safeMetadata: {},
    // Noon of 15 January in the local time zone, which dates are shown in.
    createdAt: new Date(2026, 0, 15, 12).getTime() - i,
  }));
}

async function openQueue(backend: FakeBackend, locale: InterfaceLocale = "en") {
  const app = await renderApp(backend);
  await app.open(translate(locale, "nav.queue"));
  return app;
}

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];

function inLocale(locale: InterfaceLocale, fields: Parameters<typeof snapshotWith>[0]) {
  return snapshotWith({ ...fields, settings: { ...defaultSettings(), locale } });
}

function shownOrder() {
  return screen.getAllByRole("listitem").map((r) => r.dataset.jobId).filter(Boolean);
}

function rowOf(id: string) {
  return screen.getAllByRole("listitem").find((r) => r.dataset.jobId === id)!;
}

describe("queue", () => {
  it("offers moves among queued jobs only, disabled at both ends", async () => {
    const jobs = [
      job({ id: "r", status: "running" }),
      job({ id: "q1", status: "queued" }),
      job({ id: "q2", status: "queued" }),
      job({ id: "q3", status: "queued" }),
      job({ id: "c", status: "completed" }),
    ];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    backend.answer("move_job", [jobs[0], jobs[2], jobs[1], jobs[3], jobs[4]]);
    const { user } = await openQueue(backend);
    const disabled = (id: string, direction: "up" | "down") =>
      within(rowOf(id)).getByRole("button", { name: `Move Job ${id} ${direction}` }).hasAttribute("disabled");
    expect(within(rowOf("r")).queryByRole("button", { name: /^Move/ })).toBeNull();
    expect([disabled("q1", "up"), disabled("q1", "down")]).toEqual([true, false]);
    expect([disabled("q2", "up"), disabled("q2", "down")]).toEqual([false, false]);
    expect([disabled("q3", "up"), disabled("q3", "down")]).toEqual([false, true]);

    await user.click(within(rowOf("q2")).getByRole("button", { name: "Move Job q2 up" }));
    expect(backend.callsOf("move_job")[0].args).toEqual({ request: { id: "q2", direction: "up" } });
    await waitFor(() =>
      expect(screen.getAllByRole("listitem").map((r) => r.dataset.jobId).filter(Boolean)).toEqual([
        "r",
        "q2",
        "q1",
        "q3",
        "c",
      ]),
    );
  });

  it("lists jobs queued since the page opened after the queued ones, and moves the job named", async () => {
    const jobs = [job({ id: "r", status: "running" }), job({ id: "q1", status: "queued" }), job({ id: "c", status: "completed" })];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    backend.answer("move_job", []);
    const { user } = await openQueue(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    act(() => backend.emit("job-progress", job({ id: "n1", status: "queued" })));
    act(() => backend.emit("job-progress", job({ id: "n2", status: "queued" })));
    expect(screen.getAllByRole("listitem").map((r) => r.dataset.jobId).filter(Boolean)).toEqual(["r", "q1", "n1", "n2", "c"]);
    const disabled = (id: string, direction: "up" | "down") =>
      within(rowOf(id)).getByRole("button", { name: `Move Job ${id} ${direction}` }).hasAttribute("disabled");
    expect([disabled("q1", "up"), disabled("n2", "down")]).toEqual([true, true]);
    await user.click(within(rowOf("n1")).getByRole("button", { name: "Move Job n1 up" }));
    expect(backend.callsOf("move_job").map((c) => c.args)).toEqual([{ request: { id: "n1", direction: "up" } }]);
  });

  it("lists jobs of one group and queue position newest change first, and a job with the same keys after those shown", async () => {
    // As the store lists them.
    const jobs = [
      job({ id: "run", status: "running", queuePosition: 1, updatedAt: 10 }),
      job({ id: "q", status: "queued", queuePosition: 2, updatedAt: 10 }),
      job({ id: "new", status: "completed", queuePosition: 0, updatedAt: 30 }),
      job({ id: "old", status: "failed", queuePosition: 0, updatedAt: 20 }),
    ];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    await openQueue(backend);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    expect(shownOrder()).toEqual(["run", "q", "new", "old"]);
    act(() => backend.emit("job-progress", { ...jobs[0], status: "completed", queuePosition: 0, updatedAt: 40 }));
    expect(shownOrder()).toEqual(["q", "run", "new", "old"]);
    act(() => backend.emit("job-progress", { ...jobs[1], status: "cancelled", queuePosition: 0, updatedAt: 25 }));
    expect(shownOrder()).toEqual(["run", "new", "q", "old"]);
    act(() => backend.emit("job-progress", job({ id: "same", status: "failed", queuePosition: 0, updatedAt: 20 })));
    expect(shownOrder()).toEqual(["run", "new", "q", "old", "same"]);
  });

  it("shows each job's details and actions", async () => {
    const jobs = [
      job({ id: "a", status: "queued", engineLocation: "cloud", completedUnits: 0, totalUnits: 0 }),
      job({ id: "b", status: "failed", errorCode: "app_interrupted", retryable: true, completedUnits: 1, totalUnits: 3 }),
      job({ id: "c", status: "failed", errorCode: "provider_request_rejected", completedUnits: 1200, totalUnits: 25000 }),
      job({ id: "d", status: "failed", errorCode: "storage_full", retryable: true }),
      job({ id: "e", status: "failed", errorCode: "provider_service_unavailable", retryable: true }),
      job({ id: "f", status: "failed", errorCode: "provider_response_invalid", retryable: true }),
      job({ id: "g", status: "failed", errorCode: "audio_too_large" }),
    ];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    await openQueue(backend);
    const a = within(rowOf("a"));
    expect(a.getByText("Text to speech")).toBeTruthy();
    expect(a.getByText("Cloud")).toBeTruthy();
    expect(a.getByRole("progressbar").getAttribute("max")).toBe("1");
    expect(a.getByRole("button", { name: "Cancel Job a" })).toBeTruthy();
    const b = within(rowOf("b"));
    expect(b.getByText("The app closed while this job was running. You can retry it.")).toBeTruthy();
    expect(b.getByText("1/3")).toBeTruthy();
    expect(b.getByRole("button", { name: "Retry Job b" })).toBeTruthy();
    expect(b.queryByRole("button", { name: /^Cancel/ })).toBeNull();
    expect(b.queryByRole("progressbar")).toBeNull();
    expect(
      within(rowOf("c")).getByText("The provider rejected this request. Review the voice, region, and account limits."),
    ).toBeTruthy();
    expect(within(rowOf("c")).queryByRole("button", { name: /^Retry/ })).toBeNull();
    // Counts in the locale's number forms.
    expect(within(rowOf("c")).getByText("1,200/25,000")).toBeTruthy();
    const d = within(rowOf("d"));
    expect(d.getByText("The disk that holds the Quorlen data folder is full. Free some space on it, then try again.")).toBeTruthy();
    expect(d.getByRole("button", { name: "Retry Job d" })).toBeTruthy();
    expect(within(rowOf("e")).getByText("The service is not available right now. Try again later.")).toBeTruthy();
    expect(within(rowOf("f")).getByText(/^The service answered with something other than what was asked for/)).toBeTruthy();
    // A code without words of its own has the generic text, never the code itself.
    expect(within(rowOf("g")).getByText("Something went wrong. Your data was not discarded.")).toBeTruthy();
    expect(screen.queryByText(/_/)).toBeNull();
  });

  it.each(locales)("puts finished and cancelled jobs where the store lists them, and names each button's job (%s)", async (locale) => {
    const jobs = [
      job({ id: "run", label: "Harbour tour", status: "running", queuePosition: 1, updatedAt: 10 }),
      job({ id: "q1", label: "Lighthouse", status: "queued", queuePosition: 2, updatedAt: 10 }),
      job({ id: "q2", label: "Ferry notes", status: "queued", queuePosition: 3, updatedAt: 10 }),
      job({ id: "old", label: "Old story", status: "failed", retryable: true, queuePosition: 0, updatedAt: 5 }),
    ];
    const backend = new FakeBackend({ snapshot: inLocale(locale, { jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    backend.answer("cancel_job", { ...jobs[2], status: "cancelled", updatedAt: 30 });
    const { user } = await openQueue(backend, locale);
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    const named = (id: string, key: string, label: string) =>
      within(rowOf(id)).getByRole("button", { name: translate(locale, key, { job: label }) });
    expect(named("q1", "queue.moveJobUp", "Lighthouse").hasAttribute("disabled")).toBe(true);
    expect(named("q1", "queue.moveJobDown", "Lighthouse").hasAttribute("disabled")).toBe(false);
    expect(named("q2", "queue.moveJobDown", "Ferry notes").hasAttribute("disabled")).toBe(true);
    expect(named("run", "queue.cancelJob", "Harbour tour")).toBeTruthy();
    expect(named("old", "queue.retryJob", "Old story")).toBeTruthy();

    act(() => backend.emit("job-progress", { ...jobs[0], status: "completed", completedUnits: 4, updatedAt: 20 }));
    act(() => backend.emit("job-progress", { ...jobs[1], status: "running", updatedAt: 21 }));
    expect(shownOrder()).toEqual(["q1", "q2", "old", "run"]);
    expect(within(rowOf("run")).getByText(translate(locale, "queue.completed"))).toBeTruthy();

    await user.click(named("q2", "queue.cancelJob", "Ferry notes"));
    expect(backend.callsOf("cancel_job")[0].args).toEqual({ request: { id: "q2" } });
    await waitFor(() => expect(shownOrder()).toEqual(["q1", "old", "run", "q2"]));
    expect(within(rowOf("q2")).getByText(translate(locale, "queue.cancelled"))).toBeTruthy();
  });

  it.each(locales)("names apart the buttons of two jobs of one title by their place in the list (%s)", async (locale) => {
    const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
    const jobs = [
      job({ id: "a", label: "Harbour", status: "queued", projectId: "p1" }),
      job({ id: "b", label: "Harbour", status: "queued", projectId: "p2" }),
      job({ id: "c", label: "Lighthouse", status: "failed", retryable: true }),
      job({ id: "d", label: "Lighthouse", status: "completed" }),
    ];
    const backend = new FakeBackend({ snapshot: inLocale(locale, { jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    await openQueue(backend, locale);
    const names = (id: string) => within(rowOf(id)).getAllByRole("button").map((b) => b.getAttribute("aria-label"));
    const first = t("queue.jobNumbered", { job: "Harbour", number: 1 });
    const second = t("queue.jobNumbered", { job: "Harbour", number: 2 });
    expect(names("a")).toEqual([t("queue.moveJobUp", { job: first }), t("queue.moveJobDown", { job: first }), t("queue.cancelJob", { job: first })]);
    expect(names("b")).toEqual([t("queue.moveJobUp", { job: second }), t("queue.moveJobDown", { job: second }), t("queue.cancelJob", { job: second })]);
    // Jobs of one project keep their title as their name.
    expect(names("c")).toEqual([t("queue.retryJob", { job: "Lighthouse" })]);
    expect(within(rowOf("b")).getByRole("progressbar", { name: second })).toBeTruthy();
  });

  it.each(locales)("keeps the history pages it has loaded when new events arrive, new ones on top (%s)", async (locale) => {
    const older = events(50, "project_renamed");
    const backend = new FakeBackend({
      snapshot: inLocale(locale, { jobs: [job({ id: "j1", status: "queued" })] }),
    });
    const firstPages = [
      { items: older, nextBefore: 1, nextBeforeId: "e49" },
      { items: [{ ...events(1, "job_started")[0], id: "new" }, ...older.slice(0, 49)], nextBefore: 2, nextBeforeId: "e48" },
    ];
    backend.answer("list_history", (args: { request: { before: number | null } }) =>
      args.request.before === null
        ? firstPages.shift()
        : { items: events(3, "job_cancelled").map((e) => ({ ...e, id: `p2-${e.id}` })), nextBefore: null, nextBeforeId: null },
    );
    const { user } = await openQueue(backend, locale);
    const list = await screen.findByRole("list", { name: translate(locale, "history.title") });
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(50));
    await user.click(screen.getByRole("button", { name: translate(locale, "history.loadMore") }));
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(53));

    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    act(() => backend.emit("job-progress", job({ id: "j1", status: "running" })));
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(54));
    const rows = within(list).getAllByRole("listitem");
    expect(rows[0].textContent).toContain(translate(locale, "history.jobStarted"));
    expect(within(list).getAllByText(translate(locale, "history.jobCancelled"))).toHaveLength(3);
    expect(backend.callsOf("list_history").map((c) => c.args)).toEqual([
      { request: { before: null, limit: 50 } },
      { request: { before: 1, limit: 50, beforeId: "e49" } },
      { request: { before: null, limit: 50 } },
    ]);
  });

  it("shows the fixed notice when an action fails and clears it on the next one", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs: [job({ id: "a", status: "queued" })] }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    backend.reject("cancel_job", errorObject("error.validation"));
    const { user } = await openQueue(backend);
    await user.click(screen.getByRole("button", { name: "Cancel Job a" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The queue action could not be completed."));
    backend.answer("clear_completed_jobs", []);
    await user.click(screen.getByRole("button", { name: "Clear completed" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByText("The queue is empty.")).toBeTruthy();
  });

  it("loads history on opening and offers more from 50 items", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ recentHistory: events(1) }) });
    backend.answer("list_history", (args: { request: { before: number | null } }) =>
      args.request.before === null
        ? { items: events(50, "project_renamed"), nextBefore: 42, nextBeforeId: "x" }
        : { items: events(3, "something_new"), nextBefore: null, nextBeforeId: null },
    );
    const { user } = await openQueue(backend);
    expect(backend.callsOf("list_history")[0].args).toEqual({ request: { before: null, limit: 50 } });
    const list = await screen.findByRole("list", { name: "History" });
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(50));
    expect(within(list).getAllByText("Project renamed")).toHaveLength(50);
    expect(within(list).getAllByText(/^Jan 15, 2026, 1[12]:\d\d\s[AP]M$/)).toHaveLength(50);

    await user.click(screen.getByRole("button", { name: "Load more" }));
    expect(backend.callsOf("list_history")[1].args).toEqual({ request: { before: 42, limit: 50, beforeId: "x" } });
    await waitFor(() => expect(within(list).getAllByText("Activity")).toHaveLength(3));
    // That was the last page.
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();

    backend.answer("clear_history", null);
    await user.click(screen.getByRole("button", { name: "Clear history" }));
    await waitFor(() => expect(screen.getByText("No activity yet.")).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();
  });

  it("follows the jobs' changes and names each event's project", async () => {
    const jobs = [job({ id: "j1", status: "queued", projectId: "p1" })];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs, projects: [project({ id: "p1", title: "Lighthouse" })] }) });
    const pages = [
      [{ ...events(1)[0], id: "q", entityId: "j1" }],
      [{ ...events(1, "job_completed")[0], id: "c", entityId: "j1" }, { ...events(1)[0], id: "q", entityId: "j1" }],
    ];
    backend.answer("list_history", () => ({ items: pages.shift() ?? [], nextBefore: null, nextBeforeId: null }));
    await openQueue(backend);
    const list = await screen.findByRole("list", { name: "History" });
    expect(within(list).getByText("Lighthouse")).toBeTruthy();
    await waitFor(() => expect(backend.listenerCount("job-progress")).toBe(1));
    act(() => backend.emit("job-progress", job({ id: "j1", status: "queued", projectId: "p1", completedUnits: 1 })));
    expect(backend.callsOf("list_history")).toHaveLength(1);
    act(() => backend.emit("job-progress", job({ id: "j1", status: "completed", projectId: "p1" })));
    await waitFor(() => expect(within(list).getByText("Job completed")).toBeTruthy());
    expect(within(list).getAllByText("Lighthouse")).toHaveLength(2);
  });

  it("hides load more below 50 items", async () => {
    const backend = new FakeBackend();
    backend.answer("list_history", { items: events(49), nextBefore: 1, nextBeforeId: "y" });
    await openQueue(backend);
    await waitFor(() => expect(screen.getAllByText("Job queued")).toHaveLength(49));
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();
  });

  it("shows the notice when history cannot be loaded", async () => {
    await openQueue(new FakeBackend());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The queue action could not be completed."));
  });
});
