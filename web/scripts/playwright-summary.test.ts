import type { FullResult, Suite, TestCase } from "@playwright/test/reporter";
import { describe, expect, it, vi } from "vitest";
import SummaryReporter from "./playwright-summary";

type Outcome = ReturnType<TestCase["outcome"]>;

function fakeTest(title: string, outcome: Outcome, skipReason?: string): TestCase {
  const annotations = skipReason === undefined ? [] : [{ type: "skip", description: skipReason || undefined }];
  return { title, outcome: () => outcome, annotations } as unknown as TestCase;
}

async function run(tests: TestCase[], status: FullResult["status"] = "passed") {
  const written: string[] = [];
  vi.spyOn(process.stdout, "write").mockImplementation((chunk: string | Uint8Array) => {
    written.push(String(chunk));
    return true;
  });
  try {
    const reporter = new SummaryReporter({ allowedSkipReasons: ["waits for the program to answer synthesize"] });
    reporter.onBegin({}, { allTests: () => tests } as unknown as Suite);
    const override = await reporter.onEnd({ status } as FullResult);
    return { text: written.join(""), override };
  } finally {
    vi.restoreAllMocks();
  }
}

describe("end-to-end summary", () => {
  it("counts a skip as skipped only for an allowed reason", async () => {
    const { text, override } = await run([
      fakeTest("a", "expected"),
      fakeTest("b", "flaky"),
      fakeTest("c", "skipped", "waits for the program to answer synthesize"),
    ]);
    expect(text).toBe("\n2 passed, 0 failed, 1 skipped\n");
    expect(override).toBeUndefined();
  });

  it("fails the run for any other skip", async () => {
    const cases: Array<[string, TestCase, string]> = [
      [
        "another reason",
        fakeTest("x", "skipped", "waits for the program to answer list_voices"),
        "x: waits for the program to answer list_voices",
      ],
      ["no reason", fakeTest("y", "skipped", ""), "y: no reason given"],
      ["no annotation at all", fakeTest("z", "skipped"), "z: no reason given"],
    ];
    for (const [name, test, line] of cases) {
      const { text, override } = await run([fakeTest("a", "expected"), test]);
      expect(text, name).toBe(`\nskipped without an allowed reason: ${line}\n1 passed, 1 failed\n`);
      expect(override, name).toEqual({ status: "failed" });
    }
  });

  it("counts failed tests, and a failed run without one as one failure", async () => {
    const { text, override } = await run([fakeTest("a", "expected"), fakeTest("b", "unexpected")], "failed");
    expect(text).toBe("\n1 passed, 1 failed\n");
    expect(override).toBeUndefined();
    expect((await run([], "timedout")).text).toBe("\n0 passed, 1 failed\n");
  });
});
