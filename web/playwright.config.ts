import { defineConfig } from "@playwright/test";

// Debian's Chromium; Playwright never downloads a browser here.
const chromiumArgs = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
if (process.getuid?.() === 0) chromiumArgs.push("--no-sandbox");

export default defineConfig({
  testDir: "e2e",
  timeout: 60_000,
  // On a loaded two-core machine (CI) the program's answers can take longer than the default
  // 5 s; a check that holds passes as soon as it does, so only a failing one waits longer.
  expect: { timeout: 15_000 },
  workers: 1,
  reporter: [["list"], ["./scripts/playwright-summary.ts"]],
  use: {
    browserName: "chromium",
    headless: true,
    launchOptions: {
      executablePath: process.env.QUORLEN_CHROMIUM ?? "/usr/bin/chromium",
      args: chromiumArgs,
    },
  },
});
