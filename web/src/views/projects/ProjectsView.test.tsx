import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { FakeBackend, errorObject, project, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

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
    backend.reject("update_project_status", errorObject("error.validation", "invalid_project_transition"));
    await user.click(within(row()).getByRole("button", { name: "Restore" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Check the highlighted values and try again."),
    );
    expect(titles()).toEqual(["Launch script", "Old launch"]);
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
