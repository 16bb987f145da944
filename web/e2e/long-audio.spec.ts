// A project whose finished audio is a long WAV file (200 MB, made here): the page stays
// answered while the audio's waveform is read, and text typed while the project opens never
// replaces its stored document.
import { mkdirSync, openSync, closeSync, writeSync } from "node:fs";
import path from "node:path";
import { expect, test } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { call } from "./bridge";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";

const storedText = "The stored chapter, long and carefully written. ".repeat(120).trim();
const wavBytes = 200_000_000;

let program: RunningProgram;
let projectId: string;

// A 16-bit mono 48 kHz WAV whose data alternates between two loud samples.
function writeLongWav(file: string) {
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + wavBytes, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(96000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(wavBytes, 40);
  const chunk = Buffer.alloc(8 << 20);
  chunk.fill(Buffer.from([0x00, 0x40, 0x00, 0xc0]));
  const fd = openSync(file, "w");
  try {
    writeSync(fd, header);
    for (let left = wavBytes; left > 0; left -= chunk.length) writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  } finally {
    closeSync(fd);
  }
}

function storedDocument(): string {
  return runSql(program, `SELECT normalized_text FROM documents WHERE project_id = '${projectId}';`).replace(/\n$/, "");
}

test.beforeEach(async ({ page }) => {
  test.setTimeout(120_000);
  program = await startProgram();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  ({ id: projectId } = await call<{ id: string }>(page, "create_project", {
    request: { projectType: "tts_document", title: "Long chapter", locale: "en-US" },
  }));
  await call(page, "save_document", { request: { projectId, originalText: storedText, normalizedText: storedText } });
  const relative = `projects/${projectId}/generated/long.wav`;
  const dataRoot = path.join(program.dataHome, "com.halvicor.quorlen", "QuorlenData");
  mkdirSync(path.dirname(path.join(dataRoot, relative)), { recursive: true });
  writeLongWav(path.join(dataRoot, relative));
  runSql(
    program,
    "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, updated_at) " +
      `VALUES ('long-job', '${projectId}', 'Long chapter', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);` +
      "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, created_at) " +
      `VALUES ('long-audio', 'long-job', 'audio', '${relative}', ${44 + wavBytes}, 2);`,
  );
  // The page starts again on the seeded store.
  await page.reload();
  await expect(page.getByRole("navigation")).toBeVisible();
});

test.afterEach(async () => {
  await program?.stop();
});

test("the engine list is answered while a long project audio is read", async ({ page }) => {
  const console = watchConsole(page);
  const order = await page.evaluate(async (id) => {
    const bridge = (window as unknown as { __QUORLEN_BRIDGE__: { invoke<R>(c: string, a?: unknown): Promise<R> } })
      .__QUORLEN_BRIDGE__;
    const finished: string[] = [];
    const audio = bridge
      .invoke<{ waveformPeaks: number[] } | null>("get_project_audio", { request: { id } })
      .then((answer) => {
        finished.push("get_project_audio");
        return answer;
      });
    const engines = bridge.invoke<unknown[]>("list_tts_engines").then((answer) => {
      finished.push("list_tts_engines");
      return answer;
    });
    const [answer, list] = await Promise.all([audio, engines]);
    return { finished, peaks: answer?.waveformPeaks.length ?? -1, engines: list.length };
  }, projectId);
  expect(order.finished).toEqual(["list_tts_engines", "get_project_audio"]);
  expect(order.peaks).toBe(96);
  expect(order.engines).toBeGreaterThan(0);
  expect(console.unexpected([])).toEqual([]);
});

test("typing while the project opens leaves its stored document whole", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  // Opened twice in a row, so the second opening comes while the first one's audio is read.
  for (let i = 0; i < 2; ++i) {
    await page.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
    await page.getByRole("button", { name: "Long chapter" }).click();
  }
  const editor = page.getByRole("textbox", { name: "Document" });
  await editor.pressSequentially("typed early", { delay: 0 });
  await expect(editor).toHaveValue(new RegExp(storedText.slice(0, 40)));
  await expect(editor).toHaveJSProperty("readOnly", false);
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  expect(storedDocument()).toContain(storedText);
  expect(await editor.inputValue()).toContain(storedText);
  expect(console.unexpected(tolerated)).toEqual([]);
});
