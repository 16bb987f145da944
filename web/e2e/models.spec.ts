import { existsSync } from "node:fs";
import path from "node:path";
import { expect, test } from "@playwright/test";
import { watchConsole } from "./session";
import { openWorkspace, placeDamagedModel, startWorkspace, watchOrigin, type Workspace } from "./workspace";

let workspace: Workspace;

test.beforeEach(async ({ context }) => {
  workspace = await startWorkspace(context);
});

test.afterEach(async () => {
  await workspace?.stop();
});


test("the models tab lists the catalogue, refuses a damaged model and removes it", async ({ page }) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  // A file of the catalogue's size whose content is not the model's.
  const { models, file } = placeDamagedModel(workspace.dataRoot, { active: false });

  await page.getByRole("navigation").getByRole("button", { name: "Providers" }).click();
  await page.getByRole("tab", { name: "Speech to text" }).click();
  const cards = page.getByRole("list", { name: "Transcription models" }).getByRole("listitem");
  await expect(cards.getByRole("heading")).toHaveText(["Base (English)", "Small (multilingual)", "Medium (multilingual)"]);
  const base = cards.filter({ hasText: "Base (English)" });
  await expect(base.getByRole("button", { name: "Use this model" })).toBeEnabled();
  await expect(cards.nth(1).getByRole("button", { name: "Download" })).toBeEnabled();

  await base.getByRole("button", { name: "Use this model" }).click();
  await expect(page.getByRole("main").getByRole("alert")).toHaveText(
    "This capability is not available on the current device.",
  );
  expect(existsSync(path.join(models, "active-model"))).toBe(false);

  await base.getByRole("button", { name: "Remove" }).click();
  const dialog = page.getByRole("dialog", { name: "Remove this model?" });
  await expect(dialog).toContainText("Remove Base (English) from this computer?");
  await dialog.getByRole("button", { name: "Remove" }).click();
  await expect(page.getByRole("main").getByRole("status")).toHaveText("Model removed.");
  await expect(base.getByRole("button", { name: "Download" })).toBeVisible();
  expect(existsSync(file)).toBe(false);
  expect(console.unexpected([...tolerated, "select_stt_model"])).toEqual([]);
  expect(foreign).toEqual([]);
});

test("an active model of the right size but other bytes shows as damaged, to remove or download again", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openWorkspace(page, workspace.program);
  // The marker names the model; its file has the catalogue's size, not its content.
  const { models, file } = placeDamagedModel(workspace.dataRoot, { active: true });

  await page.getByRole("navigation").getByRole("button", { name: "Providers" }).click();
  await page.getByRole("tab", { name: "Speech to text" }).click();
  const cards = page.getByRole("list", { name: "Transcription models" }).getByRole("listitem");
  const base = cards.filter({ hasText: "Base (English)" });
  await expect(base.getByText("Damaged", { exact: true })).toBeVisible();
  await expect(base.getByRole("alert")).toHaveText(
    "This model file is damaged, so transcription cannot use it. Download it again, or remove it.",
  );
  await expect(base.getByText("Active", { exact: true })).toHaveCount(0);
  await expect(base.getByRole("button", { name: "In use" })).toHaveCount(0);
  await expect(base.getByRole("button", { name: "Download again" })).toBeEnabled();

  await base.getByRole("button", { name: "Remove" }).click();
  await page.getByRole("dialog", { name: "Remove this model?" }).getByRole("button", { name: "Remove" }).click();
  await expect(page.getByRole("main").getByRole("status")).toHaveText("Model removed.");
  await expect(base.getByText("Damaged", { exact: true })).toHaveCount(0);
  await expect(base.getByRole("button", { name: "Download" })).toBeVisible();
  expect(existsSync(file)).toBe(false);
  expect(existsSync(path.join(models, "active-model"))).toBe(false);
  expect(console.unexpected(tolerated)).toEqual([]);
});
