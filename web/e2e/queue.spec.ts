// The speech queue end to end: jobs queued through the bridge are spoken by the system voice
// stand-in (build/say beside the program), and the Queue view acts on them.
import { rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { call, newProject, speak, voiceId } from "./bridge";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { databasePath, runSql, watchConsole } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

// The page's own update check cannot reach its service from here.
const unreachable = ["check_for_updates"];

// The Queue view's row of a job.
function queueRow(page: Page, id: string) {
  return page.locator(`li[data-job-id="${id}"]`);
}

// The Queue view's rows by job id, top first.
function queueRows(page: Page): Promise<Array<string | undefined>> {
  return page
    .getByRole("list", { name: "Queue" })
    .getByRole("listitem")
    .evaluateAll((items) => items.map((item) => (item as HTMLElement).dataset.jobId));
}

test("jobs queued through the bridge run, and the Queue view cancels, retries, moves, clears and pages history", async ({
  page,
}) => {
  test.setTimeout(120_000);
  const console = watchConsole(page);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();

  const engines = await call<Array<{ id: string; connected: boolean }>>(page, "list_tts_engines");
  expect(engines.map((engine) => engine.id)).toEqual([
    "macos-native-tts",
    "azure",
    "amazon",
    "google",
    "ibm",
    "openai",
  ]);
  expect(engines.map((engine) => engine.connected)).toEqual([true, false, false, false, false, false]);
  const voices = await call<Array<{ id: string }>>(page, "list_voices", { request: { engineId: "" } });
  expect(voices.map((voice) => voice.id)).toContain(voiceId);

  const story = await newProject(page, "Queue story");
  const blocked = await newProject(page, "Blocked story");

  await page.getByRole("navigation").getByRole("button", { name: "Queue" }).click();
  const order = () => queueRows(page);

  // A short job is spoken into its artifact.
  const first = await speak(page, story, "Hello from the queue.");
  await expect(queueRow(page, first)).toContainText("Completed");
  await expect(queueRow(page, first)).toContainText("1/1");
  expect(await call(page, "get_job_audio", { request: { id: first } })).not.toBeNull();

  // A job whose output folder is a file fails and may be retried.
  const generated = path.join(path.dirname(databasePath(program)), "projects", blocked, "generated");
  rmSync(generated, { recursive: true, force: true });
  writeFileSync(generated, "");
  const failing = await speak(page, blocked, "This one fails first.");
  await expect(queueRow(page, failing)).toContainText("Failed");
  // Its code is said in words, never shown raw.
  await expect(queueRow(page, failing)).toContainText("Something went wrong. Your data was not discarded.");
  await expect(queueRow(page, failing)).not.toContainText("filesystem_operation_failed");

  // Word pauses speak one word at a time, so this job runs while the next two wait.
  const long = await speak(page, story, Array(300).fill("again").join(" "), { wordPauseMs: 40 });
  await expect(queueRow(page, long)).toContainText("Running");
  const second = await speak(page, story, "Second in line.");
  const third = await speak(page, story, "Third in line.");
  await expect(queueRow(page, third)).toContainText("Queued");
  // The store's order, also after a reload.
  await page.reload();
  await page.getByRole("navigation").getByRole("button", { name: "Queue" }).click();
  expect((await order()).slice(0, 3)).toEqual([long, second, third]);

  await queueRow(page, third).getByRole("button", { name: "Move Queue story up" }).click();
  await expect.poll(async () => (await order()).slice(0, 3)).toEqual([long, third, second]);
  await expect(queueRow(page, third).getByRole("button", { name: "Move Queue story up" })).toBeDisabled();

  await queueRow(page, second).getByRole("button", { name: "Cancel" }).click();
  await expect(queueRow(page, second)).toContainText("Cancelled");
  await queueRow(page, long).getByRole("button", { name: "Cancel" }).click();
  await expect(queueRow(page, long)).toContainText("Cancelled");
  await expect(queueRow(page, third)).toContainText("Completed");
  await expect(queueRow(page, second)).toContainText("Cancelled");

  rmSync(generated);
  await queueRow(page, failing).getByRole("button", { name: "Retry" }).click();
  await expect(queueRow(page, failing)).toContainText("Completed");
  expect(runSql(program, `SELECT retry_count FROM jobs WHERE id = '${failing}';`).trim()).toBe("1");

  await page.getByRole("button", { name: "Clear completed" }).click();
  await expect(page.getByText("The queue is empty.")).toBeVisible();
  expect(runSql(program, "SELECT COUNT(*) FROM hidden_jobs;").trim()).toBe("5");

  // Sixty events share one millisecond, older than everything above: the first page ends
  // inside them and "Load more" goes on from the last one shown.
  const sameTime = Array.from(
    { length: 60 },
    (_, i) =>
      "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) " +
      `VALUES ('same-${String(i).padStart(2, "0")}', 'job_reordered', NULL, '{"direction":"up"}', 1000);`,
  ).join("\n");
  runSql(program, sameTime);
  const stored = Number(runSql(program, "SELECT COUNT(*) FROM history_events;").trim());
  expect(stored).toBeGreaterThan(60);
  expect(stored).toBeLessThan(100);

  await page.getByRole("navigation").getByRole("button", { name: "Dashboard" }).click();
  await page.getByRole("navigation").getByRole("button", { name: "Queue" }).click();
  const events = page.getByRole("list", { name: "History" }).getByRole("listitem");
  await expect(events).toHaveCount(50);
  await page.getByRole("button", { name: "Load more" }).click();
  await expect(events).toHaveCount(stored);
  await expect(events.filter({ hasText: "Queue reordered" })).toHaveCount(61);

  await page.getByRole("button", { name: "Clear history" }).click();
  await expect(page.getByText("No activity yet.")).toBeVisible();
  expect(runSql(program, "SELECT COUNT(*) FROM history_events;").trim()).toBe("0");
  expect(console.unexpected(unreachable)).toEqual([]);
});

test("a job that finishes or is cancelled takes the place the store lists it in, and each button names its job", async ({
  page,
}) => {
  test.setTimeout(120_000);
  const console = watchConsole(page);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const harbour = await newProject(page, "Harbour tour");
  const ferry = await newProject(page, "Ferry notes");

  await page.getByRole("navigation").getByRole("button", { name: "Queue" }).click();
  const shown = () => queueRows(page);
  // The page's rows against the list the store gives at the same moment.
  const sameAsStore = async () => {
    const stored = (await call<{ jobs: Array<{ id: string }> }>(page, "bootstrap_app")).jobs.map((job) => job.id);
    const rows = await shown();
    return JSON.stringify(rows) === JSON.stringify(stored) ? "same" : `${rows.join(",")} / ${stored.join(",")}`;
  };

  const first = await speak(page, ferry, "A short one first.");
  await expect(queueRow(page, first)).toContainText("Completed");
  // Word pauses speak one word at a time, so this job runs while the next two wait.
  const long = await speak(page, harbour, Array(300).fill("again").join(" "), { wordPauseMs: 40 });
  await expect(queueRow(page, long)).toContainText("Running");
  const second = await speak(page, ferry, "Second in line.");
  const third = await speak(page, harbour, "Third in line.");
  await expect(queueRow(page, third)).toContainText("Queued");
  await expect.poll(sameAsStore).toBe("same");

  await expect(queueRow(page, second).getByRole("button", { name: "Move Ferry notes up", exact: true })).toBeDisabled();
  await expect(queueRow(page, second).getByRole("button", { name: "Move Ferry notes down", exact: true })).toBeEnabled();
  await expect(queueRow(page, third).getByRole("button", { name: "Move Harbour tour down", exact: true })).toBeDisabled();
  await expect(queueRow(page, long).getByRole("button", { name: "Cancel Harbour tour", exact: true })).toBeEnabled();

  // A cancelled queued job leaves the queued ones at once, without a reload.
  await queueRow(page, second).getByRole("button", { name: "Cancel Ferry notes", exact: true }).click();
  await expect(queueRow(page, second)).toContainText("Cancelled");
  await expect.poll(sameAsStore).toBe("same");
  expect((await shown()).indexOf(second)).toBeGreaterThan((await shown()).indexOf(third));

  // The running job cancelled, the next one runs and completes: both among the finished.
  await queueRow(page, long).getByRole("button", { name: "Cancel Harbour tour", exact: true }).click();
  await expect(queueRow(page, long)).toContainText("Cancelled");
  await expect(queueRow(page, third)).toContainText("Completed");
  await expect.poll(sameAsStore).toBe("same");
  expect(console.unexpected(unreachable)).toEqual([]);
});
