import { expect, test, type Page } from "@playwright/test";
import { runSql, watchConsole } from "./session";
import { openWorkspace, startWorkspace, watchOrigin, type Workspace } from "./workspace";

let workspace: Workspace;

test.beforeEach(async ({ context }) => {
  workspace = await startWorkspace(context);
});

test.afterEach(async () => {
  await workspace?.stop();
});

// The system voice's languages, in canonical form, as its voice list names them; a tag that
// is not valid has no form and is left out (the view drops it too).
async function systemVoiceLanguages(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const bridge = (window as unknown as { __QUORLEN_BRIDGE__: { invoke<T>(c: string, a: object): Promise<T> } })
      .__QUORLEN_BRIDGE__;
    const voices = await bridge.invoke<Array<{ language: string; languages: string[] }>>("list_voices", {
      request: { engineId: "macos-native-tts" },
    });
    const tags = voices.flatMap((voice) => [voice.language, ...voice.languages]);
    const canonical = (tag: string) => {
      try {
        return Intl.getCanonicalLocales(tag);
      } catch {
        return [];
      }
    };
    return [...new Set(tags.flatMap(canonical))].sort();
  });
}

function stored(workspace: Workspace): string {
  return runSql(
    workspace.program,
    "SELECT source, replacement, scope, locale, engine_id, case_sensitive FROM pronunciations;",
  ).trim();
}

test("a pronunciation is added, edited and deleted in the store, with the system voice's languages to choose", async ({
  page,
}) => {
  const console = watchConsole(page);
  const foreign = watchOrigin(page, workspace.program);
  const tolerated = await openWorkspace(page, workspace.program);
  const languages = await systemVoiceLanguages(page);
  expect(languages.length).toBeGreaterThan(0);

  await page.getByRole("navigation").getByRole("button", { name: "Pronunciation" }).click();
  const main = page.getByRole("main");
  const locale = main.getByLabel("Language");
  await expect
    .poll(() => locale.locator("option").evaluateAll((options) => options.map((o) => (o as HTMLOptionElement).value)))
    .toEqual(expect.arrayContaining(["", ...languages]));

  await main.getByLabel("Written as").fill("Quorlen");
  await main.getByLabel("Spoken as").fill("Kwor-len");
  await locale.selectOption(languages[0]);
  await main.getByLabel("Engine").selectOption("macos-native-tts");
  await main.getByRole("button", { name: "Add rule" }).click();
  const rows = main.getByRole("list", { name: "Pronunciation" }).getByRole("listitem");
  await expect(rows).toHaveCount(1);
  await expect(main.getByLabel("Written as")).toHaveValue("");
  expect(stored(workspace)).toBe(`Quorlen|Kwor-len|global|${languages[0]}|macos-native-tts|0`);

  await rows.first().getByRole("button", { name: "Edit" }).click();
  await expect(main.getByLabel("Spoken as")).toHaveValue("Kwor-len");
  await main.getByLabel("Spoken as").fill("Kwor-lenn");
  await main.getByLabel("Language").selectOption("");
  await main.getByRole("checkbox", { name: "Match case" }).check();
  await main.getByRole("button", { name: "Save" }).click();
  await expect(rows.first()).toContainText("Kwor-lenn");
  expect(stored(workspace)).toBe("Quorlen|Kwor-lenn|global||macos-native-tts|1");

  await rows.first().getByRole("button", { name: "Delete" }).click();
  await expect(main.getByText("No pronunciation rules yet.")).toBeVisible();
  expect(stored(workspace)).toBe("");
  expect(console.unexpected(tolerated)).toEqual([]);
  expect(foreign).toEqual([]);
});
