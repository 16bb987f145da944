import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HistoryEvent } from "../../api/types";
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

async function openQueue(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.open("Queue");
  return app;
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
    const disabled = (id: string, name: string) =>
      within(rowOf(id)).getByRole("button", { name }).hasAttribute("disabled");
    expect(within(rowOf("r")).queryByRole("button", { name: "Move up" })).toBeNull();
    expect([disabled("q1", "Move up"), disabled("q1", "Move down")]).toEqual([true, false]);
    expect([disabled("q2", "Move up"), disabled("q2", "Move down")]).toEqual([false, false]);
    expect([disabled("q3", "Move up"), disabled("q3", "Move down")]).toEqual([false, true]);

    await user.click(within(rowOf("q2")).getByRole("button", { name: "Move up" }));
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
    const disabled = (id: string, name: string) =>
      within(rowOf(id)).getByRole("button", { name }).hasAttribute("disabled");
    expect([disabled("q1", "Move up"), disabled("n2", "Move down")]).toEqual([true, true]);
    await user.click(within(rowOf("n1")).getByRole("button", { name: "Move up" }));
    expect(backend.callsOf("move_job").map((c) => c.args)).toEqual([{ request: { id: "n1", direction: "up" } }]);
  });

  it("shows each job's details and actions", async () => {
    const jobs = [
      job({ id: "a", status: "queued", engineLocation: "cloud", completedUnits: 0, totalUnits: 0 }),
      job({ id: "b", status: "failed", errorCode: "app_interrupted", retryable: true, completedUnits: 1, totalUnits: 3 }),
      job({ id: "c", status: "failed", errorCode: "provider_rejected" }),
    ];
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    await openQueue(backend);
    const a = within(rowOf("a"));
    expect(a.getByText("Text to speech")).toBeTruthy();
    expect(a.getByText("Cloud")).toBeTruthy();
    expect(a.getByRole("progressbar").getAttribute("max")).toBe("1");
    expect(a.getByRole("button", { name: "Cancel" })).toBeTruthy();
    const b = within(rowOf("b"));
    expect(b.getByText("The app closed while this job was running. You can retry it.")).toBeTruthy();
    expect(b.getByText("1/3")).toBeTruthy();
    expect(b.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(b.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(b.queryByRole("progressbar")).toBeNull();
    expect(within(rowOf("c")).getByText("provider_rejected")).toBeTruthy();
    expect(within(rowOf("c")).queryByRole("button", { name: "Retry" })).toBeNull();
  });

  it("shows the fixed notice when an action fails and clears it on the next one", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ jobs: [job({ id: "a", status: "queued" })] }) });
    backend.answer("list_history", { items: [], nextBefore: null, nextBeforeId: null });
    backend.reject("cancel_job", errorObject("error.validation"));
    const { user } = await openQueue(backend);
    await user.click(screen.getByRole("button", { name: "Cancel" }));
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
