// Prints the plain "N passed, N failed" line that closes every end-to-end run. A skipped test
// counts as failed, and fails the run, unless it names a reason in e2e/allowed-skips.ts.
import type { FullResult, Reporter, Suite, TestCase } from "@playwright/test/reporter";
import { allowedSkipReasons } from "../e2e/allowed-skips";

function skipReasons(test: TestCase): string[] {
  return test.annotations
    .filter((a) => a.type === "skip" || a.type === "fixme")
    .map((a) => a.description ?? "");
}

export default class SummaryReporter implements Reporter {
  private root: Suite | undefined;

  private readonly allowed: readonly string[];

  // Playwright passes its reporter options; tests pass their own list.
  constructor(options: { allowedSkipReasons?: readonly string[] } = {}) {
    this.allowed = options.allowedSkipReasons ?? allowedSkipReasons;
  }

  onBegin(_config: unknown, suite: Suite) {
    this.root = suite;
  }

  async onEnd(result: FullResult): Promise<{ status: FullResult["status"] } | undefined> {
    let passed = 0;
    let failed = 0;
    let skipped = 0;
    const refused: string[] = [];
    for (const test of this.root?.allTests() ?? []) {
      const outcome = test.outcome();
      if (outcome === "expected" || outcome === "flaky") passed++;
      else if (outcome !== "skipped") failed++;
      else {
        const reasons = skipReasons(test);
        if (reasons.length > 0 && reasons.every((r) => this.allowed.includes(r))) skipped++;
        else {
          failed++;
          refused.push(`${test.title}: ${reasons.join("; ") || "no reason given"}`);
        }
      }
    }
    if (result.status !== "passed" && failed === 0) failed++;
    for (const line of refused) process.stdout.write(`\nskipped without an allowed reason: ${line}`);
    const tail = skipped > 0 ? `, ${skipped} skipped` : "";
    process.stdout.write(`\n${passed} passed, ${failed} failed${tail}\n`);
    return failed > 0 && result.status === "passed" ? { status: "failed" } : undefined;
  }

  printsToStdio() {
    return false;
  }
}
