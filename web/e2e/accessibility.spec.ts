// Every view of the page against the real program, checked by axe-core with the WCAG 2.1 A
// and AA rules. Colour contrast is left out: the palette is fixed.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { expect, test, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { enterProgram, startProgram, type RunningProgram } from "./program";

interface Violation {
  id: string;
  nodes: Array<{ target: string[] }>;
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

// The rules broken on the page as it stands, each with the elements that break it. The
// source goes in through evaluation, which the page's script policy does not govern.
async function violations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: unknown): Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      rules: { "color-contrast": { enabled: false } },
    });
    return result.violations;
  });
  return found.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

const views: Array<[string, string]> = [
  [en["nav.dashboard"], en["dashboard.title"]],
  [en["nav.tts"], en["nav.tts"]],
  [en["nav.stt"], en["stt.noProject"]],
  [en["nav.projects"], en["projects.title"]],
  [en["nav.queue"], en["queue.title"]],
  [en["nav.pronunciation"], en["pronunciation.title"]],
  [en["nav.providers"], en["providers.title"]],
  [en["nav.settings"], en["settings.title"]],
  [en["nav.about"], en["about.title"]],
];

test("every view passes the WCAG 2.1 A and AA rules", async ({ page }) => {
  test.setTimeout(120_000);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const found: Record<string, string[]> = {};
  for (const [entry, heading] of views) {
    await page.getByRole("navigation").getByRole("button", { name: entry, exact: true }).click();
    await expect(page.getByRole("heading", { name: heading, exact: true }).first()).toBeVisible();
    found[entry] = await violations(page);
    if (entry === en["nav.providers"]) {
      await page.getByRole("tab", { name: en["providers.speechToTextTab"] }).click();
      await expect(page.getByRole("tab", { name: en["providers.speechToTextTab"] })).toHaveAttribute("aria-selected", "true");
      found[`${entry}, ${en["providers.speechToTextTab"]}`] = await violations(page);
    }
  }
  expect(found).toEqual(Object.fromEntries(Object.keys(found).map((k) => [k, []])));
});
