// Speech to Text with transcripts of 10, 5,000 and 20,000 segments seeded into the program's
// store: the time from opening the project to its last segment on screen, and the time from a
// key typed into that last segment to the frame that shows it (median and slowest of 25
// keys). Prints the figures; asserts nothing.
import { expect, test, type Page } from "@playwright/test";
import { runSql } from "../e2e/session";
import { enterProgram, startProgram, type RunningProgram } from "../e2e/program";

const sizes = [10, 5000, 20000];
const keys = 25;

let program: RunningProgram;

test.beforeAll(async () => {
  program = await startProgram();
  const now = Date.now();
  for (const size of sizes) {
    runSql(
      program,
      `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('p${size}', 'stt_import', 'Talk of ${size}', 'active', 'en-US', ${now}, ${now});` +
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state) " +
        `VALUES ('s${size}', 'p${size}', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled');` +
        `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${size - 1}) ` +
        "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) " +
        `SELECT 's${size}-' || i, 's${size}', i, i * 1000, i * 1000 + 900, 'Segment text number ' || (i + 1) || ' of the talk.', 'Segment text number ' || (i + 1) || ' of the talk.', 0.9 FROM n;`,
    );
  }
});

test.afterAll(async () => {
  await program?.stop();
});

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Opens the project from Projects and scrolls the list until its last segment is there.
async function reachEnd(page: Page, size: number): Promise<number> {
  const main = page.getByRole("main");
  await page.getByRole("navigation").getByRole("button", { name: "Projects" }).click();
  const started = Date.now();
  await main.getByRole("button", { name: `Talk of ${size}`, exact: true }).click();
  const last = main.getByRole("textbox", { name: `Segment ${size}`, exact: true });
  const scroller = main.locator(".stt-scroller");
  await expect
    .poll(
      async () => {
        await scroller.evaluate((element) => element.scrollTo(0, element.scrollHeight));
        return last.count();
      },
      { timeout: 300_000, intervals: [50] },
    )
    .toBe(1);
  return Date.now() - started;
}

// Each key's time from its keydown to the animation frame after its input shows.
async function keyTimes(page: Page, size: number): Promise<number[]> {
  const last = page.getByRole("main").getByRole("textbox", { name: `Segment ${size}`, exact: true });
  await last.click();
  await last.press("End");
  await last.evaluate((element) => {
    const times: number[] = [];
    let down = 0;
    element.addEventListener("keydown", () => (down = performance.now()));
    element.addEventListener("input", () =>
      requestAnimationFrame(() => setTimeout(() => times.push(performance.now() - down))),
    );
    (window as unknown as { __keyTimes: number[] }).__keyTimes = times;
  });
  for (let i = 0; i < keys; i++) await page.keyboard.type("x");
  await expect.poll(() => page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes.length)).toBe(keys);
  return page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes);
}

test("long transcripts: time to reach the end and key time in the last segment", async ({ page }) => {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const rows: string[] = [];
  for (const size of sizes) {
    const reach = await reachEnd(page, size);
    const times = await keyTimes(page, size);
    rows.push(
      `${String(size).padStart(6)} segments: end reached in ${(reach / 1000).toFixed(2)} s; ` +
        `key ${median(times).toFixed(1)} ms median, ${Math.max(...times).toFixed(1)} ms slowest`,
    );
  }
  console.log(`\nlong-transcript\n${rows.join("\n")}`);
});
