import { act, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import userEvent from "@testing-library/user-event";
import { defaultSettings } from "../api/sampleData";
import { translate, type InterfaceLocale, type MessageKey } from "../i18n/catalogue";
import { en } from "../i18n/messages/en";
import { FakeBackend, errorObject, project, snapshotWith, sttSession, transcriptSegment } from "../testing/fakeBackend";
import { layOutTranscript } from "../testing/layout";
import { renderApp } from "../testing/renderApp";
import { projectListLimit } from "./AppStateProvider";
import { useViewRoute, type Route } from "./viewRoute";

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the view in the address", () => {
  it("a page started again shows the view its address names; going back and forward shows theirs; a link within the page changes none", async () => {
    const first = await renderApp(new FakeBackend({ snapshot: snapshotWith({}) }));
    expect(heading()).toBe("Dashboard");
    // The first view leaves an address without a hash as it is.
    expect(window.location.hash).toBe("");
    await first.open("Projects");
    expect(window.location.hash).toBe("#projects");
    first.unmount();

    // As a reload: the same address, a new page.
    const again = await renderApp(new FakeBackend({ snapshot: snapshotWith({}) }));
    expect(heading()).toBe("Projects");
    await again.open("Queue");
    expect(window.location.hash).toBe("#queue");

    act(() => window.history.back());
    await waitFor(() => expect(heading()).toBe("Projects"));
    expect(window.location.hash).toBe("#projects");
    act(() => window.history.back());
    await waitFor(() => expect(heading()).toBe("Dashboard"));
    expect(window.location.hash).toBe("");
    act(() => window.history.forward());
    await waitFor(() => expect(heading()).toBe("Projects"));

    // The skip link moves the focus only.
    await again.user.click(screen.getByRole("link", { name: "Skip to main content" }));
    expect(window.location.hash).toBe("#projects");
    const changed = new Promise((resolve) => window.addEventListener("hashchange", resolve, { once: true }));
    act(() => {
      window.location.hash = "main-content";
    });
    await changed;
    expect(heading()).toBe("Projects");
  });
});

describe("the open project in the address", () => {
  const documentProject = project({ id: "doc 1", title: "Chapter one" });
  const transcriptProject = project({ id: "t1", title: "Interview", projectType: "stt_import" });
  const trashed = project({ id: "gone-soon", title: "Old chapter", status: "trashed" });
  // Older than the projects the store lists: it opens by its id.
  const older = project({ id: "0b7e3c1a-5d2f-4e8a-9c61-2f4d8a7b3e90", title: "Chapter zero", updatedAt: 1 });
  const goneId = "6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c";

  // A shell holding the two projects, whose document and transcript load.
  function shell(projects = [documentProject, transcriptProject, trashed], locale = "en") {
    const backend = new FakeBackend({ snapshot: snapshotWith({ projects, settings: { ...defaultSettings(), locale } }) });
    backend.answer("list_tts_engines", []);
    backend.answer("get_project_audio", null);
    backend.answer("load_project", (args: { request: { id: string } }) => {
      const found = [...projects, older].find((p) => p.id === args.request.id);
      if (found === undefined) return Promise.reject({ ...errorObject("error.projectGone"), safeDetails: { field: "project" } });
      return {
        project: found,
        document: { originalText: "", normalizedText: found === older ? "An old chapter." : "It was a long night.", revision: 2, updatedAt: 1 },
        ttsSettings: null,
      };
    });
    backend.answer("load_stt_workspace", {
      session: sttSession({ sourceKind: "import" }),
      segments: [transcriptSegment("s1", { editedText: "Good morning." })],
      segmentsNextAfterPosition: null,
      notes: "",
      bookmarks: [],
      recoveries: [],
    });
    return backend;
  }
  let takeLayoutAway = () => {};
  beforeEach(() => {
    takeLayoutAway = layOutTranscript({ viewport: 2_000, row: 100 });
  });
  afterEach(() => takeLayoutAway());
  const documentEditor = () => screen.getByRole("textbox", { name: "Document" }) as HTMLTextAreaElement;

  it("a reload reopens the document or transcript that was open, and Back and Forward reopen theirs", async () => {
    const first = await renderApp(shell());
    await first.open("Projects");
    // A list that is not full is all there is.
    expect(screen.queryByText(translate("en", "projects.listLimit", { count: projectListLimit }))).toBeNull();
    await first.user.click(screen.getByRole("button", { name: /Chapter one/ }));
    await waitFor(() => expect(documentEditor().value).toBe("It was a long night."));
    expect(window.location.hash).toBe("#tts/doc%201");
    first.unmount();

    // As a reload: the same address, a new page, the same document; nothing typed meanwhile
    // goes anywhere else.
    const again = await renderApp(shell());
    await waitFor(() => expect(documentEditor().value).toBe("It was a long night."));
    expect(documentEditor().readOnly).toBe(false);
    expect(screen.getByRole("textbox", { name: "Project title" })).toHaveProperty("value", "Chapter one");
    expect(window.location.hash).toBe("#tts/doc%201");

    await again.open("Projects");
    await again.user.click(screen.getByRole("button", { name: /Interview/ }));
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Segment 1" })).toHaveProperty("value", "Good morning."));
    expect(window.location.hash).toBe("#stt/t1");
    again.unmount();
    const third = await renderApp(shell());
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Segment 1" })).toHaveProperty("value", "Good morning."));

    act(() => window.history.back());
    await waitFor(() => expect(heading()).toBe("Projects"));
    act(() => window.history.back());
    await waitFor(() => expect(documentEditor().value).toBe("It was a long night."));
    act(() => window.history.forward());
    await waitFor(() => expect(heading()).toBe("Projects"));
    act(() => window.history.forward());
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Segment 1" })).toHaveProperty("value", "Good morning."));
    // The start of Speech to Text opens no transcript, and says nothing.
    await third.open("Speech to Text");
    expect(await screen.findByText(en["stt.noProject"])).toBeTruthy();
    expect(window.location.hash).toBe("#stt");
  });

  // What an address names that no longer opens there: the view as it opens without a project,
  // and one sentence why, in the page's language.
  // `asked`: the project is not listed and its id is of the program's form, so the store is
  // asked for it by that id.
  const refusals: Array<{ hash: string; key: MessageKey; locale: InterfaceLocale; opens: MessageKey; asked?: boolean }> = [
    { hash: `#tts/${goneId}`, key: "address.projectGone", locale: "en", opens: "tts.document", asked: true },
    { hash: `#stt/${goneId}`, key: "address.projectGone", locale: "zh-CN", opens: "stt.noProject", asked: true },
    { hash: "#tts/gone-soon", key: "address.projectTrashed", locale: "ms-MY", opens: "tts.document" },
    { hash: "#tts/t1", key: "address.notDocument", locale: "zh-CN", opens: "tts.document" },
    { hash: "#stt/doc%201", key: "address.notTranscript", locale: "ms-MY", opens: "stt.noProject" },
    { hash: "#tts/deleted", key: "address.noProject", locale: "en", opens: "tts.document" },
    { hash: "#stt/not%20an%20id", key: "address.noProject", locale: "ms-MY", opens: "stt.noProject" },
    { hash: `#tts/${goneId}x`, key: "address.noProject", locale: "zh-CN", opens: "tts.document" },
  ];
  for (const c of refusals) {
    it(`${c.hash} opens the view without a project and says why (${c.locale})`, async () => {
      window.history.replaceState(null, "", c.hash);
      const backend = shell(undefined, c.locale);
      await renderApp(backend);
      expect(await screen.findByText(translate(c.locale, c.key))).toBeTruthy();
      if (c.opens === "tts.document") {
        const editor = screen.getByRole("textbox", { name: translate(c.locale, "tts.document") }) as HTMLTextAreaElement;
        expect(editor.value).toBe("");
        expect(editor.readOnly).toBe(false);
      } else {
        expect(screen.getByText(translate(c.locale, c.opens))).toBeTruthy();
        expect(backend.callsOf("load_stt_workspace")).toHaveLength(0);
      }
      expect(backend.callsOf("load_project")).toHaveLength(c.asked ? 1 : 0);
      // The address says what is shown.
      expect(window.location.hash).toBe(c.hash.slice(0, 4));
      // Once the user moves on, the sentence goes.
      await userEvent.click(screen.getByRole("navigation").querySelector("button")!);
      expect(screen.queryByText(translate(c.locale, c.key))).toBeNull();
    });
  }

  it("a project older than the listed ones opens from its address and stays open as the list is read again; Projects says the list is not all", async () => {
    const listed = Array.from({ length: projectListLimit }, (_, i) => project({ id: `p${i}`, title: `Listed ${i}` }));
    window.history.replaceState(null, "", `#tts/${older.id}`);
    const backend = shell(listed);
    const app = await renderApp(backend);
    await waitFor(() => expect(documentEditor().value).toBe("An old chapter."));
    expect(documentEditor().readOnly).toBe(false);
    expect(screen.getByRole("textbox", { name: "Project title" })).toHaveProperty("value", "Chapter zero");
    expect(screen.queryByText(en["address.projectGone"])).toBeNull();
    expect(window.location.hash).toBe(`#tts/${older.id}`);

    // The list read again holds the newest ones only: the open project stays.
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(backend.callsOf("bootstrap_app")).toHaveLength(2));
    await act(async () => {});
    expect(screen.getByRole("textbox", { name: "Project title" })).toHaveProperty("value", "Chapter zero");
    expect(window.location.hash).toBe(`#tts/${older.id}`);

    await app.open("Projects");
    expect(screen.getByText(translate("en", "projects.listLimit", { count: projectListLimit }))).toBeTruthy();
  });

  // A reload with the address naming a project, the store's projects not read yet: the view
  // waits for it, and says so where the user looks and types.
  const held: Array<() => void> = [];
  const holding = () => {
    const backend = shell();
    const answer = snapshotWith({ projects: [documentProject, transcriptProject] });
    backend.answer("bootstrap_app", () => new Promise((resolve) => held.push(() => resolve(answer))));
    return backend;
  };
  const release = () => act(async () => held.splice(0).forEach((answer) => answer()));

  it("the editor is read-only until the address's project is checked, and says it is opening where keys are typed", async () => {
    window.history.replaceState(null, "", "#tts/doc%201");
    const app = await renderApp(holding());
    const area = documentEditor();
    expect(area.readOnly).toBe(true);
    expect(area.placeholder).toBe(en["tts.documentOpening"]);
    expect(screen.queryByText(en["tts.documentOpening"], { selector: "[role=status]" })).toBeNull();
    await app.user.type(area, "b");
    expect(area.value).toBe("");
    expect(screen.getByText(en["tts.documentOpening"], { selector: "[role=status]" })).toBeTruthy();
    await release();
    await waitFor(() => expect(documentEditor().value).toBe("It was a long night."));
    expect(documentEditor().readOnly).toBe(false);
    expect(documentEditor().placeholder).toBe("");
    expect(screen.queryByText(en["tts.documentOpening"])).toBeNull();
  });

  it("Speech to Text shows loading until the address's project is read", async () => {
    window.history.replaceState(null, "", "#stt/t1");
    await renderApp(holding());
    expect(heading()).toBe(en["nav.stt"]);
    expect(screen.getByText(en["common.loading"], { selector: "p" })).toBeTruthy();
    // Not the start of Speech to Text, which would make a new transcript of what is typed.
    expect(screen.queryByText(en["stt.noProject"])).toBeNull();
    await release();
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Segment 1" })).toHaveProperty("value", "Good morning."));
  });
});

describe("the history entries of places", () => {
  const views = ["dashboard", "tts", "stt"] as const;
  const withProject = ["tts", "stt"] as const;
  type View = (typeof views)[number];

  it("a project opened, replaced or closed within a view replaces that view's entry; another view adds one", async () => {
    window.history.replaceState(null, "", "#dashboard");
    const show = vi.fn();
    const { rerender } = renderHook(({ route }: { route: Route<View> }) => useViewRoute(route, views, withProject, show), {
      initialProps: { route: { view: "dashboard", projectId: null } },
    });
    const go = (route: Route<View>) => act(() => rerender({ route }));
    const entries = window.history.length;
    go({ view: "tts", projectId: null });
    expect(window.location.hash).toBe("#tts");
    expect(window.history.length).toBe(entries + 1);
    go({ view: "tts", projectId: "p1" });
    expect(window.location.hash).toBe("#tts/p1");
    go({ view: "tts", projectId: "p2" });
    expect(window.location.hash).toBe("#tts/p2");
    expect(window.history.length).toBe(entries + 1);
    go({ view: "stt", projectId: null });
    expect(window.history.length).toBe(entries + 2);
    go({ view: "stt", projectId: "t1" });
    go({ view: "stt", projectId: null });
    expect(window.history.length).toBe(entries + 2);

    // Back walks the views, each at the project it showed last.
    act(() => window.history.back());
    await waitFor(() => expect(show).toHaveBeenLastCalledWith({ view: "tts", projectId: "p2" }));
    expect(window.location.hash).toBe("#tts/p2");
    act(() => window.history.back());
    await waitFor(() => expect(show).toHaveBeenLastCalledWith({ view: "dashboard", projectId: null }));
    expect(show).toHaveBeenCalledTimes(2);
  });
});
