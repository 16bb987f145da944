import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, job, project, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import { relativeAge } from "./relativeAge";

describe("relative age", () => {
  it("reads minutes, hours and days", () => {
    const now = 1_000_000_000;
    const minute = 60_000;
    const cases: Array<[number, string]> = [
      [30_000, "1 min"],
      [59 * minute, "59 min"],
      [60 * minute, "1 hr"],
      [(23 * 60 + 59) * minute, "23 hr"],
      [24 * 60 * minute, "1 d"],
      [-5 * minute, "1 min"],
    ];
    for (const [age, text] of cases) expect(relativeAge(now - age, now), text).toBe(text);
  });
});

describe("dashboard", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows the first six active projects and the first five jobs", async () => {
    const projects = [
      project({ id: "a0", title: "Archived", status: "archived" }),
      ...Array.from({ length: 7 }, (_, i) =>
        project({ id: `p${i}`, title: `Project ${i}`, projectType: i % 2 ? "stt_live" : "tts_document" }),
      ),
    ];
    const jobs = Array.from({ length: 6 }, (_, i) => job({ id: `j${i}`, status: "queued" }));
    jobs[0] = job({ id: "j0", status: "running", kind: "stt_transcription", engineLocation: "cloud" });
    await renderApp(new FakeBackend({ snapshot: snapshotWith({ projects, jobs }) }));

    const recent = within(screen.getByRole("list", { name: "Recent projects" })).getAllByRole("button");
    expect(recent.map((b) => b.querySelector(".row-title")!.textContent)).toEqual(
      ["Project 0", "Project 1", "Project 2", "Project 3", "Project 4", "Project 5"],
    );
    expect(recent[1].querySelector(".tag")!.textContent).toBe("STT");

    const rows = within(screen.getByRole("list", { name: "Queue" })).getAllByRole("listitem");
    expect(rows).toHaveLength(5);
    expect(within(rows[0]).getByText("STT")).toBeTruthy();
    expect(within(rows[0]).getByText("Cloud")).toBeTruthy();
    expect(within(rows[0]).getByRole("progressbar")).toBeTruthy();
    expect(within(rows[1]).queryByRole("progressbar")).toBeNull();
    expect(within(rows[1]).getByText("Queued")).toBeTruthy();
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "on a first start says there are no projects yet and opens the first document, stored once typed into (%s)",
    async (locale) => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const t = (key: string) => translate(locale, key);
      const projects = [project({ id: "a0", title: "Archived", status: "archived" })];
      const backend = new FakeBackend({ snapshot: snapshotWith({ projects, settings: { ...defaultSettings(), locale } }) });
      backend.answer("create_project", project({ id: "new", title: t("tts.title") }));
      backend.answer("save_document", { revision: 1 });
      const app = await renderApp(backend);
      expect(screen.getByText(t("dashboard.noProjects"))).toBeTruthy();
      expect(screen.queryByRole("list", { name: t("dashboard.recentProjects") })).toBeNull();
      await app.user.click(screen.getByRole("button", { name: t("dashboard.firstDocument") }));
      await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.tts")));
      // Opened, nothing is stored however long it stays untouched.
      await act(async () => vi.advanceTimersByTime(5000));
      expect(backend.callsOf("create_project")).toHaveLength(0);
      fireEvent.change(screen.getByRole("textbox", { name: t("tts.document") }), { target: { value: "First words" } });
      await act(async () => vi.advanceTimersByTime(650));
      await waitFor(() => expect(backend.callsOf("create_project")).toHaveLength(1));
      await waitFor(() =>
        expect(backend.callsOf("save_document").at(-1)?.args).toMatchObject({ request: { projectId: "new", normalizedText: "First words" } }),
      );
      await act(async () => vi.advanceTimersByTime(5000));
      expect(backend.callsOf("create_project")).toHaveLength(1);
    },
  );

  it("opens a recent project in its view", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ projects: [project({ id: "s", title: "Interview", projectType: "stt_import" })] }),
    });
    const { user } = await renderApp(backend);
    await user.click(screen.getByRole("button", { name: /Interview/ }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Speech to Text");
  });

  it("shows why a retry failed by its catalogue text", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ jobs: [job({ id: "f", status: "failed", retryable: true })] }),
    });
    backend.reject("retry_job", errorObject("error.providerRateLimited", "provider_rate_limited"));
    const { user } = await renderApp(backend);
    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(backend.callsOf("retry_job")[0].args).toEqual({ request: { id: "f" } });
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe(
        "The provider rate limit was reached. Wait, then retry the job manually.",
      ),
    );
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "starts a new document each time, never the one opened before, and stores it only once typed into (%s)",
    async (locale) => {
      const t = (key: string) => translate(locale, key);
      const old = project({ id: "old", title: "Long three" });
      const backend = new FakeBackend({
        snapshot: snapshotWith({ projects: [old], settings: { ...defaultSettings(), locale } }),
      });
      let created = 0;
      backend.answer("create_project", (args: { request: { title: string } }) =>
        project({ id: `new${++created}`, title: args.request.title }),
      );
      backend.answer("save_document", { revision: 1 });
      backend.answer("load_project", {
        project: old,
        document: { originalText: "Harbour morning", normalizedText: "", revision: 1, updatedAt: 1 },
        ttsSettings: null,
      });
      const app = await renderApp(backend);
      // The old document is opened first, so it is the one selected.
      await app.user.click(screen.getByRole("button", { name: /Long three/ }));
      const editor = () => screen.getByRole("textbox", { name: t("tts.document") }) as HTMLTextAreaElement;
      await waitFor(() => expect(editor().value).toBe("Harbour morning"));
      const newDocument = () =>
        app.user.click(screen.getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }));
      for (const id of ["new1", "new2"]) {
        await app.open(t("nav.dashboard"));
        const before = backend.callsOf("create_project").length;
        await newDocument();
        await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.tts")));
        expect(editor().value).toBe("");
        expect((screen.getByRole("textbox", { name: t("tts.projectTitle") }) as HTMLInputElement).value).toBe(t("tts.title"));
        expect(backend.callsOf("create_project")).toHaveLength(before);
        fireEvent.change(editor(), { target: { value: `Words of ${id}` } });
        await waitFor(() =>
          expect(backend.callsOf("save_document").at(-1)?.args).toMatchObject({ request: { projectId: id, normalizedText: `Words of ${id}` } }),
        );
      }
      expect(backend.callsOf("create_project").map((call) => call.args)).toEqual([
        { request: { projectType: "tts_document", title: t("tts.title"), locale: "en-US" } },
        { request: { projectType: "tts_document", title: t("tts.title"), locale: "en-US" } },
      ]);
      // The new projects are taken over as created; only the old one was ever read.
      expect(backend.callsOf("load_project").map((call) => call.args)).toEqual([{ request: { id: "old" } }]);
      expect(backend.callsOf("rename_project")).toHaveLength(0);
    },
  );
});
