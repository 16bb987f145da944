// A direction mark typed into user text stays inside that text: each place that shows a
// title isolates it, so what follows is laid out in its own direction.
import { expect, test, type Locator } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { newProject, speak } from "./bridge";
import { enterProgram, startProgram, type RunningProgram } from "./program";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

// The bidirectional isolation the element gets from the page (dir="auto" or <bdi>).
function isolation(element: Locator) {
  return element.evaluate((node) => getComputedStyle(node).unicodeBidi);
}

test("a title with a right-to-left override is shown isolated wherever it is listed or edited", async ({ page }) => {
  const title = "\u202EHarbour morning";
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const id = await newProject(page, title);
  await speak(page, id, "Hello.");
  await page.reload();

  const shown = page.getByText(title, { exact: true });
  await expect(page.getByRole("list", { name: en["dashboard.recentProjects"] }).getByText(title)).toBeVisible();
  await expect(page.getByRole("list", { name: en["queue.title"] }).getByText(title)).toBeVisible();
  for (const element of await shown.all()) expect(await isolation(element)).toBe("isolate");

  await page.getByRole("navigation").getByRole("button", { name: en["nav.projects"] }).click();
  const row = page.locator(`li[data-project-id="${id}"]`);
  const titleButton = row.getByRole("button", { name: title });
  expect(await isolation(titleButton)).toBe("isolate");
  // What follows the title in its row is laid out after it, left to right.
  const tag = row.getByText("TTS", { exact: true });
  expect((await tag.boundingBox())!.x).toBeGreaterThan((await titleButton.boundingBox())!.x);
  await row.getByRole("button", { name: en["common.delete"] }).click();
  expect(await isolation(page.getByRole("dialog").getByText(title, { exact: true }))).toBe("isolate");
  await page.keyboard.press("Escape");

  await titleButton.click();
  const field = page.getByRole("textbox", { name: en["tts.projectTitle"] });
  await expect(field).toHaveValue(title);
  expect(await isolation(field)).toBe("isolate");

  await page.getByRole("navigation").getByRole("button", { name: en["nav.queue"] }).click();
  const history = page.getByRole("list", { name: en["history.title"] });
  await expect(history.getByText(title, { exact: true }).first()).toBeVisible();
  for (const element of await history.getByText(title, { exact: true }).all()) {
    expect(await isolation(element)).toBe("isolate");
  }
});
