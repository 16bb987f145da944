// What the address keeps and what a new document starts with, against the real program: a
// reload stays in the view shown, and a document written in Malay or Chinese is spoken by
// the system voice of that language.
import { expect, test, type Page } from "@playwright/test";
import { translate, type InterfaceLocale } from "../src/i18n/catalogue";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

function heading(page: Page) {
  return page.getByRole("heading", { level: 1 });
}

function open(page: Page, locale: InterfaceLocale, view: string) {
  return page.getByRole("navigation").getByRole("button", { name: translate(locale, `nav.${view}`), exact: true }).click();
}

test("a reload stays in the view shown, and going back shows the one before", async ({ page }) => {
  const console = watchConsole(page);
  await enterProgram(page, program);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  await expect(heading(page)).toHaveText("Dashboard");
  await open(page, "en", "queue");
  await expect(heading(page)).toHaveText("Queue");
  await page.reload();
  await expect(heading(page)).toHaveText("Queue");
  await open(page, "en", "tts");
  await expect(heading(page)).toHaveText("Text to Speech");
  await page.reload();
  await expect(heading(page)).toHaveText("Text to Speech");
  await page.goBack();
  await expect(heading(page)).toHaveText("Queue");
  expect(new URL(page.url()).hash).toBe("#queue");
  expect(console.unexpected(tolerated)).toEqual([]);
});

const voices: Array<[InterfaceLocale, string]> = [
  ["ms-MY", "Malay"],
  ["zh-CN", "Chinese (Mandarin, latin as English)"],
];
for (const [locale, voice] of voices) {
  test(`a new document written in ${locale} is spoken by the system voice of its language`, async ({ page }) => {
    await enterProgram(page, program);
    await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
    await expect(page.locator("html")).toHaveAttribute("lang", locale);
    await open(page, locale, "tts");
    const chosen = page.getByRole("combobox", { name: translate(locale, "tts.voice") });
    await expect(chosen).toHaveValue(`macos-native-tts:${voice}`);
    await page.getByRole("textbox", { name: translate(locale, "tts.document") }).fill("Selamat pagi");
    await expect
      .poll(() => runSql(program, "SELECT engine_id || '|' || voice_id FROM tts_blocks;").trim())
      .toBe(`macos-native-tts|macos-native-tts:${voice}`);
  });
}

for (const locale of ["ms-MY", "zh-CN"] as InterfaceLocale[]) {
  test(`a reload of a new document in ${locale} keeps its default title in that language`, async ({ page }) => {
    await enterProgram(page, program);
    await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
    await expect(page.locator("html")).toHaveAttribute("lang", locale);
    await open(page, locale, "tts");
    const title = page.getByRole("textbox", { name: translate(locale, "tts.projectTitle") });
    await expect(title).toHaveValue(translate(locale, "tts.title"));
    await page.reload();
    await expect(page.locator("html")).toHaveAttribute("lang", locale);
    await expect(title).toHaveValue(translate(locale, "tts.title"));
    // What is typed then is stored under that title.
    await page.getByRole("textbox", { name: translate(locale, "tts.document") }).fill("Selamat pagi");
    await expect.poll(() => runSql(program, "SELECT title FROM projects;").trim()).toBe(translate(locale, "tts.title"));
  });
}

function seedTranscript(id: string, title: string) {
  const now = Date.now();
  runSql(
    program,
    `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('${id}', 'stt_import', '${title}', 'active', 'en-US', ${now}, ${now});` +
      `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state, diarization_error_code) ` +
      `VALUES ('${id}-s', '${id}', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled', NULL);` +
      `INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES ('${id}-0', '${id}-s', 0, 0, 900, 'Good morning.', 'Good morning.', 0.9);`,
  );
}

const storedText = () => runSql(program, "SELECT normalized_text FROM documents;").trim();

// A document written in a new tab: its project's id, as the address names it.
async function writeNewDocument(page: Page, locale: InterfaceLocale, text: string): Promise<string> {
  await open(page, locale, "tts");
  await page.getByRole("textbox", { name: translate(locale, "tts.document") }).fill(text);
  await expect.poll(storedText).toBe(text);
  const id = runSql(program, "SELECT id FROM projects WHERE project_type = 'tts_document';").trim();
  await expect.poll(() => new URL(page.url()).hash).toBe(`#tts/${encodeURIComponent(id)}`);
  return id;
}

test("a reload inside a document or a transcript reopens it, and Back and Forward reopen theirs", async ({ page }) => {
  const console = watchConsole(page);
  seedTranscript("t-talk", "Morning talk");
  await enterProgram(page, program);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  const editor = page.getByRole("textbox", { name: "Document" });
  const segment = page.getByRole("textbox", { name: "Segment 1" });
  await writeNewDocument(page, "en", "Chapter one: it was a long night.");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();

  await page.reload();
  await expect(editor).toHaveValue("Chapter one: it was a long night.");
  await expect(editor).toBeEditable();
  await page.screenshot({ path: test.info().outputPath("reload-reopens-document.png") });

  await open(page, "en", "projects");
  await page.getByRole("main").getByRole("button", { name: "Morning talk", exact: true }).click();
  await expect(segment).toHaveValue("Good morning.");
  expect(new URL(page.url()).hash).toBe("#stt/t-talk");
  await page.reload();
  await expect(segment).toHaveValue("Good morning.");
  await expect(page.getByRole("textbox", { name: "Project title" })).toHaveValue("Morning talk");
  await page.screenshot({ path: test.info().outputPath("reload-reopens-transcript.png") });

  await page.goBack();
  await expect(heading(page)).toHaveText("Projects");
  await page.goBack();
  await expect(editor).toHaveValue("Chapter one: it was a long night.");
  await page.goForward();
  await page.goForward();
  await expect(segment).toHaveValue("Good morning.");
  expect(console.unexpected(tolerated)).toEqual([]);
});

// A bookmark of a place that no longer opens: the view as it opens without a project, with
// one sentence why, in the page's language.
const refusals: Array<[InterfaceLocale, string, string, (id: string) => string]> = [
  ["en", "address.projectGone", "deleted", (id) => `DELETE FROM documents WHERE project_id = '${id}'; DELETE FROM tts_blocks WHERE project_id = '${id}'; DELETE FROM projects WHERE id = '${id}';`],
  ["ms-MY", "address.projectTrashed", "trashed", (id) => `UPDATE projects SET status = 'trashed' WHERE id = '${id}';`],
  ["zh-CN", "address.notTranscript", "of the other kind", () => ""],
];
for (const [locale, key, what, change] of refusals) {
  test(`a bookmark of a document ${what} opens the view without it and says why (${locale})`, async ({ page }) => {
    await enterProgram(page, program);
    await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
    await expect(page.locator("html")).toHaveAttribute("lang", locale);
    const id = await writeNewDocument(page, locale, "Words kept apart.");
    const sql = change(id);
    if (sql !== "") runSql(program, sql);
    // The same address, or for the other kind the transcript view's, as a bookmark opens it.
    const bookmark = key === "address.notTranscript" ? page.url().replace("#tts/", "#stt/") : page.url();
    await page.goto("about:blank");
    await page.goto(bookmark);
    await expect(page.getByText(translate(locale, key))).toBeVisible();
    if (key === "address.notTranscript") {
      await expect(page.getByText(translate(locale, "stt.noProject"))).toBeVisible();
      expect(new URL(page.url()).hash).toBe("#stt");
    } else {
      const editor = page.getByRole("textbox", { name: translate(locale, "tts.document") });
      await expect(editor).toHaveValue("");
      await expect(editor).toBeEditable();
      expect(new URL(page.url()).hash).toBe("#tts");
    }
    await page.screenshot({ path: test.info().outputPath(`refused-${locale}.png`) });
  });
}
