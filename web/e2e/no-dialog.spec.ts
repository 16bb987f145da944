// Started without a display, the program can show no file dialog: the page says so, why,
// and what to do, instead of a generic failure.
import { expect, test } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { msMY } from "../src/i18n/messages/ms-MY";
import { startProgram } from "./program";
import { backgroundCommands, missingCommands, watchConsole } from "./session";

test("a restore started without a display names the missing display and the way out", async ({ page }) => {
  // No dialog script and no DISPLAY: the program's own dialog layer decides.
  const program = await startProgram();
  try {
    const console = watchConsole(page);
    await page.goto(program.launchUrl);
    await expect(page.getByRole("navigation")).toBeVisible();
    const tolerated = await missingCommands(page, program, backgroundCommands);

    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Restore a backup" }).click();
    const alert = page.getByRole("main").getByRole("alert");
    await expect(alert).toHaveText(`${en["error.dialogUnavailable"]} ${en["error.dialogNoDisplay"]}`);
    await expect(page.getByRole("button", { name: "Restore a backup" })).toBeEnabled();

    await page.getByRole("combobox", { name: "Language" }).first().selectOption("ms-MY");
    await expect(alert).toHaveText(`${msMY["error.dialogUnavailable"]} ${msMY["error.dialogNoDisplay"]}`);
    expect(console.unexpected([...tolerated, "inspect_restore_backup"])).toEqual([]);
  } finally {
    await program.stop();
  }
});
