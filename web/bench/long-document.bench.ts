// How long a key takes to show in the Text to Speech editor, for a document of 1,000 and of
// 100,000 characters, in paragraphs and on one line, against the real program; and, as the
// browser's own floor, in a bare textarea of the editor's size and font holding the same
// 100,000 characters on one line. Also Enter near the start of the paragraphed 100,000. It
// prints its figures and asserts none.
import { expect, test, type Page } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "../e2e/program";

const sizes = [1_000, 100_000];
const forms = ["paragraphs", "one line"] as const;
type Form = (typeof forms)[number];
const keysPerRun = 25;

let program: RunningProgram;

test.beforeAll(async () => {
  program = await startProgram();
});

test.afterAll(async () => {
  await program?.stop();
});

function invoke<T>(page: Page, command: string, args: Record<string, unknown>): Promise<T> {
  return page.evaluate(
    ([name, values]) =>
      (
        window as unknown as { __QUORLEN_BRIDGE__: { invoke<R>(c: string, a?: unknown): Promise<R> } }
      ).__QUORLEN_BRIDGE__.invoke<T>(name, values),
    [command, args] as const,
  );
}

// Prose of the given length, in paragraphs of about 600 characters or as one line.
function prose(length: number, form: Form = "paragraphs"): string {
  const sentence = "The quick brown fox jumps over the lazy dog while the river runs on. ";
  let text = "";
  while (text.length < length) {
    text += sentence;
    if (form === "paragraphs" && text.length % 600 < sentence.length) text += "\n\n";
  }
  return text.slice(0, length);
}

// Records, for every key, the time from the key's event to the end of the frame that shows
// its input: a message posted from that frame's animation callback runs after its paint.
async function watchKeys(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __keyTimes: number[]; __keyStart: number };
    w.__keyTimes = [];
    document.addEventListener("keydown", (event) => (w.__keyStart = event.timeStamp), true);
    document.addEventListener(
      "input",
      () => {
        const start = w.__keyStart;
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => w.__keyTimes.push(performance.now() - start);
          channel.port2.postMessage(null);
        });
      },
      true,
    );
  });
}

async function typeKeys(page: Page, count: number, key?: string): Promise<number[]> {
  await page.evaluate(() => ((window as unknown as { __keyTimes: number[] }).__keyTimes = []));
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key ?? (i % 6 === 5 ? "Space" : "KeyA"));
    await page.waitForFunction((n) => (window as unknown as { __keyTimes: number[] }).__keyTimes.length >= n, i + 1);
  }
  return page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes.slice());
}

function summary(times: number[]): string {
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(1)} ms, slowest ${sorted[sorted.length - 1].toFixed(1)} ms (${sorted.length} keys)`;
}

test("a key in a long document", async ({ page }) => {
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const documents = sizes.flatMap((size) => forms.map((form) => ({ size, form, title: `Document of ${size} (${form})` })));
  for (const { size, form, title } of documents) {
    const created = await invoke<{ id: string }>(page, "create_project", {
      request: { projectType: "tts_document", title, locale: "en-US" },
    });
    const text = prose(size, form);
    await invoke(page, "save_document", { request: { projectId: created.id, originalText: text, normalizedText: text } });
  }
  await page.reload();
  await watchKeys(page);
  const rows: string[] = [];
  const editor = page.getByRole("textbox", { name: "Document" });
  for (const { size, form, title } of documents) {
    const nav = page.getByRole("navigation");
    await nav.getByRole("button", { name: "Projects", exact: true }).click();
    await page.getByRole("list", { name: "Projects" }).getByRole("button", { name: title, exact: true }).click();
    await expect(editor).toHaveValue(prose(size, form));
    await expect(editor).toBeEditable();
    await editor.focus();
    for (const [place, key] of [
      ["end", "Control+End"],
      ["start", "Control+Home"],
    ] as const) {
      await page.keyboard.press(key);
      const times = await typeKeys(page, keysPerRun);
      rows.push(`editor, ${size.toLocaleString("en")} characters in ${form}, key at the ${place}: ${summary(times)}`);
    }
    if (size === 100_000 && form === "paragraphs") {
      await page.keyboard.press("Control+Home");
      await page.keyboard.press("ArrowDown");
      rows.push(`editor, ${size.toLocaleString("en")} characters in ${form}, Enter near the start: ${summary(await typeKeys(page, 15, "Enter"))}`);
    }
  }

  // The floor: a textarea of the editor's size and font that nothing else listens to.
  const box = await editor.boundingBox();
  await editor.evaluate((source: HTMLTextAreaElement, [text, rect]) => {
    const bare = document.createElement("textarea");
    const style = getComputedStyle(source);
    for (const name of ["font", "fontSize", "lineHeight", "padding", "whiteSpace", "overflowWrap", "boxSizing", "border"] as const) {
      bare.style[name] = style[name];
    }
    Object.assign(bare.style, { position: "fixed", left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.width}px`, height: `${rect.height}px`, zIndex: "100", background: "white" });
    bare.setAttribute("aria-label", "Bare");
    bare.value = text;
    document.body.append(bare);
  }, [prose(100_000, "one line"), box!] as const);
  const bare = page.getByRole("textbox", { name: "Bare" });
  await bare.focus();
  for (const [place, key] of [
    ["end", "Control+End"],
    ["start", "Control+Home"],
  ] as const) {
    await page.keyboard.press(key);
    rows.push(`bare textarea, 100,000 characters in one line, key at the ${place}: ${summary(await typeKeys(page, keysPerRun))}`);
  }
  console.log(`\nlong-document\n${rows.join("\n")}`);
});
