/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into the program: one page, one stylesheet, one script
// bundle and the brand images from public/.
export default defineConfig({
  plugins: [react()],
  // The page lives under its session's path, new at each start: every file it loads is
  // named from where the page is.
  base: "./",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // A single script bundle: the page policy lists a hash per script file.
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.ts"],
    setupFiles: ["./src/testing/setup.ts"],
    // Whole-app renders are slow when the machine is busy with other test runs.
    testTimeout: 30_000,
    reporters: ["default", "./scripts/summary-reporter.ts"],
  },
});
