// Starts the real program in serve mode on a temporary data home and reads its address line.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export interface RunningProgram {
  launchUrl: string;
  origin: string;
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
  return { launchUrl: line.slice("Quorlen: ".length), origin: match[1], dataHome, stop };
}
