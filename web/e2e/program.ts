// Starts the real program in serve mode on a temporary data home and reads its address line.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page, Response } from "@playwright/test";

export interface RunningProgram {
  launchUrl: string;
  origin: string;
  // Where the page and every path of the program live: the origin and the session's path
  // ("http://127.0.0.1:PORT/s/<32 hex>/"), new at each start. Known once a launch was entered
  // (enterProgram), from the Location of its 303; `${program.base}__quorlen__/invoke/x`.
  base: string;
  // The temporary XDG_DATA_HOME the program runs on.
  dataHome: string;
  stop(): Promise<void>;
}

const addressLine = /^Quorlen: (http:\/\/127\.0\.0\.1:\d+)\/\?launch=[0-9a-f]{32}$/;

export function programPath(): string {
  return process.env.QUORLEN_BIN ?? path.resolve(import.meta.dirname, "../../build/quorlen");
}

// `env` adds to or replaces variables of the program's environment (a dialog script, a PATH,
// a DISPLAY: none is set unless given).
// `dataHome` runs it on a data home the caller keeps (a restart on the same data); a fresh
// one is made otherwise, and removed when the program stops.
export async function startProgram(
  options: { env?: Record<string, string>; dataHome?: string } = {},
): Promise<RunningProgram> {
  const dataHome = options.dataHome ?? mkdtempSync(path.join(tmpdir(), "quorlen-e2e-"));
  const child: ChildProcess = spawn(programPath(), ["--serve"], {
    env: { ...process.env, DISPLAY: "", WAYLAND_DISPLAY: "", ...options.env, XDG_DATA_HOME: dataHome },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    if (options.dataHome === undefined) rmSync(dataHome, { recursive: true, force: true });
  };
  const line = await new Promise<string>((resolve, reject) => {
    let buffered = "";
    const timer = setTimeout(() => reject(new Error("no address line within 20 s")), 20_000);
    child.stdout!.on("data", (chunk: Buffer) => {
      buffered += chunk.toString("utf8");
      const end = buffered.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(buffered.slice(0, end));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`program ended with status ${code} before its address line`));
    });
  }).catch(async (error) => {
    await stop();
    throw error;
  });
  const match = addressLine.exec(line);
  if (!match) {
    await stop();
    throw new Error(`unexpected address line: ${line}`);
  }
  let base: string | null = null;
  return {
    launchUrl: line.slice("Quorlen: ".length),
    origin: match[1],
    get base() {
      if (base === null) throw new Error("no launch of the program was entered yet (enterProgram)");
      return base;
    },
    set base(value: string) {
      base = value;
    },
    dataHome,
    stop,
  };
}

// Takes the session's path from the 303 that answers a launch address of the program.
export function learnSession(program: RunningProgram, launched: { headers(): Record<string, string> }) {
  const location = launched.headers()["location"];
  if (!/^\/s\/[0-9a-f]{32}\/$/.test(location ?? "")) throw new Error(`unexpected launch answer to ${location}`);
  program.base = new URL(location, program.origin).href;
}

// Opens a launch address of the program in page (by default the printed one; `via` another
// address that leads the browser there, a forwarding file's, say), and learns the session
// from its 303. Answers the page's own response.
export async function enterProgram(
  page: Page,
  program: RunningProgram,
  options: { launchUrl?: string; via?: string } = {},
): Promise<Response | null> {
  const launchUrl = options.launchUrl ?? program.launchUrl;
  const launched = page.waitForResponse((response) => response.url() === launchUrl);
  const response = await page.goto(options.via ?? launchUrl);
  learnSession(program, await launched);
  return response;
}
