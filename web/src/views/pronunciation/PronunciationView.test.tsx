import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import type { PronunciationEntry } from "../../api/types";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, project, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

function entry(fields: Partial<PronunciationEntry> & Pick<PronunciationEntry, "id" | "source">): PronunciationEntry {
  return {
    replacement: "spoken",
    scope: "global",
    projectId: null,
    locale: null,
    engineId: null,
    caseSensitive: false,
    ...fields,
  };
}

function voice(language: string, languages: string[]) {
  return { id: `v-${language}`, displayName: language, language, languages };
}

async function openPronunciation(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.open("Pronunciation");
  return app;
}

function main() {
  return within(screen.getByRole("main"));
}

function input(label: string) {
  return main().getByLabelText(label) as HTMLInputElement & HTMLSelectElement;
}

function rows(name = "Pronunciation") {
  const list = main().queryByRole("list", { name });
  return list ? within(list).getAllByRole("listitem") : [];
}

// Puts a whole value into a field at once (typing key by key is slow on a busy machine).
async function fill(user: { click(e: Element): Promise<void>; paste(text: string): Promise<void> }, element: Element, value: string) {
  await user.click(element);
  await user.paste(value);
}

describe("pronunciation", () => {
  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "saves nothing for blank fields or a project scope without a project, and says at each field what is missing (%s)",
    async (locale) => {
      const t = (key: string, values?: Record<string, string>) => translate(locale, key, values);
      const backend = new FakeBackend({
        snapshot: snapshotWith({
          projects: [project({ id: "gone", title: "Old", status: "archived" })],
          settings: { ...defaultSettings(), locale },
        }),
      });
      backend.answer("list_tts_engines", []);
      backend.answer("add_pronunciation", (args: { request: object }) => ({ id: "new", ...args.request }));
      const app = await renderApp(backend);
      await app.open(t("nav.pronunciation"));
      const { user } = app;
      const add = () => user.click(main().getByRole("button", { name: t("pronunciation.add") }));
      const source = () => input(t("pronunciation.source"));
      const replacement = () => input(t("pronunciation.replacement"));
      const sourceMissing = t("pronunciation.sourceRequired");
      const replacementMissing = t("pronunciation.replacementRequired");
      // The message tied to a field, or null when the field is not marked.
      const said = (field: HTMLElement) =>
        field.getAttribute("aria-invalid") === "true"
          ? document.getElementById(field.getAttribute("aria-describedby") ?? "")?.textContent ?? "no message"
          : null;

      const blank: Array<[string, string, string | null, string | null]> = [
        ["", "", sourceMissing, replacementMissing],
        ["   ", "kwor-len", sourceMissing, null],
        ["Quorlen", "", null, replacementMissing],
        ["Quorlen", " \t ", null, replacementMissing],
      ];
      for (const [written, spoken, sourceSays, replacementSays] of blank) {
        await user.clear(source());
        await user.clear(replacement());
        if (written) await fill(user, source(), written);
        if (spoken) await fill(user, replacement(), spoken);
        await add();
        expect(said(source()), `${written}|${spoken}`).toBe(sourceSays);
        expect(said(replacement()), `${written}|${spoken}`).toBe(replacementSays);
        // The first missing field takes the focus; what was typed stays.
        expect(document.activeElement).toBe(sourceSays !== null ? source() : replacement());
        expect(source().value).toBe(written);
      }
      // Typing into a field clears what it said.
      await fill(user, replacement(), "kwor-len");
      expect(said(replacement())).toBeNull();
      // No active project to choose.
      await user.selectOptions(input(t("pronunciation.scope")), "project");
      expect(within(input(t("common.project"))).queryAllByRole("option")).toHaveLength(0);
      await add();
      expect(said(input(t("common.project")))).toBe(t("pronunciation.projectRequired"));
      expect(backend.callsOf("add_pronunciation")).toHaveLength(0);

      await user.selectOptions(input(t("pronunciation.scope")), "global");
      await user.clear(source());
      await fill(user, source(), "  Quorlen ");
      await user.click(main().getByRole("checkbox", { name: t("pronunciation.caseSensitive") }));
      await add();
      expect(backend.callsOf("add_pronunciation").map((c) => c.args)).toEqual([
        {
          request: {
            source: "Quorlen",
            replacement: "kwor-len",
            scope: "global",
            projectId: null,
            locale: null,
            engineId: null,
            caseSensitive: true,
          },
        },
      ]);
      await waitFor(() => expect(rows(t("pronunciation.title"))).toHaveLength(1));
      expect(source().value).toBe("");
      expect(said(source())).toBeNull();
      expect((main().getByRole("checkbox", { name: t("pronunciation.caseSensitive") }) as HTMLInputElement).checked).toBe(false);
    },
  );

  it("adds for the first active project, edits, deletes, and keeps the form when a change fails", async () => {
    const stored = entry({ id: "e1", source: "SQL", replacement: "sequel", locale: "en-US", engineId: "macos-native-tts" });
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        projects: [
          project({ id: "old", title: "Old", status: "archived" }),
          project({ id: "p1", title: "Launch" }),
          project({ id: "p2", title: "Podcast" }),
        ],
        pronunciations: [stored],
      }),
    });
    backend.answer("list_tts_engines", []);
    const { user } = await openPronunciation(backend);
    expect(rows()[0].textContent).toContain("SQL");
    expect(rows()[0].textContent).toContain("sequel");
    expect(rows()[0].textContent).toContain("en-US");
    expect(rows()[0].textContent).toContain("System voice");
    expect(Array.from(input("Engine").querySelectorAll("option")).map((o) => o.textContent)).toEqual(["All engines", "System voice"]);

    // A failed add says why and keeps what was typed.
    backend.reject("add_pronunciation", errorObject("error.validation"));
    await fill(user, input("Written as"), "GIF");
    await fill(user, input("Spoken as"), "jif");
    await user.selectOptions(input("Scope"), "project");
    expect(input("Project").value).toBe("p1");
    await user.click(main().getByRole("button", { name: "Add rule" }));
    await waitFor(() => expect(main().getByRole("alert").textContent).toBe("Check the highlighted values and try again."));
    expect([input("Written as").value, input("Spoken as").value, input("Project").value]).toEqual(["GIF", "jif", "p1"]);
    expect(rows()).toHaveLength(1);

    backend.answer("add_pronunciation", (args: { request: object }) => ({ id: "e2", ...args.request }));
    await user.click(main().getByRole("button", { name: "Add rule" }));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(backend.callsOf("add_pronunciation")[1].args).toEqual({
      request: {
        source: "GIF",
        replacement: "jif",
        scope: "project",
        projectId: "p1",
        locale: null,
        engineId: null,
        caseSensitive: false,
      },
    });
    expect(main().queryByRole("alert")).toBeNull();

    // Editing fills the form; a failed update keeps it.
    const sqlRow = () => rows().find((row) => row.dataset.entryId === "e1")!;
    await user.click(within(sqlRow()).getByRole("button", { name: "Edit" }));
    expect([input("Written as").value, input("Spoken as").value, input("Engine").value]).toEqual([
      "SQL",
      "sequel",
      "macos-native-tts",
    ]);
    backend.reject("update_pronunciation", errorObject("error.generic", "database_operation_failed"));
    await user.clear(input("Spoken as"));
    await fill(user, input("Spoken as"), "ess cue ell");
    await user.click(main().getByRole("button", { name: "Save" }));
    await waitFor(() => expect(main().getByRole("alert").textContent).toBe("Something went wrong. Your data was not discarded."));
    expect(input("Spoken as").value).toBe("ess cue ell");
    expect(main().getByRole("button", { name: "Save" })).toBeTruthy();

    backend.answer("update_pronunciation", (args: { request: object }) => args.request);
    await user.click(main().getByRole("button", { name: "Save" }));
    await waitFor(() => expect(sqlRow().textContent).toContain("ess cue ell"));
    expect(backend.callsOf("update_pronunciation")[1].args).toEqual({
      request: {
        id: "e1",
        source: "SQL",
        replacement: "ess cue ell",
        scope: "global",
        projectId: null,
        locale: "en-US",
        engineId: "macos-native-tts",
        caseSensitive: false,
      },
    });
    expect(main().getByRole("button", { name: "Add rule" })).toBeTruthy();

    // A failed delete keeps the entry being edited; a done one resets the form.
    await user.click(within(sqlRow()).getByRole("button", { name: "Edit" }));
    backend.reject("delete_pronunciation", errorObject("error.validation"));
    await user.click(within(sqlRow()).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(main().getByRole("alert")).toBeTruthy());
    expect(rows()).toHaveLength(2);
    expect(input("Written as").value).toBe("SQL");
    backend.answer("delete_pronunciation", null);
    await user.click(within(sqlRow()).getByRole("button", { name: "Delete" }));
    expect(backend.callsOf("delete_pronunciation")[1].args).toEqual({ request: { id: "e1" } });
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(input("Written as").value).toBe("");
    expect(main().getByRole("button", { name: "Add rule" })).toBeTruthy();
    expect(main().queryByRole("alert")).toBeNull();
  });

  it("offers the languages of connected engines' voices, entries and active projects", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        projects: [
          project({ id: "p1", title: "Malay", locale: "ms-MY" }),
          project({ id: "p2", title: "Archived", locale: "ja-JP", status: "archived" }),
        ],
        pronunciations: [
          entry({ id: "e1", source: "a", locale: "es-mx" }),
          entry({ id: "e2", source: "b", locale: "not a tag" }),
        ],
      }),
    });
    backend.answer("list_tts_engines", [
      { id: "macos-native-tts", connected: false },
      { id: "openai", connected: true },
      { id: "azure", connected: false },
      { id: "google", connected: true },
    ]);
    backend.answer("list_voices", (args: { request: { engineId: string } }) => {
      if (args.request.engineId === "google") return Promise.reject(errorObject("error.providerNetwork"));
      return [voice("fr-fr", ["fr-FR", "de-DE"]), voice("en-US", [])];
    });
    const { user } = await openPronunciation(backend);
    const options = () => within(input("Language")).getAllByRole("option").map((o) => o.textContent);
    await waitFor(() => expect(options()).toHaveLength(6));
    expect(backend.callsOf("list_voices").map((c) => c.args)).toEqual([
      { request: { engineId: "openai" } },
      { request: { engineId: "google" } },
    ]);
    expect(options()).toEqual([
      "All languages",
      "German (Germany) — de-DE",
      "American English — en-US",
      "Mexican Spanish — es-MX",
      "French (France) — fr-FR",
      "Malay (Malaysia) — ms-MY",
    ]);
    backend.answer("save_settings", null);
    await user.selectOptions(within(document.querySelector<HTMLElement>(".top-bar")!).getByRole("combobox", { name: "Language" }), "ms-MY");
    const label = new Intl.DisplayNames(["ms-MY"], { type: "language" }).of("fr-FR");
    expect(label).not.toBe("French (France)");
    await waitFor(() => expect(within(main().getByLabelText("Bahasa")).getAllByRole("option")[4].textContent).toBe(`${label} — fr-FR`));
  });
});
