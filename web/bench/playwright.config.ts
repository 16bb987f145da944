import { defineConfig } from "@playwright/test";
import base from "../playwright.config";

// Benchmarks against the real program: they print their figures and assert none. `npm run
// bench` runs them; `make test` never does.
export default defineConfig({
  ...base,
  testDir: ".",
  testMatch: /.*\.bench\.ts$/,
  // Beside the e2e suite's, which git ignores.
  outputDir: "../test-results/bench",
  timeout: 600_000,
  reporter: [["list"]],
  use: { ...base.use, viewport: { width: 1440, height: 900 } },
});
