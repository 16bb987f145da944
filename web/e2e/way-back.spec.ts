// The ways into a running program: the forwarding page a window is given instead of the
// launch address on its command line, and a tab that has no key.
import { expect, test } from "@playwright/test";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { en } from "../src/i18n/messages/en";
import { enterProgram, startProgram, type RunningProgram } from "./program";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

test("a forwarding page on the disk opens the program with its key", async ({ page }) => {
  // As the window's page: a navigation the file starts carries no SameSite=Strict cookie.
  const folder = mkdtempSync(path.join(tmpdir(), "quorlen-forward-"));
  try {
    const file = path.join(folder, "open.html");
    writeFileSync(
      file,
      `<!DOCTYPE html><meta http-equiv="refresh" content="0;url=${program.launchUrl}"><title>Quorlen</title>`,
    );
    await enterProgram(page, program, { via: pathToFileURL(file).href });
    await expect(page.getByRole("navigation")).toBeVisible();
    expect(page.url()).toBe(program.base);
    const key = await page.evaluate(
      () => (window as unknown as { __QUORLEN_BRIDGE__: { key: string | null } }).__QUORLEN_BRIDGE__.key,
    );
    expect(key).toHaveLength(20);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a second tab on the address says it has no access and how to get back in", async ({ context }) => {
  const first = await context.newPage();
  await enterProgram(first, program);
  await expect(first.getByRole("navigation")).toBeVisible();

  // The key went to the first tab: this one has the cookie, not the key.
  const second = await context.newPage();
  await second.goto(program.base);
  await expect(second.getByRole("heading", { level: 1 })).toHaveText(en["app.noAccess.title"]);
  await expect(second.getByText(en["app.noAccess.body"])).toBeVisible();
  await expect(second.getByRole("navigation")).toHaveCount(0);
  await expect(second.getByText(en["app.stopped"])).toHaveCount(0);

  // A browser without the cookie is told the same by the server.
  const stranger = await context.browser()!.newContext();
  try {
    const bare = await stranger.newPage();
    await bare.goto(program.base);
    await expect(bare.getByText("This tab has no access to Quorlen.")).toBeVisible();
  } finally {
    await stranger.close();
  }
  // The first tab still works.
  await first.reload();
  await expect(first.getByRole("navigation")).toBeVisible();
});

test("a launch address opened a second time says so in the language chosen in the program", async ({ context }) => {
  const page = await context.newPage();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const stored = page.waitForResponse((answer) => answer.url().endsWith("/invoke/save_settings"));
  await page.getByRole("combobox", { name: "Language" }).first().selectOption("ms-MY");
  expect((await stored).status()).toBe(200);

  // The browser asks for English; the program's own choice comes first.
  const spent = await context.newPage();
  await spent.setExtraHTTPHeaders({ "Accept-Language": "en-US,en;q=0.9" });
  const answer = await spent.goto(program.launchUrl);
  expect(answer?.status()).toBe(403);
  await expect(spent.getByRole("heading", { level: 1 })).toHaveText("Alamat Quorlen ini tidak boleh dibuka lagi");
  await expect(spent.getByText("mulakannya semula", { exact: false })).toBeVisible();
});
