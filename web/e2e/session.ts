// Helpers for driving the page against the real program: which commands it answers, the
// console errors a test did not expect, and direct access to its store for seeding.
import { execFileSync } from "node:child_process";
import path from "node:path";
import type { Page } from "@playwright/test";
import type { RunningProgram } from "./program";

// Commands every page calls by itself, each with arguments it can read: a command that reads
// its arguments before it could say it is not available must get past them to tell. While
// the program lacks one, its failed requests are expected in the console whenever the page
// makes them (the automatic update check, for one, comes 15 s after the page opens).
const backgroundProbes: Record<string, unknown> = {
  bootstrap_app: {},
  get_update_status: {},
  // What the page's own automatic check sends.
  check_for_updates: { manual: false },
  list_history: { request: { before: null, limit: 1 } },
  // The Text to Speech view's own calls on opening (and on opening a project); the
  // Pronunciation view lists the engines and their voices too.
  list_tts_engines: {},
  list_voices: { request: { engineId: "probe" } },
  get_tts_capabilities: { request: { engineId: "probe" } },
  get_project_audio: { request: { id: "probe" } },
};
export const backgroundCommands = Object.keys(backgroundProbes);

// The commands among `names` that the program does not answer yet: the shell's
// "Command X not found", or the error object of a command that is not available.
// A background command that refuses its probe's arguments throws, since the probe could not
// tell. Any other command is called with an argument it cannot read, so a present command has
// no effect; one that reads its arguments first then counts as present, and a test that needs
// it fails rather than being skipped.
export async function missingCommands(page: Page, program: RunningProgram, names: string[]) {
  const key = await page.evaluate(
    () => (window as unknown as { __QUORLEN_BRIDGE__: { key: string } }).__QUORLEN_BRIDGE__.key,
  );
  const missing: string[] = [];
  for (const name of names) {
    const readable = Object.hasOwn(backgroundProbes, name);
    const response = await page.request.post(
      `${program.base}__quorlen__/invoke/${encodeURIComponent(name)}`,
      {
        headers: { "Quorlen-Key": key, "Content-Type": "application/json" },
        data: readable ? backgroundProbes[name] : { probe: true },
      },
    );
    if (response.status() === 200) continue;
    const text = await response.text();
    let value: unknown = text;
    try {
      value = JSON.parse(text);
    } catch {
      // a plain text answer
    }
    const isObject = typeof value === "object" && value !== null;
    const notFound = value === `Command ${name} not found`;
    const unavailable = isObject && (value as { code?: unknown }).code === "command_not_available";
    if (notFound || unavailable) missing.push(name);
    else if (readable && !isObject) throw new Error(`the probe of ${name} was refused: ${text}`);
  }
  return missing;
}

export function waitingFor(missing: string[]): string {
  return `waits for the program to answer ${missing.join(", ")}`;
}

// Collects console errors and uncaught page errors. A failed request of a command named in
// `tolerated` (one the program does not answer yet, or one a test makes fail on purpose)
// is not counted.
export function watchConsole(page: Page) {
  const seen: Array<{ text: string; url: string }> = [];
  page.on("console", (message) => {
    if (message.type() === "error") seen.push({ text: message.text(), url: message.location().url });
  });
  page.on("pageerror", (error) => seen.push({ text: error.message, url: "" }));
  return {
    unexpected(tolerated: string[]): string[] {
      return seen
        .filter(
          ({ text, url }) =>
            !(
              text.startsWith("Failed to load resource") &&
              tolerated.some((name) => url.endsWith(`/__quorlen__/invoke/${encodeURIComponent(name)}`))
            ),
        )
        .map(({ text, url }) => (url ? `${text} (${url})` : text));
    },
  };
}

export function databasePath(program: RunningProgram): string {
  return path.join(program.dataHome, "com.halvicor.quorlen", "QuorlenData", "quorlen.sqlite3");
}

// Runs SQL on the program's store while it runs (write-ahead log, busy timeout).
export function runSql(program: RunningProgram, sql: string): string {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", databasePath(program), sql], {
    encoding: "utf8",
  });
}
