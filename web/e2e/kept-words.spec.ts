// Words the page could not store where they were typed, and projects the page does not list,
// against the real program: a reload while a save is refused keeps the words as a copy and
// says so; an address opens a project outside the newest 500, and says when it names none; a
// reloaded editor says it is opening where keys come early.
import { expect, test, type Page } from "@playwright/test";
import { translate, type InterfaceLocale } from "../src/i18n/catalogue";
import { en } from "../src/i18n/messages/en";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];

async function inLocale(page: Page, locale: InterfaceLocale) {
  await page.getByRole("combobox", { name: "Language" }).selectOption(locale);
  await expect(page.locator("html")).toHaveAttribute("lang", locale);
}

function open(page: Page, locale: InterfaceLocale, view: string) {
  return page.getByRole("navigation").getByRole("button", { name: translate(locale, `nav.${view}`), exact: true }).click();
}

const sqlText = (text: string) => `'${text.replace(/'/g, "''")}'`;

for (const locale of locales) {
  test(`a reload while a save is refused keeps the words typed as a copy and says so once (${locale})`, async ({ page }) => {
    const console = watchConsole(page);
    await enterProgram(page, program);
    const tolerated = await missingCommands(page, program, backgroundCommands);
    await inLocale(page, locale);
    await open(page, locale, "tts");
    const editor = page.getByRole("textbox", { name: translate(locale, "tts.document") });
    await editor.fill("Chapter one.");
    await expect.poll(() => runSql(program, "SELECT normalized_text FROM documents;").trim()).toBe("Chapter one.");
    const id = runSql(program, "SELECT id FROM projects;").trim();
    await expect.poll(() => new URL(page.url()).hash).toBe(`#tts/${id}`);
    const title = translate(locale, "tts.title");

    // Another window stores the document; this one's next save is refused.
    runSql(program, `UPDATE documents SET normalized_text = 'Words of the other window', revision = revision + 1 WHERE project_id = '${id}';`);
    await editor.press("End");
    await editor.pressSequentially(" Typed here.");
    await expect(page.getByText(translate(locale, "tts.documentChanged"))).toBeVisible();

    // F5, answered Leave.
    const asked: string[] = [];
    page.once("dialog", (dialog) => {
      asked.push(dialog.type());
      void dialog.accept();
    });
    await page.reload();
    expect(asked).toEqual(["beforeunload"]);
    await expect(editor).toHaveValue("Words of the other window");
    const copy = translate(locale, "tts.copyTitle", { title });
    const said = page.getByText(translate(locale, "changed.keptAsCopy", { from: title, title: copy }));
    await expect(said).toBeVisible();
    await expect(said).toHaveCount(1);
    await page.screenshot({ path: test.info().outputPath(`reload-refused-${locale}.png`) });
    // The copy holds every word typed here, and there is one copy.
    expect(
      runSql(program, `SELECT d.normalized_text FROM documents d JOIN projects p ON p.id = d.project_id WHERE p.title = ${sqlText(copy)};`).trim(),
    ).toBe("Chapter one. Typed here.");
    expect(runSql(program, "SELECT COUNT(*) FROM projects;").trim()).toBe("2");

    // Said once: the next reload says nothing of it.
    await page.reload();
    await expect(editor).toHaveValue("Words of the other window");
    await expect(editor).toBeEditable();
    await expect(said).toHaveCount(0);
    // The save refused on purpose is the only failed request.
    expect(console.unexpected([...tolerated, "save_document"])).toEqual([]);
  });
}

// Projects the store lists after the one seeded: it is older than all of them.
function seedProjects(count: number, oldest: { id: string; title: string; text: string }) {
  const now = Date.now();
  const rows = Array.from({ length: count }, (_, i) => `('n-${i}', 'tts_document', 'Newer ${i}', 'active', 'en-US', ${now}, ${now + i})`);
  runSql(
    program,
    `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ${rows.join(", ")};` +
      `INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('${oldest.id}', 'tts_document', ${sqlText(oldest.title)}, 'active', 'en-US', 1, 1);` +
      `INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) VALUES ('doc-old', '${oldest.id}', '', ${sqlText(oldest.text)}, 1);`,
  );
}

for (const locale of locales) {
  test(`an address opens a project outside the newest 500, Projects says the list is not all, and a junk id names none (${locale})`, async ({ page }) => {
    const oldest = { id: "0b7e3c1a-5d2f-4e8a-9c61-2f4d8a7b3e90", title: "Chapter zero", text: "An old chapter." };
    seedProjects(500, oldest);
    await enterProgram(page, program);
    await inLocale(page, locale);
    const editor = page.getByRole("textbox", { name: translate(locale, "tts.document") });
    const address = new URL(page.url());

    address.hash = `#tts/${oldest.id}`;
    await page.goto(address.href);
    await expect(editor).toHaveValue(oldest.text);
    await expect(editor).toBeEditable();
    await expect(page.getByRole("textbox", { name: translate(locale, "tts.projectTitle") })).toHaveValue(oldest.title);
    await expect(page.getByText(translate(locale, "address.projectGone"))).toHaveCount(0);
    expect(new URL(page.url()).hash).toBe(`#tts/${oldest.id}`);

    await open(page, locale, "projects");
    await expect(page.getByText(translate(locale, "projects.listLimit", { count: 500 }))).toBeVisible();

    address.hash = "#tts/not-a-project";
    await page.goto("about:blank");
    await page.goto(address.href);
    await expect(page.getByText(translate(locale, "address.noProject"))).toBeVisible();
    await expect(page.getByText(translate(locale, "address.projectGone"))).toHaveCount(0);
    await expect(editor).toHaveValue("");
    await expect(editor).toBeEditable();
  });
}

test("keys typed while a reloaded document is still opening are answered where they are typed", async ({ page }) => {
  await enterProgram(page, program);
  await open(page, "en", "tts");
  const editor = page.getByRole("textbox", { name: "Document" });
  await editor.fill("Chapter one.");
  await expect.poll(() => runSql(program, "SELECT normalized_text FROM documents;").trim()).toBe("Chapter one.");
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();

  // The reloaded page's first read of the projects is held until the keys are typed.
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(/\/__quorlen__\/invoke\/bootstrap_app$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.reload({ waitUntil: "domcontentloaded" });
  await expect(editor).toHaveAttribute("placeholder", en["tts.documentOpening"]);
  await expect(editor).not.toBeEditable();
  await editor.press("x");
  await expect(page.getByRole("status").filter({ hasText: en["tts.documentOpening"] })).toBeVisible();
  await expect(editor).toHaveValue("");
  release();
  await expect(editor).toHaveValue("Chapter one.");
  await expect(editor).toBeEditable();
  await expect(page.getByText(en["tts.documentOpening"])).toHaveCount(0);
});
