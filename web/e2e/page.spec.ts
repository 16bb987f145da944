import { expect, test } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";

let program: RunningProgram;

// The launch token is valid once, so every test gets its own program.
test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

test("page loads under its policy and stays on its own origin", async ({ page }) => {
  const violations: string[] = [];
  const foreign: string[] = [];
  await page.exposeFunction("reportViolation", (text: string) => violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      (window as unknown as { reportViolation(t: string): void }).reportViolation(
        `${event.violatedDirective} ${event.blockedURI}`,
      );
    });
  });
  page.on("console", (message) => {
    if (message.text().includes("Content Security Policy")) violations.push(message.text());
  });
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${program.origin}/`)) foreign.push(url);
  });

  const response = await enterProgram(page, program);
  expect(response?.status()).toBe(200);
  expect(page.url()).toBe(program.base);
  await expect(page).toHaveTitle("Quorlen");
  await expect(page.locator("#root > *")).toHaveCount(1);

  const bridge = await page.evaluate(() => {
    const value = (window as unknown as { __QUORLEN_BRIDGE__: { key: string; os: string } })
      .__QUORLEN_BRIDGE__;
    return { key: value.key, os: value.os };
  });
  expect(bridge.os).toBe("linux");
  expect(bridge.key).toHaveLength(20);

  const answer = await page.evaluate(async () => {
    const value = (
      window as unknown as {
        __QUORLEN_BRIDGE__: { invoke(c: string, a?: object): Promise<unknown> };
      }
    ).__QUORLEN_BRIDGE__;
    return value.invoke("shell:window.title").then(
      (result) => ({ ok: true, result }),
      (error) => ({ ok: false, result: error }),
    );
  });
  expect(answer).toEqual({ ok: true, result: "Quorlen" });

  await page.waitForLoadState("networkidle");
  expect(violations).toEqual([]);
  expect(foreign).toEqual([]);
});

test("the policy refuses a request to another origin", async ({ page }) => {
  const violations: string[] = [];
  await page.exposeFunction("reportViolation", (text: string) => violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      (window as unknown as { reportViolation(t: string): void }).reportViolation(
        event.violatedDirective,
      );
    });
  });
  await enterProgram(page, program);
  const fetched = await page.evaluate(() =>
    fetch("http://127.0.0.2:9/").then(
      () => "fetched",
      () => "refused",
    ),
  );
  expect(fetched).toBe("refused");
  await expect.poll(() => violations).toContain("connect-src");
});
