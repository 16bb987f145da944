import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import type { SttWorkspace } from "../../api/types";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, project, snapshotWith, sttCapability, sttSession } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

// "Interview" with notes that another window stores over as soon as these are read; the
// first save of the notes here is refused. A document in the Trash already has the title of
// a copy of its notes.
function refusingNotes(locale: InterfaceLocale) {
  const projects = [
    project({ id: "p1", title: "Interview", projectType: "stt_import" }),
    project({ id: "p2", title: translate(locale, "stt.notesCopyTitle", { title: "Interview" }), status: "trashed" }),
  ];
  const backend = new FakeBackend({ snapshot: snapshotWith({ projects, settings: { ...defaultSettings(), locale } }) });
  let loads = 0;
  backend.answer("load_stt_workspace", (): SttWorkspace => ({
    session: sttSession({ sourceKind: "import" }),
    segments: [],
    segmentsNextAfterPosition: null,
    notes: ++loads === 1 ? "First notes" : "Notes of the other window",
    bookmarks: [],
    recoveries: [],
  }));
  backend.answer("get_stt_capability", sttCapability({ available: false, reasonCode: "desktop_runtime_required" }));
  let saves = 0;
  backend.answer("save_stt_notes", () =>
    ++saves === 1 ? Promise.reject(errorObject("error.notesChanged", "notes_changed")) : null,
  );
  backend.answer("create_project", (args: { request: { title: string } }) => project({ id: "p7", title: args.request.title }));
  return backend;
}

// Opens the transcript, types into its notes and leaves them: the save is refused.
async function refuse(backend: FakeBackend, locale: InterfaceLocale) {
  const t = (key: string) => translate(locale, key);
  const app = await renderApp(backend);
  await app.user.click(screen.getByRole("button", { name: /Interview/ }));
  const notes = (await screen.findByRole("textbox", { name: t("stt.notes") })) as HTMLTextAreaElement;
  await waitFor(() => expect(notes.value).toBe("First notes"));
  fireEvent.change(notes, { target: { value: "First notes, mine" } });
  fireEvent.blur(notes);
  const panel = (await screen.findByText(t("stt.notesChanged"))).closest("[role=alert]") as HTMLElement;
  await within(panel).findByRole("textbox", { name: t("changed.storedText") });
  return { app, notes, panel, t };
}

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];

describe("notes saved in another window", () => {
  it.each(["changed.takeStored", "changed.keepMine", "changed.copyMine"])("%s leaves the keyboard focus in the notes", async (choice) => {
    const backend = refusingNotes("en");
    const { app, notes, panel, t } = await refuse(backend, "en");
    await app.user.click(within(panel).getByRole("button", { name: t(choice) }));
    await waitFor(() => expect(panel.isConnected).toBe(false));
    expect(document.activeElement).toBe(notes);
  });

  it.each(locales)("left with the refusal unanswered, they become a new document of a title of its own that the view gone to names, once (%s)", async (locale) => {
    const backend = refusingNotes(locale);
    const { app, t } = await refuse(backend, locale);
    await app.open(t("nav.dashboard"));
    const title = translate(locale, "stt.notesCopyTitleNumbered", { title: "Interview", number: 2 });
    const said = translate(locale, "changed.keptAsCopy", { from: "Interview", title });
    expect((await screen.findByText(said)).getAttribute("role")).toBe("status");
    // The copy and its text in one request.
    expect(backend.callsOf("create_project").map((call) => call.args)).toEqual([
      { request: { projectType: "tts_document", title, locale: "en-US", text: "First notes, mine" } },
    ]);
    expect(backend.callsOf("save_document")).toHaveLength(0);
    await app.open(t("nav.projects"));
    expect(screen.queryByText(said)).toBeNull();
    await app.open(t("nav.dashboard"));
    expect(screen.queryByText(said)).toBeNull();
  });

  it("left by a reload, answered Leave, they become a new document in one request, and the reloaded page says so", async () => {
    const backend = refusingNotes("en");
    const { app, t } = await refuse(backend, "en");
    // "Notes of Interview" is taken (a trashed project), so the copy is numbered.
    const title = translate("en", "stt.notesCopyTitleNumbered", { title: "Interview", number: 2 });
    const said = translate("en", "changed.keptAsCopy", { from: "Interview", title });
    // Asked whether to go, the user may stay and choose: nothing is made yet.
    const asking = new Event("beforeunload", { cancelable: true });
    act(() => void window.dispatchEvent(asking));
    expect(asking.defaultPrevented).toBe(true);
    expect(backend.callsOf("create_project")).toHaveLength(0);
    act(() => void window.dispatchEvent(new Event("pagehide")));
    expect(backend.callsOf("create_project")).toEqual([
      {
        command: "create_project",
        args: { request: { projectType: "tts_document", title, locale: "en-US", text: "First notes, mine" } },
        options: { keepalive: true },
      },
    ]);
    app.unmount();

    // The reloaded page finds the copy listed and says where the notes went.
    const reloaded = refusingNotes("en");
    reloaded.answer(
      "bootstrap_app",
      snapshotWith({
        projects: [project({ id: "p1", title: "Interview", projectType: "stt_import" }), project({ id: "p7", title })],
      }),
    );
    await renderApp(reloaded);
    expect((await screen.findByText(said)).getAttribute("role")).toBe("status");
    expect(reloaded.callsOf("create_project")).toHaveLength(0);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(t("nav.stt"));
  });
});
