// The page after the program has gone: it says so and stops reaching for the event stream.
import { expect, test } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { msMY } from "../src/i18n/messages/ms-MY";
import { enterProgram, startProgram } from "./program";

test("a page whose program stopped says so instead of retrying for ever", async ({ page }) => {
  const program = await startProgram();
  const refused: string[] = [];
  page.on("requestfailed", (request) => {
    if (request.url().includes("/__quorlen__/events")) refused.push(request.url());
  });
  try {
    await enterProgram(page, program);
    await expect(page.getByRole("navigation")).toBeVisible();
    // A view scrolled down, as the user may have it when the program goes.
    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    await page.getByRole("main").evaluate((region) => region.scrollTo(0, region.scrollHeight));
    expect(await page.getByRole("main").evaluate((region) => region.scrollTop)).toBeGreaterThan(200);
  } finally {
    await program.stop();
  }
  const notice = page.getByRole("alert").filter({ hasText: en["app.stopped"] });
  await expect(notice).toBeVisible({ timeout: 30_000 });
  await expect(notice).toBeInViewport();
  // The notice comes after a few refused attempts, not after many.
  expect(refused.length).toBeLessThanOrEqual(3);

  // A new start listens elsewhere with a new one-time address: a reload of this page cannot
  // reach it, so the notice says to start again and open what that start opens or prints.
  const again = await startProgram();
  try {
    expect(again.origin).not.toBe(program.origin);
    await expect(notice).toHaveText(en["app.stopped"]);
    await enterProgram(page, again);
    await expect(page.getByRole("navigation")).toBeVisible();
    await expect(page.getByRole("alert").filter({ hasText: en["app.stopped"] })).toHaveCount(0);
  } finally {
    await again.stop();
  }
});

test("the stopped notice follows the page's language", async ({ page }) => {
  const program = await startProgram();
  try {
    await enterProgram(page, program);
    await expect(page.getByRole("navigation")).toBeVisible();
    // The page switches at once; the program must have stored the choice before it stops,
    // or the failed save takes the page back to the stored language.
    const stored = page.waitForResponse((answer) => answer.url().endsWith("/invoke/save_settings"));
    await page.getByRole("combobox", { name: "Language" }).first().selectOption("ms-MY");
    expect((await stored).status()).toBe(200);
    await expect(page.getByRole("navigation").getByRole("button", { name: "Tetapan" })).toBeVisible();
  } finally {
    await program.stop();
  }
  await expect(page.getByRole("alert").filter({ hasText: msMY["app.stopped"] })).toBeVisible({ timeout: 30_000 });
});
