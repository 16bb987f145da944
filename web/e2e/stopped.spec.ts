// The page after the program has gone: it says so and stops reaching for the event stream.
import { expect, test } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { startProgram } from "./program";

test("a page whose program stopped says so instead of retrying for ever", async ({ page }) => {
  const program = await startProgram();
  const refused: string[] = [];
  page.on("requestfailed", (request) => {
    if (request.url().includes("/__quorlen__/events")) refused.push(request.url());
  });
  try {
    await page.goto(program.launchUrl);
    await expect(page.getByRole("navigation")).toBeVisible();
  } finally {
    await program.stop();
  }
  await expect(page.getByRole("alert").filter({ hasText: en["app.stopped"] })).toBeVisible({ timeout: 30_000 });
  // The notice comes after a few refused attempts, not after many.
  expect(refused.length).toBeLessThanOrEqual(3);
});
