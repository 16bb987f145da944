import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { runSql, watchConsole } from "./session";
import { expectNoNetwork, openWorkspace, startWorkspace, watchOrigin, type Workspace } from "./workspace";

let workspace: Workspace;

// The launch token is valid once, so every test gets its own program and data folder.
test.beforeEach(async ({ context }) => {
  workspace = await startWorkspace(context);
});

test.afterEach(async () => {
  await workspace?.stop();
});

function nav(page: Page) {
  return page.getByRole("navigation");
}

function main(page: Page) {
  return page.getByRole("main");
}

function storedSettings(): Record<string, unknown> {
  const text = runSql(workspace.program, "SELECT value_json FROM app_settings WHERE key = 'main';").trim();
  return text ? (JSON.parse(text) as Record<string, unknown>) : {};
}

test("connecting OpenAI without a network shows the network failure and keeps no secret", async ({ page }) => {
  await expectNoNetwork("api.openai.com");
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);

  await nav(page).getByRole("button", { name: "Providers" }).click();
  await page.getByRole("list", { name: "Choose a provider" }).getByRole("button", { name: /OpenAI/ }).click();
  const secret = "sk-e2e-not-a-real-key";
  await main(page).getByLabel("API key").fill(secret);
  await main(page).getByLabel(/^Project ID/).fill("proj_e2e");
  await main(page).getByRole("checkbox", { name: /I understand/ }).check();
  await main(page).getByRole("button", { name: "Store and test" }).click();
  await expect(main(page).getByRole("alert")).toHaveText(
    "The provider could not be reached securely. Check the connection and try again.",
    { timeout: 30_000 },
  );
  await expect(main(page).getByLabel("API key")).toHaveValue("");
  await expect(main(page).getByLabel(/^Project ID/)).toHaveValue("proj_e2e");
  expect(page.url()).not.toContain(secret);
  const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  expect(stored).not.toContain(secret);
  expect(runSql(workspace.program, "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1;").trim()).toBe("0");

  await main(page).getByRole("button", { name: "Copy pricing link" }).click();
  await expect(main(page).getByRole("button", { name: "Link copied" })).toBeVisible();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expect(copied).toMatch(/^https:\/\/[a-z0-9.-]+\//);
  expect(console.unexpected([...tolerated, "connect_provider"])).toEqual([]);
  expect(foreign).toEqual([]);
});

test("language, theme and retention periods are stored, and a period of 0 is not", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);

  await nav(page).getByRole("button", { name: "Settings" }).click();
  await main(page).getByRole("button", { name: "Dark" }).click();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect.poll(() => storedSettings().theme).toBe("dark");

  const history = main(page).getByRole("textbox", { name: "History (days)" });
  await expect(history).toHaveValue("90");
  // Typed key by key past the maximum: nothing is stored on the way, and the field keeps it.
  await history.fill("");
  await history.pressSequentially("99999999999");
  await history.blur();
  await expect(history).toHaveValue("99999999999");
  await expect(main(page).getByRole("alert")).toHaveText("Enter a whole number of days from 1 to 3650.");
  expect(storedSettings().historyRetentionDays ?? 90).toBe(90);
  await history.fill("120");
  await history.blur();
  await expect.poll(() => storedSettings().historyRetentionDays).toBe(120);
  await history.fill("0");
  await history.blur();
  await expect(history).toHaveValue("0");
  await expect(history).toHaveAttribute("aria-invalid", "true");
  expect(storedSettings().historyRetentionDays).toBe(120);

  await main(page).getByRole("combobox", { name: "Language" }).selectOption("ms-MY");
  await expect(page.locator("html")).toHaveAttribute("lang", "ms-MY");
  await expect.poll(() => storedSettings().locale).toBe("ms-MY");
  expect(storedSettings()).toMatchObject({ theme: "dark", historyRetentionDays: 120, recoveryRetentionDays: 14 });

  await page.reload();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect(page.locator("html")).toHaveAttribute("lang", "ms-MY");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("the cleanup counts the expired history events and deletes them", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  const insert = (id: string, at: number) =>
    `INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) VALUES ('${id}', 'job_queued', NULL, '{}', ${at});`;
  runSql(workspace.program, [insert("old-1", 1000), insert("old-2", 2000), insert("old-3", 3000), insert("new-1", Date.now())].join(""));

  await nav(page).getByRole("button", { name: "Settings" }).click();
  await main(page).getByRole("button", { name: "Preview cleanup" }).click();
  const dialog = page.getByRole("dialog", { name: "Clean up expired data" });
  await expect(dialog.getByRole("listitem").first()).toHaveText("History3 items · 0 MB");
  await dialog.getByRole("button", { name: "Delete expired items" }).click();
  await expect(dialog).toBeHidden();
  await expect(main(page).getByRole("status")).toHaveText("Deleted 3 expired items.");
  expect(runSql(workspace.program, "SELECT id FROM history_events ORDER BY id;").trim()).toBe("new-1");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("a backup is created, its restore staged, and diagnostics exported", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);

  await nav(page).getByRole("button", { name: "Settings" }).click();
  await expect(main(page).getByText(workspace.dataRoot, { exact: true })).toBeVisible();
  await main(page).getByRole("button", { name: "Create backup" }).click();
  const status = main(page).getByRole("status");
  await expect(status).toHaveText(/^Backup created at \//);
  const folder = (await status.textContent())!.slice("Backup created at ".length);
  expect(path.dirname(folder)).toBe(path.join(workspace.dataRoot, "backups"));
  const manifest = JSON.parse(readFileSync(path.join(folder, "manifest.json"), "utf8")) as {
    appVersion: string;
    schemaVersion: number;
    files: unknown[];
  };

  workspace.answerDialog(`folder ${folder}`);
  await main(page).getByRole("button", { name: "Restore a backup" }).click();
  const dialog = page.getByRole("dialog", { name: "Restore this backup?" });
  await expect(dialog.getByRole("definition")).toHaveText([
    manifest.appVersion,
    String(manifest.schemaVersion),
    String(manifest.files.length),
    /^\d+(\.\d{1,2})? MB$/,
  ]);
  await dialog.getByRole("button", { name: "Restore at next start" }).click();
  await expect(dialog).toBeHidden();
  await expect(status).toHaveText("Restore is ready. Close and reopen Quorlen to apply it.");
  expect(existsSync(path.join(workspace.dataRoot, "temp", "pending-restore.json"))).toBe(true);

  await main(page).getByRole("button", { name: "Export diagnostics" }).click();
  const preview = page.getByRole("dialog", { name: "Diagnostics preview" });
  await expect(preview.getByRole("list", { name: "Included" }).getByRole("listitem").first()).toBeVisible();
  await preview.getByRole("button", { name: "Export diagnostics" }).click();
  await expect(preview).toBeHidden();
  const diagnostics = main(page).getByRole("status").last();
  await expect(diagnostics).toHaveText(new RegExp(`^${workspace.dataRoot}/logs/`));
  expect(existsSync((await diagnostics.textContent())!)).toBe(true);
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});

test("the update check reports the missing network, and a help link reaches the opener", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  await page.clock.install();
  const tolerated = await openWorkspace(page, workspace.program);
  await nav(page).getByRole("button", { name: "About" }).click();
  const result = main(page).getByRole("status");
  const network = "The update check failedCheck your internet connection, then try again.";

  // The automatic check, 15 s after the page opened.
  const automatic = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/invoke/check_for_updates"));
  await page.clock.fastForward("00:16");
  expect((await automatic).request().postDataJSON()).toEqual({ manual: false });
  await expect(result).toHaveText(network, { timeout: 30_000 });

  const manual = page.waitForRequest((r) => r.url().endsWith("/__quorlen__/invoke/check_for_updates"));
  await main(page).getByRole("button", { name: "Check now" }).click();
  expect((await manual).postDataJSON()).toEqual({ manual: true });
  await expect(main(page).getByRole("button", { name: "Check now" })).toBeEnabled({ timeout: 30_000 });
  await expect(result).toHaveText(network);
  await expect(main(page).getByText("Never checked")).toHaveCount(0);

  await main(page).getByRole("button", { name: "User guide" }).click();
  await expect.poll(() => workspace.opened()).toHaveLength(1);
  expect(workspace.opened()[0]).toMatch(/^https:\/\/[a-z0-9.-]+\//);
  await expect(main(page).getByRole("alert")).toHaveCount(0);
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});
