// The Text to Speech view against the real program, spoken by the system voice stand-in:
// saving, playing a synthesised document, previews, text effects, exports through the save
// dialog (answered by a script file) and a failure shown from the catalogue.
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, test, type BrowserContext, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { call } from "./bridge";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";
import { watchOrigin } from "./workspace";

interface JobAudio {
  id: string;
  jobId: string | null;
  absolutePath: string;
}

let program: RunningProgram;
let fixtures: string;
let dialogScript: string;

test.beforeEach(async () => {
  fixtures = mkdtempSync(path.join(tmpdir(), "quorlen-e2e-tts-"));
  dialogScript = path.join(fixtures, "dialogs.txt");
  writeFileSync(dialogScript, "");
  program = await startProgram({ env: { QUORLEN_TEST_DIALOG_SCRIPT: dialogScript } });
});

test.afterEach(async () => {
  await program?.stop();
  rmSync(fixtures, { recursive: true, force: true });
});

function dataRoot(): string {
  return path.join(program.dataHome, "com.halvicor.quorlen", "QuorlenData");
}

async function openTts(page: Page) {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const missing = await missingCommands(page, program, ["create_project", "save_document", "load_project"]);
  expect(missing).toEqual([]);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  await page.getByRole("navigation").getByRole("button", { name: "Text to Speech", exact: true }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Text to Speech");
  return tolerated;
}

function assetAddress(page: Page, file: string): Promise<string> {
  return page.evaluate(
    (absolutePath) =>
      (window as unknown as { __QUORLEN_BRIDGE__: { convertFileSrc(p: string): string } }).__QUORLEN_BRIDGE__.convertFileSrc(
        absolutePath,
      ),
    file,
  );
}

function storedDocuments(): string[] {
  const rows = runSql(
    program,
    "SELECT p.project_type || '|' || p.title || '|' || coalesce(d.normalized_text, '') FROM projects p " +
      "LEFT JOIN documents d ON d.project_id = p.id;",
  );
  return rows.split("\n").filter((line) => line !== "");
}

function projectIds(): string[] {
  return runSql(program, "SELECT id FROM projects;").split("\n").filter(Boolean);
}

function storedEffects(): unknown {
  const json = runSql(program, "SELECT settings_json FROM tts_blocks;").trim();
  return json === "" ? null : (JSON.parse(json) as { textEffects: unknown }).textEffects;
}

function editor(page: Page) {
  return page.getByRole("textbox", { name: "Document" });
}

// The document is stored and a voice of the system voice chosen.
async function writeDocument(page: Page, text: string) {
  await editor(page).fill(text);
  await expect.poll(storedDocuments).toEqual([`tts_document|New speech document|${text}`]);
  await expect(page.getByRole("combobox", { name: "Voice" })).not.toHaveValue("");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
}

// Plays the document; answers the audio once the transport plays it.
async function playDocument(page: Page): Promise<JobAudio> {
  await page.getByRole("button", { name: "Play document" }).click();
  await expect(page.getByRole("button", { name: "Pause" })).toBeVisible({ timeout: 60_000 });
  const jobs = runSql(program, "SELECT id || '|' || status FROM jobs;").split("\n").filter(Boolean);
  expect(jobs).toHaveLength(1);
  const [jobId, status] = jobs[0].split("|");
  expect(status).toBe("completed");
  const audio = await call<JobAudio | null>(page, "get_job_audio", { request: { id: jobId } });
  expect(audio?.jobId).toBe(jobId);
  return audio!;
}

// The centre of the text between two UTF-16 offsets as the editor draws it, found in a copy of
// the editor laid out the same way over it.
async function wordCentre(page: Page, start: number, end: number) {
  return editor(page).evaluate(
    (area: HTMLTextAreaElement, [from, to]) => {
      const copy = document.createElement("div");
      const style = getComputedStyle(area);
      for (const name of ["font", "lineHeight", "padding", "border", "whiteSpace", "overflowWrap", "boxSizing", "scrollbarGutter"] as const) {
        copy.style[name] = style[name];
      }
      const rect = area.getBoundingClientRect();
      Object.assign(copy.style, { position: "fixed", left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.width}px`, overflow: "hidden" });
      copy.textContent = area.value;
      document.body.append(copy);
      const range = document.createRange();
      range.setStart(copy.firstChild!, from);
      range.setEnd(copy.firstChild!, to);
      const box = range.getBoundingClientRect();
      copy.remove();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    },
    [start, end] as const,
  );
}

function transport(page: Page) {
  return page.locator("audio:not([hidden])");
}

function probe(file: string): string {
  return execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name", "-of", "default=noprint_wrappers=1", file], {
    encoding: "utf8",
  });
}

test("typing into a new document makes one project and stores the text", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  // The shell reports Linux.
  await expect(page.getByText("Press Ctrl+Enter to speak the document.", { exact: true })).toBeVisible();
  await editor(page).pressSequentially("Hello world", { delay: 80 });
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|Hello world"]);
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  await editor(page).press("End");
  await editor(page).pressSequentially(" again", { delay: 80 });
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|Hello world again"]);
  // The settings follow once the system voice is chosen: the one of en-US, the project's locale.
  const voice = await page.getByRole("combobox", { name: "Voice" }).inputValue();
  expect(voice).toBe("macos-native-tts:English (America)");
  await expect
    .poll(() => runSql(program, "SELECT engine_id || '|' || voice_id FROM tts_blocks;").trim())
    .toBe(`macos-native-tts|${voice}`);
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

// The browser's own word breaks: a Chinese sentence of 20 characters (6.7 s spoken) is ten
// words, and English beside it counts by its words.
test("words are counted as the language's word breaks find them, and the estimate is taken from that count", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  const footer = page.locator(".tts-counters");
  await editor(page).fill("今天天气很好，我们一起去公园散步吧，好吗？");
  await expect(footer).toContainText("Words: 10");
  await expect(footer).toContainText("Estimated duration: 00:03");
  await editor(page).press("End");
  await editor(page).pressSequentially(" It's 3.5 o'clock.", { delay: 20 });
  await expect(footer).toContainText("Words: 13");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("text typed just before another view opens is stored", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await editor(page).fill("A quick note");
  await page.getByRole("navigation").getByRole("button", { name: "Queue", exact: true }).click();
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|A quick note"]);
  // Reopening the project shows the stored text.
  await page.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
  await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: "New speech document" }).click();
  await expect(editor(page)).toHaveValue("A quick note");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("play synthesises the document and plays the job's audio from the asset address", async ({ page }) => {
  test.setTimeout(120_000);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  const served: number[] = [];
  page.on("response", (response) => {
    if (response.url().includes("/__quorlen__/asset/")) served.push(response.status());
  });
  await writeDocument(page, "  The finished job speaks these words.  ");
  const audio = await playDocument(page);

  expect(await transport(page).evaluate((a: HTMLAudioElement) => a.currentSrc)).toBe(
    await assetAddress(page, audio.absolutePath),
  );
  await expect.poll(() => transport(page).evaluate((a: HTMLAudioElement) => a.currentTime)).toBeGreaterThan(0);
  expect(served.length).toBeGreaterThan(0);
  expect(served.every((status) => status === 200 || status === 206)).toBe(true);
  // It plays to its end and the button offers to play again.
  await expect(page.getByRole("button", { name: "Play document" })).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "Export audio" })).toBeEnabled();
  // The prepared audio plays again without a new synthesis.
  await page.getByRole("button", { name: "Play document" }).click();
  await expect(page.getByRole("button", { name: "Pause" })).toBeVisible();
  expect(runSql(program, "SELECT count(*) FROM jobs;").trim()).toBe("1");

  const [project] = projectIds();
  const payload = JSON.parse(runSql(program, "SELECT payload_json FROM job_inputs;")) as {
    request: Record<string, unknown>;
  };
  expect(payload.request).toMatchObject({
    projectId: project,
    text: "The finished job speaks these words.",
    pitch: 0,
    volume: 1,
    rate: 1,
    selectionMode: "entire_document",
    cloudAcknowledged: false,
  });
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("a voice preview plays and is removed once it has ended", async ({ page }) => {
  test.setTimeout(90_000);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  await expect(page.getByRole("combobox", { name: "Voice" })).not.toHaveValue("");
  const previews = path.join(dataRoot(), "temp", "previews");

  const answered = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/invoke/preview_voice"));
  const discarded = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/invoke/discard_preview"), {
    timeout: 60_000,
  });
  await page.getByRole("button", { name: "Preview voice" }).click();
  const preview = (await (await answered).json()) as JobAudio;
  expect(preview.jobId).toBeNull();
  expect(readdirSync(previews).length).toBeGreaterThan(0);
  const address = await assetAddress(page, preview.absolutePath);
  await expect.poll(() => page.locator("audio[hidden]").evaluate((a: HTMLAudioElement) => a.currentSrc)).toBe(address);

  const discard = await discarded;
  expect(discard.status()).toBe(200);
  expect(discard.request().postDataJSON()).toEqual({ request: { id: preview.id } });
  expect(readdirSync(previews)).toEqual([]);
  // No project was made for a preview.
  expect(projectIds()).toEqual([]);
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("an effect from the selection menu is stored in code points and follows the text", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  const text = "😀😀 Hello world";
  await writeDocument(page, text);

  // "world": UTF-16 11 to 16, code points 9 to 14. The overlay lays the text out as the
  // editor does, so it tells where the word is drawn; a double click selects it.
  const word = await wordCentre(page, 11, 16);
  await page.mouse.dblclick(word.x, word.y);
  expect(await editor(page).evaluate((a: HTMLTextAreaElement) => [a.selectionStart, a.selectionEnd])).toEqual([11, 16]);
  await page.mouse.click(word.x, word.y, { button: "right" });
  const menu = page.getByRole("dialog", { name: "Selection menu" });
  await expect(menu).toContainText("world");
  await menu.getByRole("button", { name: /^Effects/ }).click();
  await menu.getByRole("button", { name: "Speak softly" }).click();
  await expect(page.getByText(en["tts.effectAdded"])).toBeVisible();
  const legend = page.getByRole("region", { name: "Text effects" });
  await expect(legend).toContainText("“world”");
  await expect.poll(storedEffects).toEqual([{ start: 9, end: 14, kind: "soft", value: null, voiceLocale: null }]);

  // A press outside the menu closes it; then a character goes in before the emoji.
  const first = await wordCentre(page, 0, 2);
  await page.mouse.click(first.x, first.y);
  await expect(menu).toBeHidden();
  await page.keyboard.press("Control+Home");
  await page.keyboard.type("A");
  await expect.poll(storedDocuments).toEqual([`tts_document|New speech document|A${text}`]);
  await expect.poll(storedEffects).toEqual([{ start: 10, end: 15, kind: "soft", value: null, voiceLocale: null }]);
  await expect(legend).toContainText("“world”");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("the selection menu opens from the keyboard with the focus, fits the window and scrolls", async ({ page }) => {
  const console = watchConsole(page);
  await page.setViewportSize({ width: 1280, height: 560 });
  const tolerated = await openTts(page);
  await writeDocument(page, "Hello world, spoken softly.");
  await editor(page).evaluate((a: HTMLTextAreaElement) => a.setSelectionRange(6, 11));
  const top = async () => (await editor(page).boundingBox())!.y;

  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("dialog", { name: "Selection menu" });
  await expect(menu).toBeVisible();
  expect(await menu.evaluate((m) => m.contains(document.activeElement))).toBe(true);
  await menu.getByRole("button", { name: /^Effects/ }).click();
  const fits = () =>
    menu.evaluate((m) => {
      const box = m.getBoundingClientRect();
      return { inside: box.top >= 0 && box.bottom <= window.innerHeight, scrolls: m.scrollHeight > m.clientHeight };
    });
  expect(await fits()).toEqual({ inside: true, scrolls: true });
  // The last control is reached by scrolling the menu itself.
  const clear = menu.getByRole("button", { name: en["tts.clearSelectionEffects"] });
  await clear.scrollIntoViewIfNeeded();
  await expect(clear).toBeInViewport();
  const before = await top();
  await menu.getByRole("button", { name: "Speak softly" }).click();
  await expect(page.getByText(en["tts.effectAdded"])).toBeVisible();
  expect(await top()).toBe(before);

  await page.keyboard.press("Escape");
  await expect(menu).toBeHidden();
  await expect(editor(page)).toBeFocused();
  // The context-menu key opens it too.
  await page.keyboard.press("ContextMenu");
  await expect(menu).toBeVisible();
  expect(await menu.evaluate((m) => m.contains(document.activeElement))).toBe(true);
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("the audio exports to WAV and Ogg, and the same name again asks, Enter cancelling, and keeps both on request", async ({ page }) => {
  test.setTimeout(120_000);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  const out = path.join(fixtures, "out");
  mkdirSync(out);
  for (const name of ["Story.wav", "Story.ogg", "Story.wav", "Story.wav"]) appendFileSync(dialogScript, `save ${out}/${name}\n`);
  await writeDocument(page, "Exported words for the listener.");
  await playDocument(page);

  const format = page.getByRole("combobox", { name: "Export format" });
  const exportButton = page.getByRole("button", { name: "Export audio" });
  await expect(format).toHaveValue("wav");
  await exportButton.click();
  await expect(page.getByText("Exported Story.wav", { exact: true })).toBeVisible();
  expect(probe(path.join(out, "Story.wav"))).toContain("codec_name=pcm_s16le");

  await format.selectOption("ogg");
  await exportButton.click();
  await expect(page.getByText("Exported Story.ogg", { exact: true })).toBeVisible();
  expect(probe(path.join(out, "Story.ogg"))).toContain("codec_name=opus");

  await format.selectOption("wav");
  await exportButton.click();
  const conflict = page.getByRole("dialog", { name: en["tts.exportConflictTitle"] });
  await expect(conflict).toContainText(en["tts.exportConflict"]);
  // The safe choice has the focus: Enter keeps the user's file as it is.
  await expect(conflict.getByRole("button", { name: "Cancel" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(conflict).toBeHidden();
  expect(readdirSync(out).sort()).toEqual(["Story.ogg", "Story.wav"]);

  await exportButton.click();
  await expect(conflict).toBeVisible();
  await conflict.getByRole("button", { name: "Keep both" }).click();
  await expect(conflict).toBeHidden();
  await expect(page.getByText("Exported Story (2).wav", { exact: true })).toBeVisible();
  expect(readdirSync(out).sort()).toEqual(["Story (2).wav", "Story.ogg", "Story.wav"]);
  expect(probe(path.join(out, "Story (2).wav"))).toContain("codec_name=pcm_s16le");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("playing a project moved to Trash shows the failure and queues nothing", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, program);
  const tolerated = await openTts(page);
  await writeDocument(page, "Words that will not be spoken.");
  await expect.poll(() => runSql(program, "SELECT count(*) FROM tts_blocks;").trim()).toBe("1");
  const [project] = projectIds();
  await call(page, "update_project_status", { request: { id: project, status: "trashed" } });

  const refused = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/invoke/synthesize"));
  await page.getByRole("button", { name: "Play document" }).click();
  expect((await refused).status()).not.toBe(200);
  await expect(page.getByRole("alert").filter({ hasText: en["error.validation"] })).toBeVisible();
  await expect(page.getByRole("button", { name: "Play document" })).toBeEnabled();
  expect(runSql(program, "SELECT count(*) FROM jobs;").trim()).toBe("0");
  // The refused call is the one console line.
  expect(console.unexpected(tolerated)).toHaveLength(1);
  expect(console.unexpected([...tolerated, "synthesize"])).toEqual([]);
  expect(foreign).toEqual([]);
});

// The save_document bodies the page sends from now on.
function watchSaves(page: Page): string[] {
  const bodies: string[] = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/__quorlen__/invoke/save_document")) bodies.push(request.postData() ?? "");
  });
  return bodies;
}

function projectRow(page: Page, title: string) {
  return page.getByRole("list", { name: "Projects" }).getByRole("listitem").filter({ hasText: title });
}

test("an archived project's document opens read-only, and Restore makes it take text again", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await writeDocument(page, "Words before the archive.");
  const nav = page.getByRole("navigation");
  await nav.getByRole("button", { name: "Projects", exact: true }).click();
  await projectRow(page, "New speech document").getByRole("button", { name: "Archive" }).click();
  await expect(page.getByText(en["projects.empty"])).toBeVisible();
  const saves = watchSaves(page);

  await nav.getByRole("button", { name: "Text to Speech", exact: true }).click();
  await expect(editor(page)).toHaveValue("Words before the archive.");
  await expect(page.getByText(en["tts.projectArchived"])).toBeVisible();
  await expect(editor(page)).not.toBeEditable();
  await editor(page).focus();
  await page.keyboard.press("End");
  await page.keyboard.type(" Typed while archived.");
  await expect(editor(page)).toHaveValue("Words before the archive.");

  // The Dashboard's new document is a new one, stored only once typed into.
  await nav.getByRole("button", { name: "Dashboard", exact: true }).click();
  await page.getByRole("button", { name: /^New speech document/ }).click();
  await expect(editor(page)).toHaveValue("");
  await expect(editor(page)).toBeEditable();
  await expect(page.getByText(en["tts.projectArchived"])).toBeHidden();
  expect(storedDocuments()).toEqual(["tts_document|New speech document|Words before the archive."]);

  await nav.getByRole("button", { name: "Projects", exact: true }).click();
  await page.getByRole("button", { name: "Archived", exact: true }).click();
  await projectRow(page, "New speech document").getByRole("button", { name: "New speech document" }).click();
  await expect(editor(page)).toHaveValue("Words before the archive.");
  await page.getByRole("button", { name: "Restore", exact: true }).click();
  await expect(editor(page)).toBeEditable();
  await expect(page.getByText(en["tts.projectArchived"])).toBeHidden();
  expect(saves).toEqual([]);
  await editor(page).focus();
  await page.keyboard.press("End");
  await editor(page).pressSequentially(" And after.", { delay: 50 });
  await expect.poll(() => storedDocuments()).toEqual(["tts_document|New speech document|Words before the archive. And after."]);
  expect(runSql(program, "SELECT status FROM projects;").trim()).toBe("active");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  expect(saves.some((body) => body.includes("Typed while archived"))).toBe(false);
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("text typed after another tab deleted its project is stored as a new document", async ({ page, context }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await writeDocument(page, "First words.");
  const [first] = projectIds();

  // A second tab of the same page, as a duplicated tab has it.
  const key = await page.evaluate(() => sessionStorage.getItem("quorlen.bridgeKey"));
  const other = await context.newPage();
  await other.addInitScript((value) => sessionStorage.setItem("quorlen.bridgeKey", value ?? ""), key);
  await other.goto(program.base);
  const nav = other.getByRole("navigation");
  await nav.getByRole("button", { name: "Projects", exact: true }).click();
  await projectRow(other, "New speech document").getByRole("button", { name: "Delete", exact: true }).click();
  await other.getByRole("dialog").getByRole("button", { name: "Delete", exact: true }).click();
  await other.getByRole("button", { name: "Trash", exact: true }).click();
  await projectRow(other, "New speech document").getByRole("button", { name: "Delete permanently" }).click();
  await other.getByRole("dialog").getByRole("button", { name: "Delete permanently" }).click();
  await expect.poll(projectIds).toEqual([]);
  await other.close();

  await editor(page).focus();
  await page.keyboard.press("End");
  await editor(page).pressSequentially(" More words.", { delay: 50 });
  await expect(page.getByText(en["tts.projectGoneKept"])).toBeVisible();
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|First words. More words."]);
  expect(projectIds()).not.toContain(first);
  await expect(editor(page)).toBeEditable();
  await expect(editor(page)).toHaveValue("First words. More words.");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  await expect(page.getByText(en["error.generic"])).toBeHidden();
  // The refused save and the look at the project are the console's only lines.
  expect(console.unexpected([...tolerated, "save_document", "load_project"])).toEqual([]);
});

test.describe("a reload just after the last key", () => {
  for (const size of [1_000, 100_000]) {
    test(`keeps the words and the title typed last in a document of ${size.toLocaleString("en")} characters, asking first`, async ({ page }) => {
      const tolerated = await openTts(page);
      const start = "Words that were stored. ".repeat(Math.ceil(size / 24)).slice(0, size - 12);
      await writeDocument(page, start);
      const asked: string[] = [];
      page.on("dialog", (dialog) => {
        asked.push(dialog.type());
        void dialog.accept();
      });
      await editor(page).focus();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" Last words.");
      // Still in the title field, never left.
      await page.getByRole("textbox", { name: "Project title" }).fill("Renamed at the end");
      await page.reload();
      await expect(page.getByRole("navigation")).toBeVisible();
      expect(asked).toEqual(["beforeunload"]);
      await expect.poll(storedDocuments).toEqual([`tts_document|Renamed at the end|${start} Last words.`]);
      void tolerated;
    });
  }
});

test("words typed as another tab archives the document are kept as a new document and said so", async ({ page, context }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await writeDocument(page, "First words.");

  const key = await page.evaluate(() => sessionStorage.getItem("quorlen.bridgeKey"));
  const other = await context.newPage();
  await other.addInitScript((value) => sessionStorage.setItem("quorlen.bridgeKey", value ?? ""), key);
  await other.goto(program.base);
  await other.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
  await projectRow(other, "New speech document").getByRole("button", { name: "Archive" }).click();
  await expect.poll(() => runSql(program, "SELECT status FROM projects;").trim()).toBe("archived");
  await other.close();

  await editor(page).focus();
  await page.keyboard.press("End");
  await editor(page).pressSequentially(" More words.", { delay: 50 });
  await expect(page.getByText(en["tts.projectArchivedKept"])).toBeVisible();
  await expect
    .poll(() => runSql(program, "SELECT p.status || '|' || d.normalized_text FROM projects p JOIN documents d ON d.project_id = p.id ORDER BY p.created_at;").trim().split("\n"))
    .toEqual(["archived|First words.", "active|First words. More words."]);
  await expect(editor(page)).toBeEditable();
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  // Later keys go to the new document.
  await editor(page).pressSequentially(" And more.", { delay: 30 });
  await expect
    .poll(() => runSql(program, "SELECT d.normalized_text FROM projects p JOIN documents d ON d.project_id = p.id WHERE p.status = 'active';").trim())
    .toBe("First words. More words. And more.");
  expect(console.unexpected([...tolerated, "save_document", "load_project"])).toEqual([]);
});

test("Ctrl+Z after Replace all takes the replacement back as one edit, and the text stored follows", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await writeDocument(page, "The harbour at dawn; the harbour at dusk.");
  await page.getByRole("button", { name: en["tts.findReplace"] }).click();
  await page.getByRole("textbox", { name: en["tts.find"] }).fill("harbour");
  await page.getByRole("textbox", { name: en["tts.replaceWith"] }).fill("quay");
  const replaceAll = page.getByRole("button", { name: en["tts.replaceAll"] });
  await replaceAll.click();
  await expect(editor(page)).toHaveValue("The quay at dawn; the quay at dusk.");
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|The quay at dawn; the quay at dusk."]);
  // From the button, where the focus stays.
  await expect(replaceAll).toBeFocused();
  await page.keyboard.press("Control+z");
  await expect(editor(page)).toHaveValue("The harbour at dawn; the harbour at dusk.");
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|The harbour at dawn; the harbour at dusk."]);

  // In the editor, after typing: the typing goes first, then the replacement.
  await replaceAll.click();
  await editor(page).press("End");
  await editor(page).pressSequentially("!");
  await expect(editor(page)).toHaveValue("The quay at dawn; the quay at dusk.!");
  await page.keyboard.press("Control+z");
  await expect(editor(page)).toHaveValue("The quay at dawn; the quay at dusk.");
  await page.keyboard.press("Control+z");
  await expect(editor(page)).toHaveValue("The harbour at dawn; the harbour at dusk.");
  await expect.poll(storedDocuments).toEqual(["tts_document|New speech document|The harbour at dawn; the harbour at dusk."]);
  expect(console.unexpected(tolerated)).toEqual([]);
});

// A second tab of the same page, as a duplicated tab has it, with the first one's key.
async function secondTab(page: Page, context: BrowserContext): Promise<Page> {
  const key = await page.evaluate(() => sessionStorage.getItem("quorlen.bridgeKey"));
  const other = await context.newPage();
  await other.addInitScript((value) => sessionStorage.setItem("quorlen.bridgeKey", value ?? ""), key);
  await other.goto(program.base);
  await expect(other.getByRole("navigation")).toBeVisible();
  return other;
}

// Headless Chromium keeps every tab in front: the window's focus event is sent as it would come.
function bringToFront(tab: Page) {
  return tab.evaluate(() => window.dispatchEvent(new Event("focus")));
}

test("two tabs of one document: the tab brought to the front shows the other's words, and a save over them is refused, kept and settled by a choice", async ({ page, context }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await writeDocument(page, "Shared start.");
  const other = await secondTab(page, context);
  const otherConsole = watchConsole(other);
  await other.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
  await projectRow(other, "New speech document").getByRole("button", { name: "New speech document" }).click();
  await expect(editor(other)).toHaveValue("Shared start.");
  await expect(editor(other)).toBeEditable();
  const stored = () => runSql(program, "SELECT normalized_text FROM documents;").trim();
  const typeAtEnd = async (tab: Page, words: string) => {
    await editor(tab).focus();
    await tab.keyboard.press("Control+End");
    await editor(tab).pressSequentially(words, { delay: 20 });
  };

  // A's words are stored and said saved; B, brought to the front, shows them.
  await typeAtEnd(page, " Words of tab A.");
  await expect.poll(stored).toBe("Shared start. Words of tab A.");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  await bringToFront(other);
  await expect(editor(other)).toHaveValue("Shared start. Words of tab A.");

  // A stores more while B does not look: B's save is refused, its words stay in its editor
  // and the stored text is shown beside them; nothing of A's is replaced.
  await typeAtEnd(page, " More of A.");
  await expect.poll(stored).toBe("Shared start. Words of tab A. More of A.");
  await typeAtEnd(other, " Words of tab B.");
  const refusedB = other.getByRole("alert").filter({ hasText: en["tts.documentChanged"] });
  await expect(refusedB.getByRole("textbox", { name: en["changed.storedText"] })).toHaveValue("Shared start. Words of tab A. More of A.");
  await expect(editor(other)).toHaveValue("Shared start. Words of tab A. Words of tab B.");
  await expect(other.getByText(`Not saved: ${en["error.documentChanged"]}`)).toBeVisible();
  expect(stored()).toBe("Shared start. Words of tab A. More of A.");

  // Keep mine: B's text is stored over the text it was shown.
  await refusedB.getByRole("button", { name: en["changed.keepMine"] }).click();
  await expect.poll(stored).toBe("Shared start. Words of tab A. Words of tab B.");
  await expect(other.getByText("Saved", { exact: true })).toBeVisible();
  await expect(refusedB).toHaveCount(0);

  // A, not brought to the front, types on: refused in its turn; its words go to a new
  // document and the project keeps B's.
  await typeAtEnd(page, " Last of A.");
  const refusedA = page.getByRole("alert").filter({ hasText: en["tts.documentChanged"] });
  await expect(refusedA.getByRole("textbox", { name: en["changed.storedText"] })).toHaveValue("Shared start. Words of tab A. Words of tab B.");
  await refusedA.getByRole("button", { name: en["changed.copyMine"] }).click();
  await expect(page.getByText(en["tts.documentCopied"])).toBeVisible();
  await expect
    .poll(() => storedDocuments().sort())
    .toEqual([
      "tts_document|New speech document (copy)|Shared start. Words of tab A. More of A. Last of A.",
      "tts_document|New speech document|Shared start. Words of tab A. Words of tab B.",
    ]);
  await expect(editor(page)).toHaveValue("Shared start. Words of tab A. More of A. Last of A.");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();

  // A third window stores the project's text; B's next words are refused, and B takes the
  // stored text: its own unsaved words go, by that choice only.
  const original = runSql(program, "SELECT project_id FROM documents WHERE normalized_text LIKE '%tab B.';").trim();
  await call(page, "save_document", { request: { projectId: original, originalText: "", normalizedText: "From a third window." } });
  await typeAtEnd(other, " Unsaved B.");
  await expect(refusedB.getByRole("textbox", { name: en["changed.storedText"] })).toHaveValue("From a third window.");
  await refusedB.getByRole("button", { name: en["changed.takeStored"] }).click();
  await expect(editor(other)).toHaveValue("From a third window.");
  await expect(other.getByText("Saved", { exact: true })).toBeVisible();
  expect(runSql(program, `SELECT normalized_text FROM documents WHERE project_id = '${original}';`).trim()).toBe("From a third window.");
  expect(console.unexpected([...tolerated, "save_document"])).toEqual([]);
  expect(otherConsole.unexpected([...tolerated, "save_document"])).toEqual([]);
});

// Holds the tab's answers to a command until released; `asked` settles once one is held.
async function holdAnswers(tab: Page, command: string) {
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let caught!: () => void;
  const asked = new Promise<void>((resolve) => (caught = resolve));
  await tab.route(`**/__quorlen__/invoke/${command}**`, async (route) => {
    caught();
    await released;
    await route.continue();
  });
  return { asked, release };
}

test("a tab brought to the front by a click into its editor keeps the caret and the scroll while its late answer brings the other tab's words, and what is typed lands there", async ({ page, context }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  // A chapter longer than the editor shows.
  const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the chapter.`);
  const stored = () => runSql(program, "SELECT normalized_text FROM documents;").replace(/\n$/, "");
  await editor(page).fill(lines.join("\n"));
  await expect.poll(stored).toBe(lines.join("\n"));
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  const other = await secondTab(page, context);
  const otherConsole = watchConsole(other);
  await other.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
  await projectRow(other, "New speech document").getByRole("button", { name: "New speech document" }).click();
  await expect(editor(other)).toHaveValue(lines.join("\n"));
  await expect(other.getByText("Saved", { exact: true })).toBeVisible();

  // Tab A stores a new first line.
  await editor(page).focus();
  await page.keyboard.press("Control+Home");
  await editor(page).pressSequentially("Opening words.\n");
  const fromA = `Opening words.\n${lines.join("\n")}`;
  await expect.poll(stored).toBe(fromA);

  // In tab B the user clicks into line 40, scrolled into view, where they mean to write; the
  // focus that brings the tab to the front starts its reading-again, whose answer is late.
  const line40 = `Line 40 of the chapter.`;
  const caret = lines.slice(0, 39).join("\n").length + 1 + line40.length;
  await editor(other).evaluate((area: HTMLTextAreaElement) => {
    area.scrollTop = area.scrollHeight / 2;
  });
  await editor(other).click();
  await editor(other).evaluate((area: HTMLTextAreaElement, at) => area.setSelectionRange(at, at), caret);
  const scrolled = await editor(other).evaluate((area: HTMLTextAreaElement) => area.scrollTop);
  expect(scrolled).toBeGreaterThan(0);
  const held = await holdAnswers(other, "load_project");
  await bringToFront(other);
  await held.asked;
  held.release();
  await expect(editor(other)).toHaveValue(fromA);
  const shifted = caret + "Opening words.\n".length;
  expect(
    await editor(other).evaluate((area: HTMLTextAreaElement) => [area.selectionStart, area.selectionEnd, area.scrollTop, document.activeElement === area]),
  ).toEqual([shifted, shifted, scrolled, true]);

  // What B types goes where its caret was, and is stored there.
  await other.keyboard.type(" Added in B.");
  const expected = fromA.replace(line40, `${line40} Added in B.`);
  await expect(editor(other)).toHaveValue(expected);
  await expect.poll(stored).toBe(expected);
  await expect(other.getByText("Saved", { exact: true })).toBeVisible();

  expect(console.unexpected(tolerated)).toEqual([]);
  expect(otherConsole.unexpected(tolerated)).toEqual([]);
});
