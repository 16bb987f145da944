// Started without a display, or on one zenity cannot open, the program can show no file
// dialog: the page says so, why, and what to do, instead of a generic failure or nothing.
import { existsSync } from "node:fs";
import { expect, test } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { msMY } from "../src/i18n/messages/ms-MY";
import { enterProgram, startProgram } from "./program";
import { backgroundCommands, missingCommands, watchConsole } from "./session";

// An X display number with no server: neither its socket nor its lock file exists.
function displayWithoutServer(): string {
  for (let n = 97; n < 200; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
  }
  throw new Error("every display from :97 to :199 has a server");
}

// No dialog script in either case: the program's own dialog layer decides. With --serve the
// program opens no window of its own, yet its dialogs run zenity on the DISPLAY it was given,
// which, when it cannot open it, exits as a cancel would and says so on standard error.
const cases: Array<[string, () => Record<string, string>, "error.dialogNoDisplay" | "error.dialogDisplayUnreachable"]> = [
  ["without a display", () => ({}), "error.dialogNoDisplay"],
  ["on a display that cannot be opened", () => ({ DISPLAY: displayWithoutServer() }), "error.dialogDisplayUnreachable"],
];

// The cause's text names the display variable the program was given.
const causeText = (catalogue: Record<string, string>, cause: string) => catalogue[cause].replace("{variable}", "DISPLAY");

for (const [name, env, cause] of cases) {
  test(`a restore started ${name} names the cause and the way out`, async ({ page }) => {
    const program = await startProgram({ env: env() });
    try {
      const console = watchConsole(page);
      await enterProgram(page, program);
      await expect(page.getByRole("navigation")).toBeVisible();
      const tolerated = await missingCommands(page, program, backgroundCommands);

      await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Restore a backup" }).click();
      const alert = page.getByRole("main").getByRole("alert");
      await expect(alert).toHaveText(`${en["error.dialogUnavailable"]} ${causeText(en, cause)}`);
      await expect(page.getByRole("button", { name: "Restore a backup" })).toBeEnabled();

      await page.getByRole("combobox", { name: "Language" }).first().selectOption("ms-MY");
      await expect(alert).toHaveText(`${msMY["error.dialogUnavailable"]} ${causeText(msMY, cause)}`);
      expect(console.unexpected([...tolerated, "inspect_restore_backup"])).toEqual([]);
    } finally {
      await program.stop();
    }
  });
}
