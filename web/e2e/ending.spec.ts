// The end of the run: what the page sends as it goes reaches the store although the program
// is stopped at once, and the bridge keeps such requests alive within the browser's limit.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, test } from "@playwright/test";
import { enterProgram, startProgram } from "./program";
import { databasePath, runSql } from "./session";

// Holds the store's write lock from outside until released, so the program's commands wait
// in line for it.
async function holdWriteLock(database: string) {
  const holder = spawn("sqlite3", [database], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise<void>((resolve) => holder.once("exit", () => resolve()));
  await new Promise<void>((resolve, reject) => {
    let out = "";
    holder.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString("utf8");
      if (out.includes("held")) resolve();
    });
    holder.once("exit", () => reject(new Error("sqlite3 ended before it held the lock")));
    holder.stdin!.write("BEGIN IMMEDIATE; SELECT 'held';\n");
  });
  return async () => {
    holder.stdin!.end("COMMIT;\n");
    await ended;
  };
}

// True once a connection to the program's port is refused: the stop has begun.
async function waitUntilRefused(origin: string) {
  const { port } = new URL(origin);
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    const refused = await new Promise<boolean>((resolve) => {
      const socket = connect(Number(port), "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(false);
      });
      socket.once("error", () => resolve(true));
    });
    if (refused) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

// Sends a command over a socket of its own: `sent` resolves once the whole request is with
// the system (so it has reached the program's side of the connection), `answer` with the
// status line of the answer, or the error that ended the connection.
function sendCommand(base: string, command: string, cookie: string, key: string, body: string) {
  const { port, host, pathname } = new URL(base);
  const socket = connect(Number(port), "127.0.0.1");
  const request =
    `POST ${pathname}__quorlen__/invoke/${command} HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\nQuorlen-Key: ${key}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
  const sent = new Promise<void>((resolve, reject) => {
    socket.once("connect", () => socket.write(request, (error) => (error ? reject(error) : resolve())));
    socket.once("error", reject);
  });
  const answer = new Promise<string>((resolve) => {
    let text = "";
    socket.on("data", (chunk: Buffer) => (text += chunk.toString("utf8")));
    socket.once("close", () => resolve(text.split("\r\n")[0]));
    socket.once("error", (error) => resolve(String(error)));
  });
  return { sent, answer };
}

test("edits typed as the page closes are stored although the program stops at once", async ({ context }) => {
  const dataHome = mkdtempSync(path.join(tmpdir(), "quorlen-e2e-ending-"));
  try {
    const first = await startProgram({ dataHome });
    try {
      const now = Date.now();
      runSql(
        first,
        `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('p', 'stt_import', 'Ending', 'active', 'en-US', ${now}, ${now});` +
          `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state) ` +
          `VALUES ('s', 'p', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled');` +
          `INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES ('s-0', 's', 0, 0, 900, 'first words', 'first words', 0.9);`,
      );
      const page = await context.newPage();
      await enterProgram(page, first);
      await page.getByRole("navigation").getByRole("button", { name: "Projects" }).click();
      await page.getByRole("main").getByRole("button", { name: "Ending", exact: true }).click();
      const text = page.getByRole("main").getByRole("textbox", { name: "Segment 1", exact: true });
      await expect(text).toHaveValue("first words");
      // Typed and not left: nothing is sent before the page goes.
      await text.fill("typed last");
      expect(runSql(first, "SELECT edited_text FROM transcript_segments WHERE id = 's-0';").trim()).toBe("first words");
      const key = await page.evaluate(() => (window as unknown as { __QUORLEN_BRIDGE__: { key: string } }).__QUORLEN_BRIDGE__.key);

      // The store is busy: of the notes sent just before and the page's own edit, one waits
      // for the lock and the other behind it, both while the program is told to stop.
      const release = await holdWriteLock(databasePath(first));
      const cookie = (await context.cookies(first.base)).map((c) => `${c.name}=${c.value}`).join("; ");
      const notes = sendCommand(first.base, "save_stt_notes", cookie, key, JSON.stringify({ request: { sessionId: "s", notes: "call back" } }));
      await notes.sent;
      await page.close();
      const stopped = first.stop();
      expect(await waitUntilRefused(first.origin)).toBe(true);
      await release();
      // A request received before the stop is answered, not cut.
      expect(await notes.answer).toBe("HTTP/1.1 200 OK");
      await stopped;
    } finally {
      await first.stop();
    }

    const again = await startProgram({ dataHome });
    try {
      expect(runSql(again, "SELECT edited_text, revision FROM transcript_segments WHERE id = 's-0';").trim()).toBe("typed last|2");
      expect(runSql(again, "SELECT notes FROM stt_session_notes WHERE session_id = 's';").trim()).toBe("call back");
      const page = await context.newPage();
      await enterProgram(page, again);
      await page.getByRole("navigation").getByRole("button", { name: "Projects" }).click();
      await page.getByRole("main").getByRole("button", { name: "Ending", exact: true }).click();
      await expect(page.getByRole("main").getByRole("textbox", { name: "Segment 1", exact: true })).toHaveValue("typed last");
    } finally {
      await again.stop();
    }
  } finally {
    rmSync(dataHome, { recursive: true, force: true });
  }
});

test("the bridge keeps requests alive only while their bodies stay within 64 KiB", async ({ page }) => {
  const program = await startProgram();
  try {
    await enterProgram(page, program);
    await expect(page.getByRole("navigation")).toBeVisible();
    const seen = await page.evaluate(async () => {
      type Bridge = { invoke(c: string, a: unknown, o?: { keepalive?: boolean }): Promise<unknown> };
      const bridge = (window as unknown as { __QUORLEN_BRIDGE__: Bridge }).__QUORLEN_BRIDGE__;
      const kept: boolean[] = [];
      const native = window.fetch;
      window.fetch = (input, init) => {
        kept.push(init?.keepalive === true);
        return native(input, init);
      };
      // Every call must be answered by the program, never refused by the browser.
      const call = (bytes: number, keepalive?: boolean) =>
        bridge.invoke("no_such_command", { pad: "x".repeat(bytes) }, keepalive === undefined ? undefined : { keepalive }).then(
          (value) => ({ value }),
          (reason: unknown) => ({ reason: String(reason) }),
        );
      const answers = [];
      answers.push(await call(1024, true));
      answers.push(await call(70 * 1024, true));
      answers.push(...(await Promise.all([call(40 * 1024, true), call(40 * 1024, true)])));
      answers.push(await call(40 * 1024, true));
      answers.push(await call(10));
      window.fetch = native;
      return { kept, answers };
    });
    expect(seen.kept).toEqual([true, false, true, false, true, false]);
    expect(seen.answers).toEqual(Array(6).fill({ reason: "Command no_such_command not found" }));
  } finally {
    await program.stop();
  }
});
