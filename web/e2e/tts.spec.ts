import { expect, test, type Page } from "@playwright/test";
import { startProgram, type RunningProgram } from "./program";
import { backgroundCommands, missingCommands, runSql, watchConsole } from "./session";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

async function openTts(page: Page) {
  await page.goto(program.launchUrl);
  await expect(page.getByRole("navigation")).toBeVisible();
  const missing = await missingCommands(page, program, ["create_project", "save_document", "load_project"]);
  expect(missing).toEqual([]);
  const tolerated = await missingCommands(page, program, backgroundCommands);
  await page.getByRole("navigation").getByRole("button", { name: "Text to Speech", exact: true }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Text to Speech");
  return tolerated;
}

function storedDocuments(): string[] {
  const rows = runSql(
    program,
    "SELECT p.project_type || '|' || p.title || '|' || coalesce(d.normalized_text, '') FROM projects p " +
      "LEFT JOIN documents d ON d.project_id = p.id;",
  );
  return rows.split("\n").filter((line) => line !== "");
}

test("typing into a new document makes one project and stores the text", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  const editor = page.getByRole("textbox", { name: "Document" });
  await editor.pressSequentially("Hello world", { delay: 80 });
  await expect.poll(storedDocuments).toEqual(["tts_document|Untitled document|Hello world"]);
  await expect(page.getByText("Saved", { exact: true })).toBeVisible();
  await editor.press("End");
  await editor.pressSequentially(" again", { delay: 80 });
  await expect.poll(storedDocuments).toEqual(["tts_document|Untitled document|Hello world again"]);
  expect(console.unexpected(tolerated)).toEqual([]);
});

test("text typed just before another view opens is stored", async ({ page }) => {
  const console = watchConsole(page);
  const tolerated = await openTts(page);
  await page.getByRole("textbox", { name: "Document" }).fill("A quick note");
  await page.getByRole("navigation").getByRole("button", { name: "Queue", exact: true }).click();
  await expect.poll(storedDocuments).toEqual(["tts_document|Untitled document|A quick note"]);
  // Reopening the project shows the stored text.
  await page.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
  await page.getByRole("button", { name: "Untitled document" }).click();
  await expect(page.getByRole("textbox", { name: "Document" })).toHaveValue("A quick note");
  expect(console.unexpected(tolerated)).toEqual([]);
});
