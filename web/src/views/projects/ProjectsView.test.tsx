import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { FakeBackend, errorObject, project, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import { en } from "../../i18n/messages/en";

const projects = [
  project({ id: "t1", title: "Launch script" }),
  project({ id: "s1", title: "Team call", projectType: "stt_live" }),
  project({ id: "s2", title: "Interview", projectType: "stt_import" }),
  project({ id: "a1", title: "Old launch", status: "archived" }),
  project({ id: "x1", title: "Scrap", status: "trashed" }),
];

function titles() {
  const list = screen.queryByRole("list", { name: "Projects" });
  if (!list) return [];
  return within(list)
    .getAllByRole("listitem")
    .map((row) => row.querySelector(".row-title")!.textContent);
}

async function openProjects(backend = new FakeBackend({ snapshot: snapshotWith({ projects }) })) {
  const app = await renderApp(backend);
  await app.open("Projects");
  return { ...app, backend };
}

describe("projects", () => {
  it("filters by type, status and title", async () => {
    const { user } = await openProjects();
    expect(titles()).toEqual(["Launch script", "Team call", "Interview"]);
    await user.click(screen.getByRole("button", { name: "Speech to Text", pressed: false }));
    expect(titles()).toEqual(["Team call", "Interview"]);
    await user.click(screen.getByRole("button", { name: "All" }));
    await user.type(screen.getByRole("searchbox", { name: "Search projects" }), "LAUNCH");
    expect(titles()).toEqual(["Launch script"]);
    await user.click(screen.getByRole("button", { name: "Archived" }));
    expect(titles()).toEqual(["Old launch"]);
    await user.click(screen.getByRole("button", { name: "Trash" }));
    expect(titles()).toEqual([]);
    expect(screen.getByText("No projects match these filters.")).toBeTruthy();
  });

  it("creates projects titled in the active locale and opens them", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ settings: { ...defaultSettings(), locale: "ms-MY" } }),
    });
    backend.answer("create_project", (args: { request: { title: string; projectType: string } }) =>
      project({ id: "n", title: args.request.title, projectType: args.request.projectType as "stt_live" }),
    );
    const app = await renderApp(backend);
    await app.open("Projek");
    await app.user.click(screen.getByRole("button", { name: "Transkripsi baharu" }));
    await app.user.click(screen.getByRole("button", { name: "Projek" }));
    await app.user.click(screen.getByRole("button", { name: "Dokumen pertuturan baharu" }));
    expect(backend.callsOf("create_project").map((c) => c.args)).toEqual([
      { request: { projectType: "stt_live", title: "Transkripsi langsung", locale: "en-US" } },
      { request: { projectType: "tts_document", title: "Dokumen pertuturan baharu", locale: "en-US" } },
    ]);
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Teks ke Pertuturan"));
  });

  it("duplicates, archives and restores, and shows a failure by its text", async () => {
    const { user, backend } = await openProjects();
    backend.answer("duplicate_project", project({ id: "t2", title: "Launch script" }));
    backend.answer("update_project_status", null);
    const row = () => screen.getAllByRole("listitem").find((r) => r.dataset.projectId === "t1")!;
    await user.click(within(row()).getByRole("button", { name: "Duplicate" }));
    expect(titles()).toEqual(["Launch script", "Launch script", "Team call", "Interview"]);

    await user.click(within(row()).getByRole("button", { name: "Archive" }));
    expect(backend.callsOf("update_project_status")[0].args).toEqual({ request: { id: "t1", status: "archived" } });
    await waitFor(() => expect(titles()).toEqual(["Launch script", "Team call", "Interview"]));

    await user.click(screen.getByRole("button", { name: "Archived" }));
    backend.reject("update_project_status", errorObject("error.generic", "database_operation_failed"));
    await user.click(within(row()).getByRole("button", { name: "Restore" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(en["error.generic"]));
    expect(titles()).toEqual(["Launch script", "Old launch"]);
  });

  it("reads the projects again when the page is shown or focused, and an action on a row changed elsewhere says so", async () => {
    // The store as another window leaves it: one project archived, another in the Trash.
    let stored = projects;
    const backend = new FakeBackend({ snapshot: snapshotWith({ projects }) });
    backend.answer("bootstrap_app", () => snapshotWith({ projects: stored }));
    const { user } = await openProjects(backend);
    expect(titles()).toEqual(["Launch script", "Team call", "Interview"]);
    stored = projects.map((p) =>
      p.id === "t1" ? { ...p, status: "archived" as const } : p.id === "s1" ? { ...p, status: "trashed" as const } : p,
    );

    // Not yet read again: an Archive on the row moved to the Trash is refused as the store does.
    backend.reject("update_project_status", errorObject("error.validation", "invalid_project_transition"));
    const row = (title: string) => screen.getByText(title).closest("li") as HTMLElement;
    await user.click(within(row("Team call")).getByRole("button", { name: "Archive" }));
    expect(await screen.findByText("This project was changed in another window. The list now shows it as it is.")).toBeTruthy();
    expect(screen.queryByText("Check the highlighted values and try again.")).toBeNull();
    await waitFor(() => expect(titles()).toEqual(["Interview"]));
    await user.click(screen.getByRole("button", { name: "Trash" }));
    expect(titles()).toEqual(["Team call", "Scrap"]);

    // Shown again, or focused, the page reads them again.
    stored = [project({ id: "n1", title: "Made elsewhere" }), ...stored];
    await user.click(screen.getByRole("button", { name: "Active" }));
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    try {
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await waitFor(() => expect(titles()).toEqual(["Made elsewhere", "Interview"]));
      stored = stored.filter((p) => p.id !== "n1");
      act(() => void window.dispatchEvent(new Event("focus")));
      await waitFor(() => expect(titles()).toEqual(["Interview"]));
      // Hidden, it reads nothing.
      const reads = backend.callsOf("bootstrap_app").length;
      visibility.mockReturnValue("hidden");
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      expect(backend.callsOf("bootstrap_app")).toHaveLength(reads);
    } finally {
      visibility.mockRestore();
    }
  });

  it("a read of the projects answered after a change made here leaves that change", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ projects }) });
    let answer: (snapshot: ReturnType<typeof snapshotWith>) => void = () => {};
    const { user } = await openProjects(backend);
    backend.answer("bootstrap_app", () => new Promise((resolve) => (answer = resolve)));
    backend.answer("update_project_status", null);
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(backend.callsOf("bootstrap_app")).toHaveLength(2));
    const row = screen.getByText("Interview").closest("li") as HTMLElement;
    await user.click(within(row).getByRole("button", { name: "Archive" }));
    await waitFor(() => expect(titles()).toEqual(["Launch script", "Team call"]));
    // The read was asked before the archive: its list is older.
    await act(async () => answer(snapshotWith({ projects })));
    expect(titles()).toEqual(["Launch script", "Team call"]);
  });

  it("confirms a move to trash and keeps the dialog while it runs", async () => {
    const { user, backend } = await openProjects();
    let finish!: (value: unknown) => void;
    backend.answer("update_project_status", () => new Promise((r) => (finish = r)));
    const row = screen.getAllByRole("listitem").find((r) => r.dataset.projectId === "s1")!;
    await user.click(within(row).getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("dialog", { name: "Move to Trash?" });
    expect(within(dialog).getByText("Move this project to Trash? You can restore it later.")).toBeTruthy();
    expect(within(dialog).getByText("Team call")).toBeTruthy();
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Cancel" }));

    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(backend.callsOf("update_project_status")[0].args).toEqual({ request: { id: "s1", status: "trashed" } });
    for (const name of ["Cancel", "Delete"]) {
      expect(within(dialog).getByRole("button", { name }).hasAttribute("disabled")).toBe(true);
    }
    await user.keyboard("{Escape}");
    await user.click(screen.getByTestId("dialog-backdrop"));
    expect(screen.getByRole("dialog")).toBeTruthy();

    await act(async () => finish(null));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(titles()).toEqual(["Launch script", "Interview"]);
  });

  it("keeps the permanent-deletion dialog open with the failure", async () => {
    const { user, backend } = await openProjects();
    backend.reject("permanently_delete_project", errorObject("error.validation"));
    await user.click(screen.getByRole("button", { name: "Trash" }));
    await user.click(screen.getByRole("button", { name: "Delete permanently" }));
    const dialog = screen.getByRole("dialog", { name: "Delete permanently" });
    expect(within(dialog).getByText("This removes project files. External source files are not changed.")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Delete permanently" }));
    await waitFor(() =>
      expect(within(dialog).getByRole("alert").textContent).toBe(
        "The project could not be deleted. Please try again.Check the highlighted values and try again.",
      ),
    );
    expect(backend.callsOf("permanently_delete_project")[0].args).toEqual({ request: { id: "x1" } });
    expect(titles()).toEqual(["Scrap"]);

    backend.answer("permanently_delete_project", null);
    await user.click(within(dialog).getByRole("button", { name: "Delete permanently" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(titles()).toEqual([]);
  });

  it("closes the dialog with Escape and gives the focus back", async () => {
    const { user } = await openProjects();
    const opener = screen.getAllByRole("button", { name: "Delete" })[0];
    await user.click(opener);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
