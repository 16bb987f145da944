// What the address keeps and what a new document starts with, against the real program: a
// reload stays in the view shown, and a document written in Malay or Chinese is spoken by
// the system voice of that language.
import { expect, test, type Page } from "@playwright/test";
import { translate, type InterfaceLocale } from "../src/i18n/catalogue";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

function heading(page: Page) {
  return page.getByRole("heading", { level: 1 });
}

function open(page: Page, locale: InterfaceLocale, view: string) {
  return page.getByRole("navigation").getByRole("button", { name: translate(locale, `nav.${view}`), exact: true }).click();
}

test("a reload stays in the view shown, and going back shows the one before", async ({ page }) => {
  const console = watchConsole(page);
  await enterProgram(page, program);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  await expect(heading(page)).toHaveText("Dashboard");
  await open(page, "en", "queue");
  await expect(heading(page)).toHaveText("Queue");
  await page.reload();
  await expect(heading(page)).toHaveText("Queue");
  await open(page, "en", "tts");
  await expect(heading(page)).toHaveText("Text to Speech");
  await page.reload();
  await expect(heading(page)).toHaveText("Text to Speech");
  await page.goBack();
  await expect(heading(page)).toHaveText("Queue");
  expect(new URL(page.url()).hash).toBe("#queue");
  expect(console.unexpected(tolerated)).toEqual([]);
});

const voices: Array<[InterfaceLocale, string]> = [
  ["ms-MY", "Malay"],
  ["zh-CN", "Chinese (Mandarin, latin as English)"],
];
for (const [locale, voice] of voices) {
  test(`a new document written in ${locale} is spoken by the system voice of its language`, async ({ page }) => {
    await enterProgram(page, program);
    await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
    await expect(page.locator("html")).toHaveAttribute("lang", locale);
    await open(page, locale, "tts");
    const chosen = page.getByRole("combobox", { name: translate(locale, "tts.voice") });
    await expect(chosen).toHaveValue(`macos-native-tts:${voice}`);
    await page.getByRole("textbox", { name: translate(locale, "tts.document") }).fill("Selamat pagi");
    await expect
      .poll(() => runSql(program, "SELECT engine_id || '|' || voice_id FROM tts_blocks;").trim())
      .toBe(`macos-native-tts|macos-native-tts:${voice}`);
  });
}
