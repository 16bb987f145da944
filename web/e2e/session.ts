// Helpers for driving the page against the real program: which commands it answers, the
// console errors a test did not expect, and direct access to its store for seeding.
import { execFileSync } from "node:child_process";
import path from "node:path";
import type { Page } from "@playwright/test";
import type { RunningProgram } from "./program";

// Commands every page calls by itself; while the program lacks them their failures are
// expected in the console.
export const backgroundCommands = ["bootstrap_app", "get_update_status", "check_for_updates", "list_history"];

// Readable arguments for probing commands that only read: a probe they cannot read
// is refused before the command could say it is not available.
const probeArguments: Record<string, unknown> = {
  list_history: { request: { before: null, limit: 1 } },
};

// The commands among `names` that the program does not answer yet: the shell's
// "Command X not found", or the error object of a command that is not available.
// Each is called with an argument it cannot read, so a present command has no effect
// (bootstrap_app only reads).
export async function missingCommands(page: Page, program: RunningProgram, names: string[]) {
  const key = await page.evaluate(
    () => (window as unknown as { __QUORLEN_BRIDGE__: { key: string } }).__QUORLEN_BRIDGE__.key,
  );
  const missing: string[] = [];
  for (const name of names) {
    const response = await page.request.post(
      `${program.origin}/__quorlen__/invoke/${encodeURIComponent(name)}`,
      {
        headers: { "Quorlen-Key": key, "Content-Type": "application/json" },
        data: probeArguments[name] ?? { probe: true },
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
    const notFound = value === `Command ${name} not found`;
    const unavailable =
      typeof value === "object" && value !== null && (value as { code?: unknown }).code === "command_not_available";
    if (notFound || unavailable) missing.push(name);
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
