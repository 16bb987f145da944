// Every view of the page against the real program, in each theme, checked by axe-core with
// the WCAG 2.1 A and AA rules, colour contrast among them. The views hold a project of each
// kind and state, a spoken job and a failed one, and a pronunciation, so the chips, tags and
// rows they draw are checked too.
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { call, newProject, speak } from "./bridge";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { databasePath, runSql } from "./session";

interface Violation {
  id: string;
  nodes: Array<{ target: string[]; any: Array<{ message: string }> }>;
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

// The rules broken on the page as it stands, each with the elements that break it and why.
// The source goes in through evaluation, which the page's script policy does not govern.
async function violations(page: Page): Promise<string[]> {
  // Transitions done, so colours are read as they stay.
  await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {}))));
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: unknown): Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
    });
    return result.violations;
  });
  return found.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} ${n.any.map((a) => a.message).join(" ")}`));
}

// The fields in use whose edge is below 3:1 against what is around them (the contrast a
// control needs, which axe leaves out). A field drawn without a border of its own has its edge on the
// box around it.
async function faintFields(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const rgba = (text: string): number[] => {
      const srgb = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(text);
      if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, Number(srgb[4] ?? 1)];
      const rgb = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/.exec(text);
      if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), Number(rgb[4] ?? 1)];
      throw new Error(`a colour not read: ${text}`);
    };
    const over = (top: number[], below: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3]));
    const luminance = (c: number[]) => {
      const [r, g, b] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const behind = (element: Element | null): number[] => {
      for (let at = element; at !== null; at = at.parentElement) {
        const colour = rgba(getComputedStyle(at).backgroundColor);
        if (colour[3] > 0) return over(colour, at.parentElement ? behind(at.parentElement) : [255, 255, 255]);
      }
      return [255, 255, 255];
    };
    const hasEdge = (element: Element) => {
      const style = getComputedStyle(element);
      return style.borderTopStyle !== "none" && parseFloat(style.borderTopWidth) > 0;
    };
    const faint: string[] = [];
    const fields = document.querySelectorAll("input:not([type=hidden],[type=checkbox],[type=radio],[type=range],[type=file]), select, textarea");
    for (const field of fields) {
      // A disabled field, as any inactive control, needs no contrast.
      if ((field as HTMLInputElement).disabled) continue;
      if (field.getClientRects().length === 0 || getComputedStyle(field).visibility === "hidden") continue;
      const box = hasEdge(field) ? field : field.parentElement;
      if (box === null || !hasEdge(box)) {
        faint.push(`${field.outerHTML.slice(0, 80)} has no edge`);
        continue;
      }
      const around = behind(box.parentElement);
      const edge = over(rgba(getComputedStyle(box).borderTopColor), around);
      const [light, dark] = [luminance(edge), luminance(around)].sort((a, b) => b - a);
      const ratio = (light + 0.05) / (dark + 0.05);
      if (ratio < 3) faint.push(`${field.outerHTML.slice(0, 80)} ${ratio.toFixed(2)}:1`);
    }
    return faint;
  });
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

// The stored theme, and the scheme the system asks for ("system" follows it).
const themes: Array<[string, "light" | "dark"]> = [
  ["light", "light"],
  ["dark", "light"],
  ["system", "dark"],
  ["system", "light"],
];

// What the views show: a document spoken (a completed job), one whose job failed, an
// archived and a trashed one, a transcript with its segments and notes, and a pronunciation
// rule.
async function seed(page: Page) {
  const story = await newProject(page, "Story");
  await call(page, "save_document", { request: { projectId: story, originalText: "", normalizedText: "Hello there." } });
  const job = await speak(page, story, "Hello there.");
  const blocked = await newProject(page, "Blocked");
  const generated = path.join(path.dirname(databasePath(program)), "projects", blocked, "generated");
  rmSync(generated, { recursive: true, force: true });
  writeFileSync(generated, "");
  const failed = await speak(page, blocked, "This one fails.");
  await expect
    .poll(async () => {
      const { jobs } = await call<{ jobs: Array<{ id: string; status: string }> }>(page, "bootstrap_app");
      return [job, failed].map((id) => jobs.find((j) => j.id === id)?.status);
    })
    .toEqual(["completed", "failed"]);
  for (const [title, status] of [["Kept", "archived"], ["Gone", "trashed"]] as const) {
    const id = await newProject(page, title);
    await call(page, "update_project_status", { request: { id, status } });
  }
  const now = Date.now();
  runSql(
    program,
    `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('talk', 'stt_import', 'Interview', 'active', 'en-US', ${now}, ${now});` +
      `INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, elapsed_ms, requested_speaker_count, diarization_state) ` +
      `VALUES ('s-talk', 'talk', 'import', 'en-US', 'completed', 0, ${now}, ${now}, 0, 1, 'disabled');` +
      `INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, speaker_label, confidence) ` +
      `VALUES ('s-talk-0', 's-talk', 0, 0, 900, 'Good morning.', 'Good morning.', 'Ana', 0.9), ('s-talk-1', 's-talk', 1, 1000, 1900, 'Hello.', 'Hello.', NULL, 0.4);`,
  );
  await call(page, "add_pronunciation", {
    request: { source: "Quorlen", replacement: "kwor len", scope: "global", projectId: null, locale: null, engineId: null, caseSensitive: false },
  });
}

test("every view passes the WCAG 2.1 A and AA rules, contrast included, in every theme", async ({ page }) => {
  test.setTimeout(300_000);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  await seed(page);
  const found: Record<string, string[]> = {};
  for (const [theme, scheme] of themes) {
    await page.emulateMedia({ colorScheme: scheme });
    const { settings } = await call<{ settings: object }>(page, "bootstrap_app");
    await call(page, "save_settings", { request: { ...settings, theme } });
    await page.reload();
    await expect(page.locator("html")).toHaveAttribute("data-theme", theme);
    for (const [entry, heading] of views) {
      const name = `${theme} (${scheme}), ${entry}`;
      await page.getByRole("navigation").getByRole("button", { name: entry, exact: true }).click();
      await expect(page.getByRole("heading", { name: heading, exact: true }).first()).toBeVisible();
      found[name] = [...(await violations(page)), ...(await faintFields(page))];
      if (entry === en["nav.providers"]) {
        await page.getByRole("tab", { name: en["providers.speechToTextTab"] }).click();
        await expect(page.getByRole("tab", { name: en["providers.speechToTextTab"] })).toHaveAttribute("aria-selected", "true");
        found[`${name}, ${en["providers.speechToTextTab"]}`] = await violations(page);
      }
      // The two jobs' views with a project open in them.
      if (entry === en["nav.tts"] || entry === en["nav.stt"]) {
        const title = entry === en["nav.tts"] ? "Story" : "Interview";
        await page.getByRole("navigation").getByRole("button", { name: en["nav.projects"], exact: true }).click();
        await page.getByRole("main").getByRole("button", { name: title, exact: true }).click();
        await expect(page.getByRole("main").getByRole("textbox", { name: en["tts.projectTitle"] })).toHaveValue(title);
        if (entry === en["nav.stt"]) await expect(page.getByRole("textbox", { name: `${en["stt.segment"]} 2`, exact: true })).toHaveValue("Hello.");
        else await expect(page.getByRole("textbox", { name: en["tts.document"] })).toHaveValue("Hello there.");
        found[`${name}, ${title}`] = [...(await violations(page)), ...(await faintFields(page))];
      }
      if (entry === en["nav.projects"]) {
        // The confirmation over the view.
        await page.getByRole("main").getByRole("listitem").filter({ hasText: "Story" }).getByRole("button", { name: en["common.delete"] }).click();
        const dialog = page.getByRole("dialog", { name: en["projects.deleteTitle"] });
        await expect(dialog).toBeVisible();
        found[`${name}, ${en["projects.deleteTitle"]}`] = await violations(page);
        await dialog.getByRole("button", { name: en["common.cancel"] }).click();
        await expect(dialog).toHaveCount(0);
        for (const tab of [en["projects.archived"], en["projects.trash"]]) {
          await page.getByRole("main").getByRole("button", { name: tab, exact: true }).click();
          found[`${name}, ${tab}`] = await violations(page);
        }
        await page.getByRole("main").getByRole("button", { name: en["projects.active"], exact: true }).click();
      }
    }
  }
  expect(found).toEqual(Object.fromEntries(Object.keys(found).map((k) => [k, []])));
});
