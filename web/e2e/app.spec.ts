import { expect, test, type Page } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands, runSql, waitingFor, watchConsole } from "./session";

let program: RunningProgram;

// The launch token is valid once, so every test gets its own program and data folder.
test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

const viewHeadings: Array<[string, string]> = [
  ["Dashboard", "Dashboard"],
  ["Text to Speech", "Text to Speech"],
  ["Speech to Text", "Speech to Text"],
  ["Projects", "Projects"],
  ["Queue", "Queue"],
  ["Pronunciation", "Pronunciation"],
  ["Providers", "Providers"],
  ["Settings", "Settings"],
  ["About", "About"],
];

// The one navigation landmark, whatever the active language.
function nav(page: Page) {
  return page.getByRole("navigation");
}

function projectRows(page: Page) {
  return page.getByRole("list", { name: "Projects" }).getByRole("listitem");
}

// Opens the page, then finds which of `needed` the program lacks. Returns the commands
// whose failed requests the console may show.
async function openPage(page: Page, needed: string[]) {
  await enterProgram(page, program);
  await expect(nav(page)).toBeVisible();
  const missingBackground = await missingCommands(page, program, backgroundCommands);
  const missing = await missingCommands(page, program, needed);
  return { missing, tolerated: [...missingBackground, ...missing] };
}

test("the frame shows the nine views and moves the focus to the main region", async ({ page }) => {
  const console = watchConsole(page);
  const { tolerated } = await openPage(page, []);
  await expect(page.getByRole("navigation", { name: "Primary navigation" })).toBeVisible();
  await expect(nav(page).getByRole("button")).toHaveText(viewHeadings.map(([label]) => label));
  for (const [label, heading] of viewHeadings) {
    await nav(page).getByRole("button", { name: label, exact: true }).click();
    await expect(nav(page).getByRole("button", { name: label, exact: true })).toHaveAttribute(
      "aria-current",
      "page",
    );
    await expect(page.getByRole("heading", { level: 1 })).toHaveText(heading);
  }
  await expect(page.getByRole("main")).toBeFocused();
  await page.getByRole("img", { name: "Quorlen" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Dashboard");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("the calls the page makes by itself later are expected while the program lacks them", async ({ page }) => {
  const console = watchConsole(page);
  await page.clock.install();
  const { tolerated } = await openPage(page, []);
  const isCheck = (url: string) => url.endsWith("/__quorlen__/invoke/check_for_updates");
  const checked = page.waitForResponse((response) => isCheck(response.url()));
  const logged = page.waitForEvent("console", (message) => isCheck(message.location().url));
  logged.catch(() => {});
  // Past the automatic update check, without waiting for it.
  await page.clock.fastForward("00:20");
  if (!(await checked).ok()) await logged;
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("the language switch changes every text at once and is kept", async ({ page }) => {
  const console = watchConsole(page);
  const { missing, tolerated } = await openPage(page, ["bootstrap_app", "save_settings"]);
  test.skip(missing.length > 0, waitingFor(missing));

  await page.getByRole("combobox", { name: "Language" }).selectOption("ms-MY");
  await expect(nav(page).getByRole("button").first()).toHaveText("Papan pemuka");
  await expect(page.locator("html")).toHaveAttribute("lang", "ms-MY");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Papan pemuka");

  await page.reload();
  await expect(nav(page).getByRole("button").nth(3)).toHaveText("Projek");
  await page.getByRole("combobox", { name: "Bahasa" }).selectOption("zh-CN");
  await expect(nav(page).getByRole("button").nth(3)).toHaveText("项目");
  await expect(page.getByRole("combobox", { name: "语言" }).locator("option")).toHaveText([
    "English",
    "简体中文",
    "Bahasa Melayu",
  ]);
  await page.reload();
  await expect(page.locator("html")).toHaveAttribute("lang", "zh-CN");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("a project is created, duplicated, archived, trashed, restored and deleted", async ({ page }) => {
  const console = watchConsole(page);
  const { missing, tolerated } = await openPage(page, [
    "bootstrap_app",
    "create_project",
    "duplicate_project",
    "update_project_status",
    "permanently_delete_project",
  ]);
  test.skip(missing.length > 0, waitingFor(missing));

  const tab = (name: string) => page.getByRole("button", { name, exact: true });
  await nav(page).getByRole("button", { name: "Projects" }).click();
  await page.getByRole("button", { name: "New speech document" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Text to Speech");

  await nav(page).getByRole("button", { name: "Projects" }).click();
  await expect(projectRows(page)).toHaveCount(1);
  await expect(projectRows(page).first()).toContainText("New speech document");
  await expect(projectRows(page).first()).toContainText("en-US");

  await projectRows(page).first().getByRole("button", { name: "Duplicate" }).click();
  await expect(projectRows(page)).toHaveCount(2);

  await projectRows(page).first().getByRole("button", { name: "Archive" }).click();
  await expect(projectRows(page)).toHaveCount(1);
  await tab("Archived").click();
  await expect(projectRows(page)).toHaveCount(1);
  await projectRows(page).first().getByRole("button", { name: "Restore" }).click();
  await expect(page.getByText("No projects match these filters.")).toBeVisible();

  await tab("Active").click();
  await expect(projectRows(page)).toHaveCount(2);
  await projectRows(page).first().getByRole("button", { name: "Delete" }).click();
  const trashDialog = page.getByRole("dialog", { name: "Move to Trash?" });
  await expect(trashDialog).toContainText("Move this project to Trash? You can restore it later.");
  await trashDialog.getByRole("button", { name: "Delete" }).click();
  await expect(trashDialog).toBeHidden();
  await expect(projectRows(page)).toHaveCount(1);

  await tab("Trash").click();
  await expect(projectRows(page)).toHaveCount(1);
  await projectRows(page).first().getByRole("button", { name: "Delete permanently" }).click();
  const deleteDialog = page.getByRole("dialog", { name: "Delete permanently" });
  await expect(deleteDialog).toContainText("This removes project files.");
  await deleteDialog.getByRole("button", { name: "Delete permanently" }).click();
  await expect(deleteDialog).toBeHidden();
  await expect(page.getByText("No projects match these filters.")).toBeVisible();

  // The store kept every change: one active project, nothing in the trash.
  await page.reload();
  await nav(page).getByRole("button", { name: "Projects" }).click();
  await expect(projectRows(page)).toHaveCount(1);
  await tab("Trash").click();
  await expect(page.getByText("No projects match these filters.")).toBeVisible();
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("the queue lists jobs seeded into the store in the store's order", async ({ page }) => {
  const console = watchConsole(page);
  const { missing, tolerated } = await openPage(page, ["bootstrap_app"]);
  test.skip(missing.length > 0, waitingFor(missing));

  // Queued jobs get no queue row, so the job worker never takes them.
  const jobs: Array<[string, string, number, string | null, number, number | null]> = [
    // id, status, updated_at, error_code, retryable, queue position
    ["job-cancelled", "cancelled", 1000, null, 0, null],
    ["job-completed", "completed", 5000, null, 0, 1],
    ["job-failed", "failed", 4000, "app_interrupted", 1, 2],
    ["job-queued-old", "queued", 2000, null, 0, null],
    ["job-queued-new", "queued", 3000, null, 0, null],
    ["job-running", "running", 500, null, 0, null],
  ];
  const sql = jobs
    .map(([id, status, updated, error, retryable, position]) => {
      const code = error === null ? "NULL" : `'${error}'`;
      const job =
        "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, completed_units, " +
        "total_units, retry_count, error_code, retryable, effective_settings_json, created_at, updated_at) " +
        `VALUES ('${id}', NULL, 'Label ${id}', 'tts_synthesis', '${status}', 'local', 1, 4, 0, ${code}, ` +
        `${retryable}, '{}', ${updated}, ${updated});`;
      const order =
        position === null
          ? ""
          : `INSERT INTO job_queue_order(job_id, position, updated_at) VALUES ('${id}', ${position}, ${updated});`;
      return job + order;
    })
    .join("\n");
  runSql(program, sql);

  await page.reload();
  await nav(page).getByRole("button", { name: "Queue" }).click();
  const rows = page.getByRole("list", { name: "Queue" }).getByRole("listitem");
  await expect(rows).toHaveCount(jobs.length);
  const order = await rows.evaluateAll((items) => items.map((item) => (item as HTMLElement).dataset.jobId));
  expect(order).toEqual([
    "job-running",
    "job-queued-new",
    "job-queued-old",
    "job-cancelled",
    "job-completed",
    "job-failed",
  ]);
  const queuedNew = rows.nth(1);
  await expect(queuedNew.getByRole("button", { name: "Move Label job-queued-new up" })).toBeDisabled();
  await expect(rows.nth(2).getByRole("button", { name: "Move Label job-queued-old down" })).toBeDisabled();
  await expect(rows.nth(5)).toContainText(
    "The app closed while this job was running. You can retry it.",
  );
  await expect(rows.nth(5).getByRole("button", { name: "Retry Label job-failed" })).toBeVisible();
  await expect(rows.nth(0)).toContainText("1/4");
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("a failed action shows the catalogue text of its message key", async ({ page }) => {
  const console = watchConsole(page);
  const { missing, tolerated } = await openPage(page, [
    "bootstrap_app",
    "create_project",
    "update_project_status",
  ]);
  test.skip(missing.length > 0, waitingFor(missing));

  await nav(page).getByRole("button", { name: "Projects" }).click();
  await page.getByRole("button", { name: "New transcription" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Speech to Text");
  await nav(page).getByRole("button", { name: "Projects" }).click();
  await projectRows(page).first().getByRole("button", { name: "Archive" }).click();
  await page.getByRole("button", { name: "Archived", exact: true }).click();
  await expect(projectRows(page)).toHaveCount(1);

  // The project disappears from the store behind the page's back; restoring it then says it
  // was changed elsewhere, and the list shows the store as it is.
  runSql(program, "DELETE FROM projects;");
  await projectRows(page).first().getByRole("button", { name: "Restore" }).click();
  await expect(page.getByRole("alert")).toHaveText(
    "This project was changed in another window. The list now shows it as it is.",
  );
  await expect(projectRows(page)).toHaveCount(0);
  expect(console.unexpected([...tolerated, "update_project_status"])).toEqual([]);
});
