// Where the user's words and the keyboard land, against the real program in each interface
// language: a new document from the Dashboard, the ways on from a save refused as changed in
// another window, a refused split or merge beside the transcript's rows, the numbers of search
// hits and the Markdown export's unnamed speakers.
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { expect, test, type Locator, type Page } from "@playwright/test";
import { translate, type InterfaceLocale, type MessageValues } from "../src/i18n/catalogue";
import { call } from "./bridge";
import { runSql, watchConsole } from "./session";
import { openWorkspace, startWorkspace, type Workspace } from "./workspace";

let workspace: Workspace;

test.beforeEach(async ({ context }) => {
  workspace = await startWorkspace(context);
});

test.afterEach(async () => {
  await workspace?.stop();
});

function sql(text: string): string {
  return runSql(workspace.program, text);
}

function rows(text: string): string[] {
  return text.split("\n").filter((line) => line !== "");
}

function main(page: Page) {
  return page.getByRole("main");
}

// Opens the page in the locale; answers the tolerated background failures and the locale's texts.
async function openIn(page: Page, locale: InterfaceLocale) {
  const tolerated = await openWorkspace(page, workspace.program);
  await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
  await expect(page.locator("html")).toHaveAttribute("lang", locale);
  const t = (key: string, values?: MessageValues) => translate(locale, key, values);
  const nav = (view: string) => page.getByRole("navigation").getByRole("button", { name: t(`nav.${view}`), exact: true }).click();
  return { tolerated, t, nav };
}

async function box(locator: Locator) {
  const found = await locator.boundingBox();
  expect(found).not.toBeNull();
  return found!;
}

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];

for (const locale of locales) {
  test(`a new document from the Dashboard is stored once typed into; a refused save's choice leaves the focus in the editor, and words left behind are named where the user lands (${locale})`, async ({ page }) => {
    const console = watchConsole(page);
    const { tolerated, t, nav } = await openIn(page, locale);
    const editor = main(page).getByRole("textbox", { name: t("tts.document") });
    const title = main(page).getByRole("textbox", { name: t("tts.projectTitle") });
    const stored = () => rows(sql("SELECT p.title || '|' || coalesce(d.normalized_text, '') FROM projects p LEFT JOIN documents d ON d.project_id = p.id ORDER BY p.created_at;"));

    await nav("dashboard");
    await main(page).getByRole("button", { name: new RegExp(`^${t("dashboard.newTts")}`) }).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText(t("nav.tts"));
    await expect(editor).toBeEditable();
    await expect(editor).toHaveValue("");
    expect(stored()).toEqual([]);
    await editor.pressSequentially("First words.", { delay: 20 });
    await expect.poll(stored).toEqual([`${t("tts.title")}|First words.`]);

    // Another window stores the document; the words typed next are refused.
    const refuse = async (words: string) => {
      const id = sql("SELECT id FROM projects ORDER BY created_at DESC LIMIT 1;").trim();
      await call(page, "save_document", { request: { projectId: id, originalText: "", normalizedText: "From elsewhere." } });
      await editor.focus();
      await page.keyboard.press("Control+End");
      await editor.pressSequentially(words, { delay: 20 });
      const refused = main(page).getByRole("alert").filter({ hasText: t("tts.documentChanged") });
      await expect(refused.getByRole("textbox", { name: t("changed.storedText") })).toHaveValue("From elsewhere.");
      return refused;
    };

    // Kept over it, the focus back in the editor.
    let refused = await refuse(" Mine.");
    await refused.getByRole("button", { name: t("changed.keepMine") }).click();
    await expect(refused).toHaveCount(0);
    await expect(editor).toBeFocused();
    await expect.poll(stored).toEqual([`${t("tts.title")}|First words. Mine.`]);

    // Copied to a new document with a title of its own, the focus back in the editor.
    const copy = t("tts.copyTitle", { title: t("tts.title") });
    refused = await refuse(" Copied.");
    await refused.getByRole("button", { name: t("changed.copyMine") }).click();
    await expect(refused).toHaveCount(0);
    await expect(editor).toBeFocused();
    await expect(title).toHaveValue(copy);
    await expect.poll(stored).toEqual([`${t("tts.title")}|From elsewhere.`, `${copy}|First words. Mine. Copied.`]);

    // Refused again and left unanswered for another view: copied as that choice would, and
    // that view says so, once.
    const again = t("tts.copyTitle", { title: copy });
    await refuse(" Left.");
    await nav("projects");
    const said = main(page).getByRole("status").filter({ hasText: t("changed.keptAsCopy", { from: copy, title: again }) });
    await expect(said).toBeVisible();
    await expect.poll(stored).toEqual([
      `${t("tts.title")}|From elsewhere.`,
      `${copy}|From elsewhere.`,
      `${again}|First words. Mine. Copied. Left.`,
    ]);
    const listed = main(page).getByRole("list", { name: t("projects.title") }).getByRole("listitem");
    await expect(listed).toHaveCount(3);
    await nav("dashboard");
    await nav("projects");
    await expect(listed).toHaveCount(3);
    await expect(said).toHaveCount(0);
    expect(console.unexpected([...tolerated, "save_document"])).toEqual([]);
  });

  test(`a refused split or merge is said above the transcript's rows, search hits keep their numbers, and Markdown names unnamed speakers (${locale})`, async ({ page }) => {
    const now = Date.now();
    sql(
      `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('talk', 'stt_import', 'Talk', 'active', 'en-US', ${now}, ${now});` +
        `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state) ` +
        `VALUES ('s-talk', 'talk', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled');`,
    );
    const values = Array.from(
      { length: 30 },
      (_, i) => `('s-talk-${i}', 's-talk', ${i}, ${i * 1000}, ${i * 1000 + 900}, 'row ${i + 1}', 'row ${i + 1}', ${i === 1 ? "'Ana'" : "NULL"}, 0.9)`,
    ).join(", ");
    sql(`INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, speaker_label, confidence) VALUES ${values};`);
    const console = watchConsole(page);
    const { tolerated, t, nav } = await openIn(page, locale);
    await nav("projects");
    await main(page).getByRole("button", { name: "Talk", exact: true }).click();
    const row = (n: number) => main(page).getByRole("listitem", { name: `${t("stt.segment")} ${n}`, exact: true });
    const search = main(page).getByRole("searchbox", { name: t("stt.searchTranscript") });
    await expect(row(1)).toBeVisible();

    // Scrolled as one who works in the transcript: its rows from the top of the view.
    const refusedAbove = async (action: string, said: string, changed: string) => {
      await page.evaluate(() => document.querySelector(".stt-transcript")?.scrollIntoView({ block: "start" }));
      await row(1).click();
      sql(`UPDATE transcript_segments SET edited_text = 'changed elsewhere', revision = revision + 1 WHERE id = '${changed}';`);
      await main(page).getByRole("button", { name: t(action) }).click();
      const bar = main(page).getByRole("alert").filter({ hasText: t(said, { time: "00:00:00" }) });
      await expect(bar).toBeInViewport();
      const [barBox, first, searchBox] = await Promise.all([box(bar), box(row(1)), box(search)]);
      expect(barBox.y + barBox.height).toBeLessThanOrEqual(first.y);
      expect(barBox.y).toBeGreaterThanOrEqual(searchBox.y + searchBox.height);
      await bar.getByRole("button", { name: t("common.close") }).click();
      await expect(bar).toHaveCount(0);
    };
    await refusedAbove("stt.splitAtCursor", "stt.splitRefused", "s-talk-0");
    await refusedAbove("stt.mergeNext", "stt.mergeRefused", "s-talk-0");

    await search.fill("row 2");
    await expect(main(page).getByRole("status").filter({ hasText: t("stt.searchMatches", { count: 11 }) })).toBeVisible();
    const numbers = main(page).getByRole("list", { name: t("stt.transcriptCanvas") }).locator(".stt-segment-number");
    await expect(numbers).toHaveText(["2", ...Array.from({ length: 10 }, (_, i) => String(20 + i))]);
    await search.fill("");

    const folder = path.join(workspace.program.dataHome, "exports");
    mkdirSync(folder);
    const file = path.join(folder, "Talk.md");
    workspace.answerDialog(`save ${file}`);
    await main(page).getByRole("button", { name: "MD", exact: true }).click();
    await expect(main(page).getByText(t("stt.exported", { file: "Talk.md" }))).toBeVisible();
    const unnamed = { en: "Speaker", "ms-MY": "Penutur", "zh-CN": "说话人" }[locale];
    expect(readFileSync(file, "utf8").split("\n\n").slice(0, 4)).toEqual([
      `**${unnamed} · 00:00:00.000**`,
      "changed elsewhere",
      "**Ana · 00:00:01.000**",
      "row 2",
    ]);
    expect(console.unexpected([...tolerated, "split_transcript_segment", "merge_transcript_segment"])).toEqual([]);
  });

  test(`copies of a long title and of a transcript's notes each get a title of their own within 200 characters, and an archived transcript opens read-only (${locale})`, async ({ page }) => {
    const now = Date.now();
    sql(
      `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('talk', 'stt_import', 'Talk', 'active', 'en-US', ${now}, ${now});` +
        `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state) ` +
        `VALUES ('s-talk', 'talk', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled');` +
        `INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES ('s-talk-0', 's-talk', 0, 0, 900, 'Hello all.', 'Hello all.', 0.9);`,
    );
    // A title four characters short of the store's 200, in the locale's own script.
    const letter = locale === "zh-CN" ? "长" : "w";
    const long = letter.repeat(196);
    const copies: Record<InterfaceLocale, [string, string]> = {
      en: [`${letter.repeat(193)} (copy)`, `${letter.repeat(191)} (copy 2)`],
      "ms-MY": [`${letter.repeat(190)} (salinan)`, `${letter.repeat(188)} (salinan 2)`],
      "zh-CN": [`${letter.repeat(196)}（副本）`, `${letter.repeat(194)}（副本 2）`],
    };
    sql(`INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('long', 'tts_document', '${long}', 'active', 'en-US', ${now - 1}, ${now - 1});`);
    const console = watchConsole(page);
    const { tolerated, t, nav } = await openIn(page, locale);
    const titles = () => rows(sql("SELECT title FROM projects WHERE project_type = 'tts_document' ORDER BY created_at;"));

    // The document is refused twice as another window stores it, and copied each time.
    await nav("projects");
    await main(page).getByRole("button", { name: long, exact: true }).click();
    const editor = main(page).getByRole("textbox", { name: t("tts.document") });
    await expect(editor).toBeEditable();
    for (const copy of copies[locale]) {
      const current = sql("SELECT id FROM projects WHERE project_type = 'tts_document' ORDER BY created_at DESC LIMIT 1;").trim();
      await editor.focus();
      await page.keyboard.press("Control+End");
      await editor.pressSequentially(" Mine.", { delay: 20 });
      await call(page, "save_document", { request: { projectId: current, originalText: "", normalizedText: "From elsewhere." } });
      await editor.pressSequentially(" More.", { delay: 20 });
      const refused = main(page).getByRole("alert").filter({ hasText: t("tts.documentChanged") });
      await refused.getByRole("button", { name: t("changed.copyMine") }).click();
      await expect(main(page).getByRole("textbox", { name: t("tts.projectTitle") })).toHaveValue(copy);
    }
    await expect.poll(titles).toEqual([long, ...copies[locale]]);
    for (const title of titles()) expect([...title].length).toBeLessThanOrEqual(200);

    // The transcript's notes, refused twice and copied: two documents of two titles.
    await nav("projects");
    await main(page).getByRole("button", { name: "Talk", exact: true }).click();
    const notes = main(page).getByRole("textbox", { name: t("stt.notes") });
    const notesCopies = [t("stt.notesCopyTitle", { title: "Talk" }), t("stt.notesCopyTitleNumbered", { title: "Talk", number: 2 })];
    for (const copy of notesCopies) {
      await call(page, "save_stt_notes", { request: { sessionId: "s-talk", notes: `From elsewhere for ${copy}` } });
      await notes.fill(`Mine for ${copy}`);
      await notes.blur();
      const refused = main(page).getByRole("alert").filter({ hasText: t("stt.notesChanged") });
      await refused.getByRole("button", { name: t("changed.copyMine") }).click();
      await expect(main(page).getByText(t("stt.notesCopied", { title: copy }))).toBeVisible();
    }
    await expect.poll(titles).toEqual([long, ...copies[locale], ...notesCopies]);

    // Archived elsewhere, the transcript opened again at its address is read, not edited.
    await call(page, "update_project_status", { request: { id: "talk", status: "archived" } });
    await page.reload();
    const segment = main(page).getByRole("textbox", { name: `${t("stt.segment")} 1`, exact: true });
    await expect(segment).toHaveValue("Hello all.");
    const banner = main(page).getByRole("status").filter({ hasText: t("stt.projectArchived") });
    await expect(banner).toBeVisible();
    await expect(segment).not.toBeEditable();
    await expect(notes).not.toBeEditable();
    await expect(main(page).getByRole("button", { name: t("stt.uploadAudio") })).toBeDisabled();
    await segment.focus();
    await page.keyboard.type(" Typed.");
    await expect(segment).toHaveValue("Hello all.");
    await banner.getByRole("button", { name: t("common.restore") }).click();
    await expect(banner).toHaveCount(0);
    await expect(segment).toBeEditable();
    await segment.focus();
    await page.keyboard.press("End");
    await segment.pressSequentially(" Again.", { delay: 20 });
    await segment.blur();
    await expect.poll(() => sql("SELECT edited_text FROM transcript_segments WHERE id = 's-talk-0';").trim()).toBe("Hello all. Again.");
    expect(console.unexpected([...tolerated, "save_document", "save_stt_notes"])).toEqual([]);
  });
}
