// A program started for the workspace views: native dialogs answered from a script file the
// test writes, and a recording xdg-open first on PATH, so nothing opens and every address the
// program hands to the opener can be read back.
import { lookup } from "node:dns/promises";
import {
  appendFileSync,
  chmodSync,
  closeSync,
  existsSync,
  ftruncateSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, type BrowserContext, type Page } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands } from "./session";

export interface Workspace {
  program: RunningProgram;
  dataRoot: string;
  // Adds the answer of the next native dialog: "folder PATH", "open PATH", "save PATH".
  answerDialog(line: string): void;
  // The addresses the program asked the system to open, in order.
  opened(): string[];
  stop(): Promise<void>;
}

export async function startWorkspace(context: BrowserContext): Promise<Workspace> {
  const fixtures = mkdtempSync(path.join(tmpdir(), "quorlen-e2e-fixtures-"));
  const bin = path.join(fixtures, "bin");
  const openerLog = path.join(fixtures, "opened.txt");
  const dialogScript = path.join(fixtures, "dialogs.txt");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  writeFileSync(dialogScript, "");
  const program = await startProgram({
    env: { QUORLEN_TEST_DIALOG_SCRIPT: dialogScript, PATH: `${bin}:${process.env.PATH ?? ""}` },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.origin });
  return {
    program,
    dataRoot: path.join(program.dataHome, "com.halvicor.quorlen", "QuorlenData"),
    answerDialog: (line) => appendFileSync(dialogScript, `${line}\n`),
    opened: () => (existsSync(openerLog) ? readFileSync(openerLog, "utf8").split("\n").filter(Boolean) : []),
    stop: async () => {
      await program.stop();
      rmSync(fixtures, { recursive: true, force: true });
    },
  };
}

// Every request the page makes that leaves the program's origin.
export function watchOrigin(page: Page, program: RunningProgram) {
  const foreign: string[] = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(`${program.origin}/`)) foreign.push(request.url());
  });
  return foreign;
}

// Opens the page and answers which background commands the console may show as failed.
export async function openWorkspace(page: Page, program: RunningProgram) {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  return missingCommands(page, program, backgroundCommands);
}

// The tests that talk to a cloud service need a machine where its host cannot be found, so
// that nothing reaches the service; on any other machine they stop here.
export async function expectNoNetwork(host: string) {
  const found = await lookup(host).then(
    () => true,
    () => false,
  );
  if (found) throw new Error(`${host} resolves: this test runs only on a machine without a network`);
}

// Puts a file of the catalogue's size for Base (English), all zeros, into the data folder's
// models folder, and with `active` the marker that names it.
export function placeDamagedModel(dataRoot: string, { active }: { active: boolean }) {
  const models = path.join(dataRoot, "models", "stt");
  const file = path.join(models, "ggml-base.en-q5_1.bin");
  mkdirSync(models, { recursive: true });
  const fd = openSync(file, "w");
  ftruncateSync(fd, 59721011);
  closeSync(fd);
  if (active) writeFileSync(path.join(models, "active-model"), "base-en-q5");
  return { models, file };
}
