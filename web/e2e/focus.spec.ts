// Where the keyboard focus goes after a dialog closes and after an action takes away the
// control that had it: never to the page body.
import { expect, test, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { newProject, speak } from "./bridge";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { runSql } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

function main(page: Page) {
  return page.getByRole("main");
}

async function open(page: Page, view: string) {
  await page.getByRole("navigation").getByRole("button", { name: view }).click();
}

// Holds the program's answers to a command until released.
async function holdAnswers(page: Page, command: string) {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(`**/__quorlen__/invoke/${command}**`, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

// The focus fell to the page body, as it does from a button disabled while it has it.
async function focusOnBody(page: Page) {
  await expect.poll(() => page.evaluate(() => document.activeElement === document.body)).toBe(true);
}

// The focus is inside the dialog, so the keys go to it.
async function focusIn(dialog: ReturnType<Page["getByRole"]>) {
  await expect(dialog).toBeVisible();
  await expect.poll(() => dialog.evaluate((element) => element.contains(document.activeElement))).toBe(true);
}

// Presses a control by the keyboard, as a keyboard user does.
async function press(page: Page, control: ReturnType<Page["getByRole"]>) {
  await control.focus();
  await page.keyboard.press("Enter");
}

test("Settings' dialogs and buttons give the focus back to the button that ran them, disabled while it ran", async ({ page }) => {
  runSql(program, "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) VALUES ('old', 'job_queued', NULL, '{}', 1000);");
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  await open(page, en["nav.settings"]);

  // The answer held until the disabled button has lost the focus: the dialog still gives it
  // back, when closed by Escape and when closed by its own action.
  const preview = main(page).getByRole("button", { name: en["settings.previewCleanup"] });
  const cleanup = page.getByRole("dialog", { name: en["settings.cleanupTitle"] });
  let release = await holdAnswers(page, "preview_retention");
  await press(page, preview);
  await expect(preview).toBeDisabled();
  await focusOnBody(page);
  release();
  await focusIn(cleanup);
  await page.keyboard.press("Escape");
  await expect(cleanup).toBeHidden();
  await expect(preview).toBeFocused();
  await press(page, preview);
  await focusIn(cleanup);
  await press(page, cleanup.getByRole("button", { name: en["settings.deleteExpired"] }));
  await expect(cleanup).toBeHidden();
  await expect(main(page).getByRole("status")).toHaveText("Deleted 1 expired item.");
  await expect(preview).toBeFocused();

  const diagnostics = main(page).getByRole("button", { name: en["help.diagnosticsExport"] });
  const diagnosticsDialog = page.getByRole("dialog", { name: en["help.diagnosticsPreviewTitle"] });
  release = await holdAnswers(page, "preview_diagnostics");
  await press(page, diagnostics);
  await focusOnBody(page);
  release();
  await focusIn(diagnosticsDialog);
  await press(page, diagnosticsDialog.getByRole("button", { name: en["common.cancel"] }));
  await expect(diagnosticsDialog).toBeHidden();
  await expect(diagnostics).toBeFocused();

  const backup = main(page).getByRole("button", { name: en["settings.backup"] });
  release = await holdAnswers(page, "create_backup");
  await press(page, backup);
  await focusOnBody(page);
  release();
  await expect(main(page).getByRole("status")).toHaveText(/^Backup created at \//);
  await expect(backup).toBeFocused();
});

test("archiving the focused project by Enter moves the focus to the next project, then to the heading", async ({ page }) => {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  await newProject(page, "Harbour morning");
  await newProject(page, "Long three");
  await page.reload();
  await open(page, en["nav.projects"]);
  const rows = main(page).getByRole("list", { name: en["projects.title"] }).getByRole("listitem");
  await expect(rows).toHaveCount(2);
  const archive = (title: string) =>
    rows.filter({ hasText: title }).getByRole("button", { name: en["common.archive"], exact: true });

  await press(page, archive("Long three"));
  await expect(rows).toHaveCount(1);
  await expect(archive("Harbour morning")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(main(page).getByText(en["projects.empty"])).toBeVisible();
  await expect(main(page).getByRole("heading", { level: 1, name: en["projects.title"] })).toBeFocused();
});

test("a job moved to the top of the queue keeps the focus in its row", async ({ page }) => {
  test.setTimeout(120_000);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const story = await newProject(page, "Queue story");
  await open(page, en["nav.queue"]);
  const row = (id: string) => page.locator(`li[data-job-id="${id}"]`);
  // Word pauses speak one word at a time, so this job runs while the next two wait.
  const long = await speak(page, story, Array(300).fill("again").join(" "), { wordPauseMs: 40 });
  await expect(row(long)).toContainText(en["queue.running"]);
  await speak(page, story, "Second in line.");
  const third = await speak(page, story, "Third in line.");
  await expect(row(third)).toContainText(en["queue.queued"]);

  const up = row(third).getByRole("button", { name: "Move Queue story up" });
  await press(page, up);
  await expect(up).toBeDisabled();
  await expect(row(third).getByRole("button", { name: "Move Queue story down" })).toBeFocused();
  // The job moved down, its row taken to its new place, keeps the focus too.
  await page.keyboard.press("Enter");
  await expect(row(third).getByRole("button", { name: "Move Queue story down" })).toBeDisabled();
  await expect(row(third).getByRole("button", { name: "Move Queue story up" })).toBeFocused();
});
