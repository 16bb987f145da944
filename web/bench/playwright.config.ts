import { defineConfig } from "@playwright/test";

// The page's benchmarks against the program: `npx playwright test -c bench` prints their
// figures and asserts none. `make test` runs only the e2e suite.
const chromiumArgs = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking"];
if (process.getuid?.() === 0) chromiumArgs.push("--no-sandbox");

export default defineConfig({
  testDir: ".",
  testMatch: "*.bench.ts",
  // Beside the e2e suite's, which git ignores.
  outputDir: "../test-results/bench",
  timeout: 600_000,
  workers: 1,
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1440, height: 900 },
    launchOptions: { executablePath: process.env.QUORLEN_CHROMIUM ?? "/usr/bin/chromium", args: chromiumArgs },
  },
});
