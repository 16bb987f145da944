// The project lists follow the store when another window changes it: read again when the page
// is shown again, and said in words when an action meets a row that changed meanwhile.
import { expect, test, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { call, newProject } from "./bridge";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { runSql } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

function rows(page: Page) {
  return page.getByRole("main").getByRole("list", { name: en["projects.title"] }).getByRole("listitem");
}

function titles(page: Page) {
  return rows(page).locator(".row-title");
}

test("a tab's project list follows an archive and a trash made elsewhere, and an action on a changed row says so", async ({ page }) => {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const alpha = await newProject(page, "Alpha");
  const beta = await newProject(page, "Beta");
  await newProject(page, "Gamma");
  await page.reload();
  await page.getByRole("navigation").getByRole("button", { name: en["nav.projects"] }).click();
  await expect(titles(page)).toHaveText(["Gamma", "Beta", "Alpha"]);

  // Another window archives one and moves another to the Trash; this page has not looked yet.
  await call(page, "update_project_status", { request: { id: alpha, status: "archived" } });
  await call(page, "update_project_status", { request: { id: beta, status: "trashed" } });
  await expect(titles(page)).toHaveText(["Gamma", "Beta", "Alpha"]);
  await rows(page).filter({ hasText: "Beta" }).getByRole("button", { name: en["common.archive"], exact: true }).click();
  await expect(page.getByRole("alert")).toHaveText(en["projects.changedElsewhere"]);
  await expect(page.getByText(en["error.validation"])).toBeHidden();
  await expect(titles(page)).toHaveText(["Gamma"]);
  expect(runSql(program, `SELECT status FROM projects WHERE id = '${beta}';`).trim()).toBe("trashed");
  await page.getByRole("button", { name: en["projects.trash"], exact: true }).click();
  await expect(titles(page)).toHaveText(["Beta"]);
  await page.getByRole("button", { name: en["projects.archived"], exact: true }).click();
  await expect(titles(page)).toHaveText(["Alpha"]);

  // A document made in another tab shows once this one takes the focus again. Headless
  // Chromium keeps every tab in front, so the window's focus event is sent as it would come.
  await page.getByRole("button", { name: en["projects.active"], exact: true }).click();
  await call(page, "create_project", { request: { projectType: "tts_document", title: "Delta", locale: "en-US" } });
  await expect(titles(page)).toHaveText(["Gamma"]);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect(titles(page)).toHaveText(["Delta", "Gamma"]);
});

test("after an action refused as changed in another window the focus is on the list, so a second Enter acts on no other project", async ({ page }) => {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const alpha = await newProject(page, "Alpha");
  const beta = await newProject(page, "Beta");
  const gamma = await newProject(page, "Gamma");
  await page.reload();
  await page.getByRole("navigation").getByRole("button", { name: en["nav.projects"] }).click();
  await expect(titles(page)).toHaveText(["Gamma", "Beta", "Alpha"]);

  // Another window moves Beta to the Trash; a keyboard user here presses Enter on its Archive.
  await call(page, "update_project_status", { request: { id: beta, status: "trashed" } });
  const archiveBeta = rows(page).filter({ hasText: "Beta" }).getByRole("button", { name: en["common.archive"], exact: true });
  await archiveBeta.focus();
  await page.keyboard.press("Enter");
  await expect(page.getByRole("alert")).toHaveText(en["projects.changedElsewhere"]);
  await expect(titles(page)).toHaveText(["Gamma", "Alpha"]);
  await expect(page.getByRole("main").getByRole("list", { name: en["projects.title"] })).toBeFocused();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await expect(titles(page)).toHaveText(["Gamma", "Alpha"]);
  const statuses = runSql(program, `SELECT id || '|' || status FROM projects ORDER BY id;`).trim().split("\n");
  expect(statuses.sort()).toEqual([`${alpha}|active`, `${beta}|trashed`, `${gamma}|active`].sort());
});
