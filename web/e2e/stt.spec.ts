// The Speech to Text view against the real program: transcripts seeded into its store before
// the page opens, every edit and export read back from the store and the disk.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expect, test, type BrowserContext, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { call } from "./bridge";
import { runSql, watchConsole } from "./session";
import { openWorkspace, placeDamagedModel, startWorkspace, watchOrigin, type Workspace } from "./workspace";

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

interface SeededSession {
  project: string;
  title: string;
  session: string;
  diarizationState?: string;
  diarizationErrorCode?: string | null;
  speakers?: number;
}

function seedSession({ project, title, session, diarizationState = "disabled", diarizationErrorCode = null, speakers = 1 }: SeededSession) {
  const now = Date.now();
  const code = diarizationErrorCode === null ? "NULL" : `'${diarizationErrorCode}'`;
  sql(
    `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('${project}', 'stt_import', '${title}', 'active', 'en-US', ${now}, ${now});` +
      `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state, diarization_error_code) ` +
      `VALUES ('${session}', '${project}', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, ${speakers}, '${diarizationState}', ${code});`,
  );
}

// Segments of the session: [text, start, end] each, at positions from `first` on.
function seedSegments(session: string, rows: Array<[string, number, number]>, first = 0) {
  const values = rows
    .map(([text, start, end], i) => `('${session}-${first + i}', '${session}', ${first + i}, ${start}, ${end}, '${text}', '${text}', 0.9)`)
    .join(", ");
  sql(`INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES ${values};`);
}

function rows(text: string): string[] {
  return text.split("\n").filter((line) => line !== "");
}

function main(page: Page) {
  return page.getByRole("main");
}

async function openProject(page: Page, title: string) {
  await page.getByRole("navigation").getByRole("button", { name: "Projects" }).click();
  await main(page).getByRole("button", { name: title, exact: true }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Speech to Text");
  await expect(main(page).getByRole("textbox", { name: "Project title" })).toHaveValue(title);
}

function segment(page: Page, number: number) {
  return main(page).getByRole("listitem", { name: `Segment ${number}`, exact: true });
}

function segmentText(page: Page, number: number) {
  return main(page).getByRole("textbox", { name: `Segment ${number}`, exact: true });
}

// The save state beside the project title.
function saveStatus(page: Page) {
  return main(page).getByRole("status").filter({ hasText: /^(Saved|Saving…|Unsaved changes)$/ });
}

// A file of the catalogue's size whose content is not the model's, marked active: the
// capability says ready and the import fails at the model's verification.
const modelRequired = "A transcription model is needed. Download one in Providers, on the Speech to text tab.";
const modelDamaged = "The active transcription model is damaged. Download it again, or remove it, in Providers on the Speech to text tab.";

test("without an installed model the import says to download one in Providers, the live session is not offered, and nothing is created", async ({ page }) => {
  seedSession({ project: "old", title: "Old talk", session: "s-old" });
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);

  await page.getByRole("navigation").getByRole("button", { name: "Speech to Text" }).click();
  await expect(main(page).getByText("No transcription is open")).toBeVisible();
  // This build captures no audio: the live session is not offered, whatever the model.
  const live = main(page).getByRole("button", { name: /^Start a live session/ });
  await expect(live).toContainText("Live capture is not available in this build.");
  await expect(live).toBeDisabled();
  const importStart = main(page).getByRole("button", { name: /^Import a recording/ });
  await expect(importStart).toContainText(modelRequired);
  await expect(importStart).toBeDisabled();
  await main(page).getByRole("button", { name: "Open Providers" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Providers");
  await expect(page.getByRole("tab", { name: "Speech to text" })).toHaveAttribute("aria-selected", "true");
  expect(rows(sql("SELECT id FROM projects;"))).toEqual(["old"]);

  // A transcription project opened without a model says the same, not to install a locale.
  await openProject(page, "Old talk");
  await expect(main(page).getByRole("status").filter({ hasText: modelRequired })).toBeVisible();
  await expect(main(page).getByText("The selected locale is not installed", { exact: false })).toHaveCount(0);
  for (const name of ["Record", "Import recording", "Test microphone"]) {
    await expect(main(page).getByRole("button", { name, exact: true })).toBeDisabled();
  }
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("an import from the start that stores nothing leaves no project behind", async ({ page }) => {
  placeDamagedModel(workspace.dataRoot, { active: true });
  const wav = path.join(workspace.program.dataHome, "short.wav");
  writeWav(wav, 1);
  workspace.answerDialog("open cancel");
  workspace.answerDialog(`open ${wav}`);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  await page.getByRole("navigation").getByRole("button", { name: "Speech to Text" }).click();
  const start = main(page).getByRole("button", { name: /^Import a recording/ });
  await expect(start).toContainText("Transcribe a WAV recording from this computer.");

  const answered = (command: string) => page.waitForResponse((response) => response.url().endsWith(`/${command}`));
  // Each attempt: the import's answer, then the project's deletion.
  const attempt = async () => {
    const imported = answered("import_media_for_transcription");
    const deleted = answered("permanently_delete_project");
    await start.click();
    const answer = await imported;
    expect((await deleted).status()).toBe(200);
    expect(sql("SELECT COUNT(*) FROM projects;").trim()).toBe("0");
    await expect(main(page).getByText("No transcription is open")).toBeVisible();
    return answer;
  };

  // A cancelled dialog: back at the start without a word.
  expect(await (await attempt()).json()).toBeNull();
  await expect(main(page).getByRole("alert")).toHaveCount(0);

  // A failed import: back at the start, told that the model is damaged.
  expect(await (await attempt()).json()).toMatchObject({ code: "whisper_model_integrity_failed" });
  await expect(main(page).getByRole("alert")).toContainText(modelDamaged);
  expect(sql("SELECT COUNT(*) FROM stt_sessions;").trim()).toBe("0");
  expect(readdirSync(path.join(workspace.dataRoot, "projects"))).toEqual([]);
  // The new project's workspace lists the input devices, which always fails here.
  expect(console.unexpected([...tolerated, "list_audio_input_devices", "import_media_for_transcription"])).toEqual([]);
  expect(foreign).toEqual([]);
});

// `count` segments "line 1" to "line N" of one second each, made by the store itself.
function seedLines(session: string, count: number) {
  sql(
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1}) ` +
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) " +
      `SELECT '${session}-' || i, '${session}', i, i * 1000, i * 1000 + 900, 'line ' || (i + 1), 'line ' || (i + 1), 0.9 FROM n;`,
  );
}

// The header's count of the transcript.
function segmentCount(page: Page) {
  return main(page).getByText(/^\S+ segments · /);
}

// Scrolls the segment list to its end until its last row is there.
async function scrollToLast(page: Page, last: number) {
  const scroller = main(page).locator(".stt-scroller");
  await expect
    .poll(async () => {
      await scroller.evaluate((element) => element.scrollTo(0, element.scrollHeight));
      return segmentText(page, last).count();
    })
    .toBe(1);
}

test("a long transcript follows its first page; delete, search and restore keep the lists right", async ({ page }) => {
  seedSession({ project: "long", title: "Long talk", session: "s-long" });
  seedLines("s-long", 260);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Long talk");

  await expect(segmentCount(page)).toHaveText("260 segments · Edit transcript");
  await expect(main(page).getByRole("button", { name: "Load more segments" })).toHaveCount(0);
  await scrollToLast(page, 260);
  await expect(segmentText(page, 260)).toHaveValue("line 260");

  await main(page).locator(".stt-scroller").evaluate((element) => element.scrollTo(0, 0));
  await segment(page, 2).getByRole("button", { name: "Delete" }).click();
  const restore = main(page).getByRole("button", { name: "Restore: line 2", exact: true });
  await expect(restore).toBeVisible();
  await expect(segmentCount(page)).toHaveText("259 segments · Edit transcript");
  expect(sql("SELECT deleted_at IS NOT NULL FROM transcript_segments WHERE id = 's-long-1';").trim()).toBe("1");

  // "line 25" and "line 250" to "line 259", the last ones beyond the first page.
  await main(page).getByRole("searchbox", { name: "Search the transcript" }).fill("line 25");
  await expect(main(page).getByRole("status").filter({ hasText: "11 segments match" })).toBeVisible();
  // Each hit under its number in the transcript, where "line 2" no longer counts.
  await expect(segmentText(page, 24)).toHaveValue("line 25");
  await expect(segmentText(page, 249)).toHaveValue("line 250");
  await expect(restore).toBeVisible();
  await main(page).getByRole("searchbox", { name: "Search the transcript" }).fill("");

  await restore.click();
  await expect(restore).toHaveCount(0);
  await expect(segmentText(page, 2)).toHaveValue("line 2");
  await expect(segmentCount(page)).toHaveText("260 segments · Edit transcript");
  expect(sql("SELECT deleted_at IS NULL FROM transcript_segments WHERE id = 's-long-1';").trim()).toBe("1");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("a transcript of 5,000 segments is reached to its end, edited there in place and searched whole", async ({ page }) => {
  seedSession({ project: "hours", title: "Four hours", session: "s-hours" });
  seedLines("s-hours", 5000);
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  const asked: string[] = [];
  page.on("request", (request) => asked.push(request.url().split("/").pop() ?? ""));
  await openProject(page, "Four hours");

  await expect(segmentCount(page)).toHaveText("5,000 segments · Edit transcript");
  // Only the rows in view (and a margin) are in the page.
  expect(await main(page).getByRole("listitem").count()).toBeLessThan(60);
  await scrollToLast(page, 5000);
  const last = segmentText(page, 5000);
  await expect(last).toHaveValue("line 5000");

  const loads = asked.filter((name) => name === "load_stt_workspace").length;
  const offset = await main(page).locator(".stt-scroller").evaluate((element) => element.scrollTop);
  await last.fill("the very last words");
  await last.blur();
  await expect
    .poll(() => sql("SELECT edited_text || '|' || revision FROM transcript_segments WHERE id = 's-hours-4999';").trim())
    .toBe("the very last words|2");
  await expect(saveStatus(page)).toHaveText("Saved");
  // The save changed its segment in place: nothing reloaded, the list where it was.
  expect(asked.filter((name) => name === "load_stt_workspace").length).toBe(loads);
  expect(await main(page).locator(".stt-scroller").evaluate((element) => element.scrollTop)).toBe(offset);
  await expect(segmentText(page, 5000)).toHaveValue("the very last words");
  await expect(segmentCount(page)).toHaveText("5,000 segments · Edit transcript");

  const search = main(page).getByRole("searchbox", { name: "Search the transcript" });
  await search.fill("very last");
  await expect(main(page).getByRole("status").filter({ hasText: "1 segment matches" })).toBeVisible();
  await expect(segmentText(page, 5000)).toHaveValue("the very last words");
  await search.fill("line 4999");
  await expect(segmentText(page, 4999)).toHaveValue("line 4999");
  await expect(main(page).getByRole("status").filter({ hasText: "1 segment matches" })).toBeVisible();
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("text, speaker and uncertain edits are stored, each raising the revision by one", async ({ page }) => {
  seedSession({ project: "edit", title: "Edits", session: "s-edit" });
  seedSegments("s-edit", [
    ["Helo there", 0, 1500],
    ["second", 1500, 3000],
  ]);
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Edits");
  const stored = () => sql("SELECT edited_text || '|' || coalesce(speaker_label, '-') || '|' || uncertain || '|' || revision FROM transcript_segments WHERE id = 's-edit-0';").trim();

  // The text's save is held on its way to the program while the label is typed and left.
  const updates: string[] = [];
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  let reached!: () => void;
  const holding = new Promise<void>((resolve) => (reached = resolve));
  await page.route("**/__quorlen__/invoke/update_transcript_segment", async (route) => {
    updates.push(route.request().postData() ?? "");
    if (updates.length === 1) {
      reached();
      await held;
    }
    await route.continue();
  });

  await segmentText(page, 1).fill("Hello there");
  await expect(saveStatus(page)).toHaveText("Unsaved changes");
  await segmentText(page, 1).blur();
  await holding;
  const speaker = segment(page, 1).getByRole("textbox", { name: "Speaker" });
  await speaker.fill("Speaker 2");
  await speaker.blur();
  await expect(saveStatus(page)).toHaveText("Unsaved changes");
  expect(stored()).toBe("Helo there|-|0|1");
  release();
  await expect.poll(stored).toBe("Hello there|Speaker 2|0|3");
  await expect(saveStatus(page)).toHaveText("Saved");
  expect(updates.map((body) => JSON.parse(body).request.expectedRevision)).toEqual([1, 2]);
  await page.unroute("**/__quorlen__/invoke/update_transcript_segment");
  await segment(page, 1).getByRole("button", { name: "0.90" }).click();
  await expect.poll(stored).toBe("Hello there|Speaker 2|1|4");
  await expect(segment(page, 1).getByRole("button", { name: "0.90" })).toHaveAttribute("aria-pressed", "true");
  // A stored speaker label of the store's form colours the segment's edge.
  const edge = await segment(page, 1).evaluate((element) => getComputedStyle(element).borderLeftColor);
  const success = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--success)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });
  expect(edge).toBe(success);
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("split, merge, notes and a bookmark at the selected segment are stored", async ({ page }) => {
  seedSession({ project: "tools", title: "Tools", session: "s-tools" });
  seedSegments("s-tools", [
    ["Hello", 1000, 2001],
    ["world", 2001, 3000],
  ]);
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Tools");
  const live = () =>
    rows(sql("SELECT edited_text || '|' || start_ms || '|' || end_ms FROM transcript_segments WHERE session_id = 's-tools' AND deleted_at IS NULL ORDER BY position;"));

  await expect(main(page).getByRole("button", { name: "Split segment" })).toBeDisabled();
  await segment(page, 1).click();
  await main(page).getByRole("button", { name: "Split segment" }).click();
  await expect.poll(live).toEqual(["He|1000|1500", "llo|1500|2001", "world|2001|3000"]);
  await expect(segmentText(page, 2)).toHaveValue("llo");

  await segment(page, 2).click();
  await main(page).getByRole("button", { name: "Merge with next" }).click();
  await expect.poll(live).toEqual(["He|1000|1500", "llo world|1500|3000"]);
  // The merge is one edit: what it absorbed is not offered back beside it.
  await expect(main(page).getByRole("button", { name: "Restore: world", exact: true })).toHaveCount(0);

  await segment(page, 2).click();
  await main(page).getByRole("button", { name: "Add bookmark" }).click();
  await expect(main(page).getByRole("list", { name: "Bookmarks" })).toHaveText("00:00:01 · Bookmark");
  expect(rows(sql("SELECT position_ms || '|' || label FROM stt_bookmarks WHERE session_id = 's-tools';"))).toEqual(["1500|Bookmark"]);

  const notes = main(page).getByRole("textbox", { name: "Notes" });
  await notes.fill("Call the speaker back.");
  await expect(main(page).getByText("22/10000")).toBeVisible();
  await notes.blur();
  await expect.poll(() => sql("SELECT notes FROM stt_session_notes WHERE session_id = 's-tools';").trim()).toBe("Call the speaker back.");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("TXT and SRT exports are written; the same name again asks and replace keeps one file", async ({ page }) => {
  seedSession({ project: "exp", title: "Minutes", session: "s-exp" });
  seedSegments("s-exp", [
    ["Good morning", 1000, 2500],
    ["Let us begin", 2500, 4200],
  ]);
  const folder = path.join(workspace.program.dataHome, "exports");
  mkdirSync(folder);
  const txt = path.join(folder, "Minutes.txt");
  const srt = path.join(folder, "Minutes.srt");
  workspace.answerDialog(`save ${txt}`);
  workspace.answerDialog(`save ${srt}`);
  workspace.answerDialog(`save ${srt}`);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Minutes");

  await main(page).getByRole("button", { name: "TXT", exact: true }).click();
  await expect(main(page).getByText("Exported Minutes.txt")).toBeVisible();
  expect(readFileSync(txt, "utf8")).toContain("Good morning");

  await main(page).getByRole("button", { name: "SRT", exact: true }).click();
  await expect(main(page).getByText("Exported Minutes.srt")).toBeVisible();
  const cue = readFileSync(srt, "utf8").split("\n");
  expect(cue.slice(0, 3)).toEqual(["1", "00:00:01,000 --> 00:00:02,500", "Good morning"]);

  // A changed transcript exported to the same file: the dialog asks, replace overwrites it.
  await segmentText(page, 1).fill("Good evening");
  await segmentText(page, 1).blur();
  await expect.poll(() => sql("SELECT revision FROM transcript_segments WHERE id = 's-exp-0';").trim()).toBe("2");
  await main(page).getByRole("button", { name: "SRT", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "A file with this name already exists" });
  await expect(dialog).toBeVisible();
  await dialog.getByRole("button", { name: "Replace" }).click();
  await expect(dialog).toBeHidden();
  await expect(main(page).getByText("Exported Minutes.srt")).toBeVisible();
  await expect.poll(() => readFileSync(srt, "utf8")).toContain("Good evening");
  expect(readdirSync(folder).sort()).toEqual(["Minutes.srt", "Minutes.txt"]);
  expect(rows(sql("SELECT format FROM exports ORDER BY created_at;"))).toEqual(["txt", "srt", "srt"]);
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("speaker detection states show their banners; while it runs the sources and speaker count are locked", async ({ page }) => {
  const cases: Array<[string, string, string | null, string]> = [
    ["running", "running", null, "Detecting speakers and updating the transcript…"],
    ["nospeech", "failed", "diarization_no_speech", "There was not enough clear speech to distinguish the selected speakers."],
    ["missing", "failed", "diarization_model_missing", "The speaker detection resources are missing or damaged. Reinstall Quorlen."],
    ["other", "failed", "diarization_audio_too_long", "Speaker detection could not finish. Your transcript is still available."],
  ];
  for (const [name, state, code] of cases) {
    seedSession({ project: `d-${name}`, title: `Talk ${name}`, session: `s-${name}`, diarizationState: state, diarizationErrorCode: code, speakers: 3 });
    seedSegments(`s-${name}`, [["Hello", 0, 1000]]);
  }
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  for (const [name, state, , text] of cases) {
    await openProject(page, `Talk ${name}`);
    await expect(main(page).getByText(text)).toBeVisible();
    const speakers = main(page).getByRole("combobox", { name: "Number of speakers" });
    await expect(speakers).toHaveValue("3");
    const sources = main(page).getByRole("group", { name: "Audio source" }).getByRole("button", { name: "Microphone" });
    if (state === "running") {
      await expect(speakers).toBeDisabled();
      await expect(sources).toBeDisabled();
    } else {
      await expect(speakers).toBeEnabled();
      await expect(sources).toBeEnabled();
    }
  }
  expect(console.unexpected(tolerated)).toEqual([]);
});

// A PCM WAV of `seconds` of a quiet tone, 16 kHz mono.
function writeWav(file: string, seconds: number) {
  const rate = 16_000;
  const samples = Math.round(rate * seconds);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8, "ascii");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}

test("with a model of the catalogue's size an import fails at its verification; the microphone controls say there is no live capture", async ({ page }) => {
  const now = Date.now();
  sql(`INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('imp', 'stt_import', 'Recording', 'active', 'en-US', ${now}, ${now});`);
  placeDamagedModel(workspace.dataRoot, { active: true });
  const wav = path.join(workspace.program.dataHome, "short.wav");
  writeWav(wav, 1);
  workspace.answerDialog(`open ${wav}`);
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Recording");

  const upload = main(page).getByRole("button", { name: "Import recording", exact: true });
  await expect(upload).toBeEnabled();
  await expect(main(page).getByText("The selected locale is not installed", { exact: false })).toHaveCount(0);
  // This build captures no audio: the microphone controls are disabled and say so.
  await expect(main(page).getByText("Live capture is not available in this build.", { exact: false })).toBeVisible();
  for (const control of [
    main(page).getByRole("combobox", { name: "Microphone" }),
    main(page).getByRole("button", { name: "Test microphone" }),
    main(page).getByRole("button", { name: "Record", exact: true }),
  ]) {
    await expect(control).toBeDisabled();
    await expect(control).toHaveAccessibleDescription(/Live capture is not available in this build/);
  }
  await expect(main(page).getByRole("alert")).toHaveCount(0);
  const alert = main(page).getByRole("alert");

  const answered = page.waitForResponse((response) => response.url().endsWith("/import_media_for_transcription"));
  await upload.click();
  const answer = await answered;
  expect(answer.status()).not.toBe(200);
  expect(await answer.json()).toMatchObject({ code: "whisper_model_integrity_failed", messageKey: "error.nativeUnavailable" });
  await expect(alert).toHaveText(`${modelDamaged} Open Providers`);
  expect(sql("SELECT COUNT(*) FROM stt_sessions;").trim()).toBe("0");
  expect(console.unexpected([...tolerated, "list_audio_input_devices", "import_media_for_transcription"])).toEqual([]);
  expect(foreign).toEqual([]);
});

test("after an import from the start whose dialog is cancelled, Text to Speech takes what is typed", async ({ page }) => {
  placeDamagedModel(workspace.dataRoot, { active: true });
  workspace.answerDialog("open cancel");
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await page.getByRole("navigation").getByRole("button", { name: "Speech to Text" }).click();
  const deleted = page.waitForResponse((response) => response.url().endsWith("/permanently_delete_project"));
  await main(page).getByRole("button", { name: /^Import a recording/ }).click();
  expect((await deleted).status()).toBe(200);
  await expect(main(page).getByText("No transcription is open")).toBeVisible();
  expect(sql("SELECT COUNT(*) FROM projects;").trim()).toBe("0");

  await page.getByRole("navigation").getByRole("button", { name: "Text to Speech" }).click();
  const document = main(page).getByRole("textbox", { name: "Document" });
  await expect(document).toBeEditable();
  await document.pressSequentially("Typed after the import");
  await expect(document).toHaveValue("Typed after the import");
  const stored = () =>
    rows(sql("SELECT p.project_type || '|' || p.title || '|' || coalesce(d.normalized_text, '') FROM projects p LEFT JOIN documents d ON d.project_id = p.id;"));
  await expect.poll(stored).toEqual(["tts_document|New speech document|Typed after the import"]);
  await expect(main(page).getByText("Saved", { exact: true })).toBeVisible();
  await expect(main(page).getByRole("alert")).toHaveCount(0);
  // No request of the page failed but the ones this build always refuses: load_project never
  // asked for the deleted project.
  expect(console.unexpected([...tolerated, "list_audio_input_devices"])).toEqual([]);
});

test("a split clicked right after typing into the segment sends the text, then splits it, once", async ({ page }) => {
  seedSession({ project: "typed", title: "Typed", session: "s-typed" });
  seedSegments("s-typed", [
    ["Hello", 1000, 2001],
    ["world", 2001, 3000],
  ]);
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Typed");
  const live = () =>
    rows(sql("SELECT edited_text || '|' || start_ms || '|' || end_ms || '|' || revision FROM transcript_segments WHERE session_id = 's-typed' AND deleted_at IS NULL ORDER BY position;"));
  const edits: string[] = [];
  page.on("request", (request) => {
    const name = request.url().split("/").pop() ?? "";
    if (name === "update_transcript_segment" || name === "split_transcript_segment") edits.push(name);
  });
  // The text's save is held on its way until the click is made, as a slow answer would be.
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route("**/__quorlen__/invoke/update_transcript_segment", async (route) => {
    await held;
    await route.continue();
  });

  await segment(page, 1).click();
  await segmentText(page, 1).fill("Goodbye");
  await main(page).getByRole("button", { name: "Split segment" }).click();
  release();
  await expect.poll(live).toEqual(["Goo|1000|1500|3", "dbye|1500|2001|1", "world|2001|3000|1"]);
  await expect(segmentText(page, 2)).toHaveValue("dbye");
  expect(edits).toEqual(["update_transcript_segment", "split_transcript_segment"]);
  await expect(saveStatus(page)).toHaveText("Saved");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("at 1440 by 900 an export's notice is in view when the transcript is scrolled to its Export buttons", async ({ page }) => {
  await page.setViewportSize({ width: 1440, height: 900 });
  seedSession({ project: "far", title: "Far", session: "s-far" });
  seedSegments(
    "s-far",
    Array.from({ length: 60 }, (_, i): [string, number, number] => [`line ${i + 1}`, i * 1000, i * 1000 + 900]),
  );
  const folder = path.join(workspace.program.dataHome, "exports");
  mkdirSync(folder);
  workspace.answerDialog(`save ${path.join(folder, "Far.txt")}`);
  workspace.answerDialog("save /nowhere/at/all/Far.srt");
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Far");

  // Read from the end of the transcript, where the user is when they export it.
  await main(page).evaluate((region) => region.scrollTo(0, region.scrollHeight));
  expect(await main(page).evaluate((region) => region.scrollTop)).toBeGreaterThan(400);
  const txt = main(page).getByRole("button", { name: "TXT", exact: true });
  await txt.click();
  const exported = main(page).getByRole("status").filter({ hasText: "Exported Far.txt" });
  await expect(exported).toBeInViewport();
  await expect(txt).toBeInViewport();

  // A refused target is an alert, in view too.
  await main(page).getByRole("button", { name: "SRT", exact: true }).click();
  const refused = main(page).getByRole("alert");
  await expect(refused).toHaveText("Choose a file name ending in .srt in an existing folder.");
  await expect(refused).toBeInViewport();
  expect(console.unexpected([...tolerated, "begin_transcript_export"])).toEqual([]);
});

// The rows of one segment number in the page: a row must never be there twice.
function rowsNumbered(page: Page, number: number) {
  return main(page).locator(`.stt-segments > li[aria-posinset="${number}"]`);
}

test("a search hit edited until it no longer matches keeps every key, and the store holds what the box shows", async ({ page }) => {
  seedSession({ project: "hit", title: "Hit talk", session: "s-hit" });
  seedLines("s-hit", 20000);
  sql("UPDATE transcript_segments SET edited_text = 'the walrus spoke' WHERE id = 's-hit-19499';");
  await openWorkspace(page, workspace.program);
  await openProject(page, "Hit talk");
  await expect(segmentCount(page)).toHaveText("20,000 segments · Edit transcript");

  await main(page).getByRole("searchbox", { name: "Search the transcript" }).fill("walrus");
  await expect(main(page).getByRole("status").filter({ hasText: "1 segment matches" })).toBeVisible();
  const hit = segmentText(page, 19500);
  await hit.click();
  await page.keyboard.press("Control+a");
  await page.keyboard.type("Here is a new sentence.");
  await expect(hit).toBeFocused();
  await expect(hit).toHaveValue("Here is a new sentence.");
  await expect(saveStatus(page)).toHaveText("Unsaved changes");

  // Leaving stores every key; the search then applies to it.
  await main(page).getByRole("searchbox", { name: "Search the transcript" }).focus();
  await expect
    .poll(() => sql("SELECT edited_text FROM transcript_segments WHERE id = 's-hit-19499';").trim())
    .toBe("Here is a new sentence.");
  await expect(saveStatus(page)).toHaveText("Saved");
  // The search says it matches nothing; the transcript is not empty.
  await expect(main(page).getByRole("status").filter({ hasText: "No segments match" })).toBeVisible();
  await expect(main(page).getByText("No transcript segments yet.")).toHaveCount(0);
});

test("a row scrolled away while typed into stays one element, and every key is stored", async ({ page }) => {
  seedSession({ project: "wheel", title: "Wheel talk", session: "s-wheel" });
  seedLines("s-wheel", 60);
  await openWorkspace(page, workspace.program);
  await openProject(page, "Wheel talk");
  await expect(segmentCount(page)).toHaveText("60 segments · Edit transcript");

  const third = segmentText(page, 3);
  await third.click();
  await page.keyboard.press("End");
  await page.keyboard.type(" alpha");
  const scroller = main(page).locator(".stt-scroller");
  const box = (await scroller.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (const word of [" bravo", " charlie"]) {
    for (let notch = 0; notch < 30; notch++) await page.mouse.wheel(0, 100);
    await expect(rowsNumbered(page, 3)).toHaveCount(1);
    await expect(third).toBeFocused();
    await page.keyboard.type(word);
  }
  await expect(third).toHaveValue("line 3 alpha bravo charlie");
  await main(page).getByRole("searchbox", { name: "Search the transcript" }).focus();
  await expect
    .poll(() => sql("SELECT edited_text FROM transcript_segments WHERE id = 's-wheel-2';").trim())
    .toBe("line 3 alpha bravo charlie");
  await expect(saveStatus(page)).toHaveText("Saved");
  await expect(rowsNumbered(page, 3)).toHaveCount(1);
});

test("by keyboard the list is one stop: End reaches the last of 20,000 segments, the tools come without the rows, and the focus follows Split, Merge and Delete", async ({ page }) => {
  seedSession({ project: "keys", title: "Keyboard talk", session: "s-keys" });
  seedLines("s-keys", 20000);
  await openWorkspace(page, workspace.program);
  await openProject(page, "Keyboard talk");
  await expect(segmentCount(page)).toHaveText("20,000 segments · Edit transcript");

  // The skip links are out of sight until they have the focus: nothing is drawn over the
  // footer or the page's top.
  const skip = main(page).getByRole("link", { name: "Skip to the transcript tools" });
  const drawn = async (link: typeof skip) => {
    const box = await link.boundingBox();
    return box !== null && box.width > 1 && box.height > 1;
  };
  expect(await drawn(skip)).toBe(false);
  expect(await drawn(page.getByRole("link", { name: "Skip to main content" }))).toBe(false);
  const search = main(page).getByRole("searchbox", { name: "Search the transcript" });
  await search.focus();
  await page.keyboard.press("Tab");
  await expect(skip).toBeFocused();
  expect(await drawn(skip)).toBe(true);
  await expect(skip).toBeInViewport();
  await page.keyboard.press("Tab");
  expect(await drawn(skip)).toBe(false);
  await expect(segment(page, 1)).toBeFocused();
  await page.keyboard.press("End");
  await expect(segment(page, 20000)).toBeFocused();
  await expect(segment(page, 20000)).toBeInViewport();
  // Enter goes in at the end of the text: what is typed is added after it.
  await page.keyboard.press("Enter");
  await expect(segmentText(page, 20000)).toBeFocused();
  await page.keyboard.type(" by keyboard");
  await page.keyboard.press("Escape");
  await expect(segment(page, 20000)).toBeFocused();
  await expect
    .poll(() => sql("SELECT edited_text FROM transcript_segments WHERE id = 's-keys-19999';").trim())
    .toBe("line 20000 by keyboard");
  await page.keyboard.press("ArrowUp");
  await expect(segment(page, 19999)).toBeFocused();
  await page.keyboard.press("Home");
  await expect(segment(page, 1)).toBeFocused();
  await page.keyboard.press("PageDown");
  await expect(segment(page, 1)).not.toBeFocused();
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await expect(segmentText(page, 1)).toBeFocused();
  await page.keyboard.press("Escape");
  await expect(segment(page, 1)).toBeFocused();

  // Past the list in one Tab; through the skip link to the tools.
  await page.keyboard.press("Tab");
  expect(await main(page).locator(".stt-segments").evaluate((list) => list.contains(document.activeElement))).toBe(false);
  await search.focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await expect(main(page).getByRole("region", { name: "Edit tools" })).toBeFocused();

  // The segment that results has the focus after each action.
  await segment(page, 2).locator(".stt-segment-number").click();
  await main(page).getByRole("button", { name: "Split segment" }).click();
  await expect(segment(page, 2)).toBeFocused();
  await expect(segmentText(page, 2)).toHaveValue("lin");
  await expect(segmentText(page, 3)).toHaveValue("e 2");
  await main(page).getByRole("button", { name: "Merge with next" }).click();
  await expect(segment(page, 2)).toBeFocused();
  await expect(segmentText(page, 3)).toHaveValue("line 3");
  // What the merge absorbed is not offered back, and the store will not bring it back either.
  await expect(segmentText(page, 2)).toHaveValue("lin e 2");
  await expect(main(page).getByRole("button", { name: /^Restore: / })).toHaveCount(0);
  const absorbed = sql("SELECT id FROM transcript_segments WHERE session_id = 's-keys' AND deleted_at IS NOT NULL;").trim();
  const restored = await call(page, "restore_transcript_segment", { request: { id: absorbed } }).then(
    () => "restored",
    () => "refused",
  );
  expect(restored).toBe("refused");
  expect(sql(`SELECT deleted_at IS NOT NULL FROM transcript_segments WHERE id = '${absorbed}';`).trim()).toBe("1");
  expect(sql("SELECT count(*) FROM transcript_segments WHERE session_id = 's-keys' AND edited_text LIKE '%e 2' AND deleted_at IS NULL;").trim()).toBe("1");
  await segment(page, 2).getByRole("button", { name: "Delete" }).click();
  await expect(segment(page, 2)).toBeFocused();
  await expect(segmentText(page, 2)).toHaveValue("line 3");
});

test("a reload asks while a speaker name the store refuses is shown unsaved, and goes without asking once it is stored", async ({ page }) => {
  seedSession({ project: "leave", title: "Leaving talk", session: "s-leave" });
  seedSegments("s-leave", [["first words", 0, 900]]);
  await openWorkspace(page, workspace.program);
  await openProject(page, "Leaving talk");
  const asked: string[] = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.type());
    void dialog.accept();
  });
  const speaker = segment(page, 1).getByRole("textbox", { name: "Speaker" });
  await speaker.click();
  await page.keyboard.type("s".repeat(158));
  await segmentText(page, 1).click();
  await expect(saveStatus(page)).toHaveText("Unsaved changes");
  await page.reload();
  await expect(page.getByRole("navigation")).toBeVisible();
  expect(asked).toEqual(["beforeunload"]);
  expect(sql("SELECT speaker_label IS NULL FROM transcript_segments WHERE id = 's-leave-0';").trim()).toBe("1");

  await openProject(page, "Leaving talk");
  await speaker.click();
  await speaker.fill("Ana");
  await segmentText(page, 1).click();
  await expect(saveStatus(page)).toHaveText("Saved");
  await expect.poll(() => sql("SELECT speaker_label FROM transcript_segments WHERE id = 's-leave-0';").trim()).toBe("Ana");
  await page.reload();
  await expect(page.getByRole("navigation")).toBeVisible();
  expect(asked).toEqual(["beforeunload"]);
});

// A second tab of the same page, as a duplicated tab has it, with the first one's key.
async function secondTab(page: Page, context: BrowserContext): Promise<Page> {
  const key = await page.evaluate(() => sessionStorage.getItem("quorlen.bridgeKey"));
  const other = await context.newPage();
  await other.addInitScript((value) => sessionStorage.setItem("quorlen.bridgeKey", value ?? ""), key);
  await other.goto(workspace.program.base);
  await expect(other.getByRole("navigation")).toBeVisible();
  return other;
}

// Headless Chromium keeps every tab in front: the window's focus event is sent as it would come.
function bringToFront(tab: Page) {
  return tab.evaluate(() => window.dispatchEvent(new Event("focus")));
}

test("two tabs of one transcript: notes saved over the other's are refused and kept, a deletion shows in the tab brought to the front, and a refused restore is said", async ({ page, context }) => {
  seedSession({ project: "pair", title: "Pair", session: "s-pair" });
  seedSegments("s-pair", [
    ["one", 0, 1000],
    ["two", 1000, 2000],
    ["three", 2000, 3000],
    ["four", 3000, 4000],
  ]);
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Pair");
  const other = await secondTab(page, context);
  const otherConsole = watchConsole(other);
  await openProject(other, "Pair");
  const storedNotes = () => sql("SELECT notes FROM stt_session_notes WHERE session_id = 's-pair';").trim();
  const notes = (tab: Page) => main(tab).getByRole("textbox", { name: "Notes" });
  const refused = (tab: Page) => main(tab).getByRole("alert").filter({ hasText: en["stt.notesChanged"] });

  // A's notes are stored; B, not brought to the front, saves its own: refused, kept, the
  // stored ones beside them.
  await notes(page).fill("Notes of A.");
  await notes(page).blur();
  await expect.poll(storedNotes).toBe("Notes of A.");
  await notes(other).fill("Notes of B.");
  await notes(other).blur();
  await expect(refused(other).getByRole("textbox", { name: en["changed.storedText"] })).toHaveValue("Notes of A.");
  await expect(notes(other)).toHaveValue("Notes of B.");
  await expect(saveStatus(other)).toHaveText("Unsaved changes");
  expect(storedNotes()).toBe("Notes of A.");
  // Copied to a new speech document, and the stored notes taken.
  await refused(other).getByRole("button", { name: en["changed.copyMine"] }).click();
  await expect(main(other).getByText(en["stt.notesCopied"].replace("{title}", "Notes of Pair"))).toBeVisible();
  await expect(notes(other)).toHaveValue("Notes of A.");
  await expect(saveStatus(other)).toHaveText("Saved");
  expect(rows(sql("SELECT p.title || '|' || d.normalized_text FROM projects p JOIN documents d ON d.project_id = p.id;"))).toEqual([
    "Notes of Pair|Notes of B.",
  ]);

  // A's next notes are stored; B brought to the front shows them, and its own go over them.
  await notes(page).fill("Notes of A, again.");
  await notes(page).blur();
  await expect.poll(storedNotes).toBe("Notes of A, again.");
  await bringToFront(other);
  await expect(notes(other)).toHaveValue("Notes of A, again.");
  await notes(other).fill("Notes of A, again. And B.");
  await notes(other).blur();
  await expect.poll(storedNotes).toBe("Notes of A, again. And B.");
  await expect(refused(other)).toHaveCount(0);

  // A deletes segment 2; B, brought to the front, shows it gone.
  const live = () => rows(sql("SELECT edited_text FROM transcript_segments WHERE session_id = 's-pair' AND deleted_at IS NULL ORDER BY position;"));
  await segment(page, 2).getByRole("button", { name: "Delete", exact: true }).click();
  await expect.poll(live).toEqual(["one", "three", "four"]);
  await expect(segmentText(other, 2)).toHaveValue("two");
  await bringToFront(other);
  await expect(segmentText(other, 2)).toHaveValue("three");
  // A deletes "three" too; B, not brought to the front, merges segment 1 with the "three" it
  // shows: refused and said, never joined to "four"; B then shows the transcript as stored and
  // its merge joins what it shows.
  await segment(page, 2).getByRole("button", { name: "Delete", exact: true }).click();
  await expect.poll(live).toEqual(["one", "four"]);
  await segment(other, 1).click();
  await main(other).getByRole("button", { name: "Merge with next" }).click();
  await expect(main(other).getByRole("alert").filter({ hasText: en["stt.mergeRefused"].replace("{time}", "00:00:00") })).toBeVisible();
  await expect(segmentText(other, 2)).toHaveValue("four");
  expect(live()).toEqual(["one", "four"]);
  await segment(other, 1).click();
  await main(other).getByRole("button", { name: "Merge with next" }).click();
  await expect(segmentText(other, 1)).toHaveValue("one four");
  await expect.poll(live).toEqual(["one four"]);
  // A, not brought to the front, still offers "two" back: refused (the merge covers its time),
  // said where the offer was, with the words to copy.
  await main(page).getByRole("button", { name: "Restore: two", exact: true }).click();
  const restoreRefused = main(page).getByRole("alert").filter({ hasText: en["stt.restoreRefused"].replace("{time}", "00:00:01") });
  await expect(restoreRefused.getByRole("textbox", { name: en["stt.segmentWords"] })).toHaveValue("two");
  await expect(restoreRefused).toBeFocused();
  await expect(main(page).getByRole("button", { name: "Restore: two", exact: true })).toHaveCount(0);
  await expect(segmentText(page, 1)).toHaveValue("one four");
  expect(console.unexpected([...tolerated, "save_stt_notes", "restore_transcript_segment"])).toEqual([]);
  expect(otherConsole.unexpected([...tolerated, "save_stt_notes", "merge_transcript_segment"])).toEqual([]);
});

// Holds the tab's answers to a command until released; `asked` settles once one is held.
async function holdAnswers(tab: Page, command: string) {
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let caught!: () => void;
  const asked = new Promise<void>((resolve) => (caught = resolve));
  let holding = true;
  await tab.route(`**/__quorlen__/invoke/${command}**`, async (route) => {
    if (holding) {
      caught();
      await released;
    }
    await route.continue();
  });
  return {
    asked,
    release: () => {
      holding = false;
      release();
    },
  };
}

test("a tab brought to the front by a click into its notes or a segment keeps the caret while its late answer brings the other tab's words, and what is typed lands there", async ({ page, context }) => {
  seedSession({ project: "caret", title: "Caret talk", session: "s-caret" });
  seedSegments("s-caret", [["the quay at dawn", 0, 1000]]);
  sql("INSERT INTO stt_session_notes(session_id, notes, updated_at) VALUES ('s-caret', 'call the harbour master', 1);");
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  await openProject(page, "Caret talk");
  const other = await secondTab(page, context);
  const otherConsole = watchConsole(other);
  await openProject(other, "Caret talk");
  const notes = (tab: Page) => main(tab).getByRole("textbox", { name: "Notes" });
  const fields: Array<{ field: (tab: Page) => ReturnType<Page["getByRole"]>; before: string; stored: () => string }> = [
    {
      field: notes,
      before: "call the harbour master",
      stored: () => sql("SELECT notes FROM stt_session_notes WHERE session_id = 's-caret';").trim(),
    },
    {
      field: (tab) => segmentText(tab, 1),
      before: "the quay at dawn",
      stored: () => sql("SELECT edited_text FROM transcript_segments WHERE id = 's-caret-0';").trim(),
    },
  ];
  for (const { field, before, stored } of fields) {
    await expect(field(other)).toHaveValue(before);
    // Tab A puts words in front, and leaves the field, which stores them.
    await field(page).click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("First, ");
    await field(page).blur();
    await expect.poll(stored).toBe(`First, ${before}`);

    // In tab B the user clicks into the field, the caret after its second word; the focus
    // that brings the tab to the front reads again, and the answer is late.
    const caret = before.indexOf(" ", before.indexOf(" ") + 1);
    await field(other).click();
    await field(other).evaluate((area: HTMLTextAreaElement, at) => area.setSelectionRange(at, at), caret);
    const held = await holdAnswers(other, "load_stt_workspace");
    await bringToFront(other);
    await held.asked;
    held.release();
    await expect(field(other)).toHaveValue(`First, ${before}`);
    const shifted = caret + "First, ".length;
    expect(
      await field(other).evaluate((area: HTMLTextAreaElement) => [area.selectionStart, area.selectionEnd, document.activeElement === area]),
    ).toEqual([shifted, shifted, true]);
    await other.keyboard.type(" B");
    const typed = `First, ${before.slice(0, caret)} B${before.slice(caret)}`;
    await expect(field(other)).toHaveValue(typed);
    await field(other).blur();
    await expect.poll(stored).toBe(typed);
    await expect(saveStatus(other)).toHaveText("Saved");
    // A shows B's words once brought to the front, and the next field starts from there.
    await bringToFront(page);
    await expect(field(page)).toHaveValue(typed);
  }
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(otherConsole.unexpected(tolerated)).toEqual([]);
});
