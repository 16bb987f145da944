// Exported audio in Chromium's own media stack: a WebM file served as a plain web server
// would (byte ranges) tells an <audio> element its length before playing and seeks to its
// middle; MP4 files decode to exactly their source's frames.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, test, type Route } from "@playwright/test";
import { enterProgram, programPath, startProgram, type RunningProgram } from "./program";
import { call } from "./bridge";
import { watchConsole } from "./session";

// Answers the request from the file's bytes, honouring one "bytes=a-b" range.
function serve(route: Route, file: string, type: string) {
  const body = readFileSync(file);
  const range = /^bytes=(\d+)-(\d*)$/.exec(route.request().headers()["range"] ?? "");
  if (!range) {
    return route.fulfill({
      status: 200,
      headers: { "Content-Type": type, "Accept-Ranges": "bytes" },
      body,
    });
  }
  const first = Number(range[1]);
  const last = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
  return route.fulfill({
    status: 206,
    headers: {
      "Content-Type": type,
      "Accept-Ranges": "bytes",
      "Content-Range": `bytes ${first}-${last}/${body.length}`,
    },
    body: body.subarray(first, last + 1),
  });
}

let program: RunningProgram | undefined;
let folder: string;

test.beforeEach(() => {
  folder = mkdtempSync(path.join(tmpdir(), "quorlen-e2e-media-"));
});

test.afterEach(async () => {
  await program?.stop();
  program = undefined;
  rmSync(folder, { recursive: true, force: true });
});

test("a WebM export states its duration in <audio> and seeks to its middle", async ({ page }) => {
  test.setTimeout(120_000);
  mkdirSync(path.join(folder, "out"));
  const script = path.join(folder, "dialog-script");
  writeFileSync(script, `save ${folder}/out/Talk.webm\n`);
  program = await startProgram({ env: { QUORLEN_TEST_DIALOG_SCRIPT: script } });
  const { origin } = program;
  const console = watchConsole(page);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();

  const { id: project } = await call<{ id: string }>(page, "create_project", {
    request: { projectType: "tts_document", title: "Talk", locale: "en-US" },
  });
  const text =
    "This recording is long enough to be worth seeking in. It goes on for a while, " +
    "sentence after sentence, so that its middle lies well away from both of its ends.";
  const { jobId } = await call<{ jobId: string }>(page, "synthesize", {
    request: {
      voiceId: "macos-native-tts:English (America)",
      locale: "en-US",
      rate: 1,
      pitch: 0,
      volume: 1,
      projectId: project,
      text,
    },
  });
  await expect
    .poll(() => call<unknown>(page, "get_job_audio", { request: { id: jobId } }), {
      timeout: 60_000,
    })
    .not.toBeNull();
  const audio = await call<{ id: string; absolutePath: string }>(page, "get_project_audio", {
    request: { id: project },
  });
  const status = await call<{ status: string }>(page, "begin_audio_export", {
    request: { artifactId: audio.id, suggestedName: "Talk.webm", targetFormat: "webm" },
  });
  expect(status.status).toBe("completed");
  const probe = ["-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"];
  const seconds = Number(
    execFileSync("ffprobe", [...probe, audio.absolutePath], { encoding: "utf8" }),
  );
  expect(seconds).toBeGreaterThan(5);

  await page.route(`${origin}/e2e-media/Talk.webm`, (route) =>
    serve(route, path.join(folder, "out", "Talk.webm"), "audio/webm"),
  );
  const seen = await page.evaluate(async (url) => {
    const element = new Audio();
    element.muted = true;
    element.preload = "metadata";
    const event = (name: string) =>
      new Promise<void>((resolve, reject) => {
        element.addEventListener(name, () => resolve(), { once: true });
        element.addEventListener("error", () => reject(new Error(`cannot load ${url}`)), {
          once: true,
        });
      });
    const loaded = event("loadedmetadata");
    element.src = url;
    await loaded;
    const duration = element.duration;
    const middle = duration / 2;
    const seeked = event("seeked");
    element.currentTime = middle;
    await seeked;
    const landed = element.currentTime;
    // Playing on from there gives times past the middle.
    const played = new Promise<number>((resolve) => {
      const onTime = () => {
        if (element.currentTime > middle) {
          element.removeEventListener("timeupdate", onTime);
          resolve(element.currentTime);
        }
      };
      element.addEventListener("timeupdate", onTime);
    });
    await element.play();
    const later = await played;
    element.pause();
    return { duration, middle, landed, later };
  }, `${origin}/e2e-media/Talk.webm`);

  expect(Number.isFinite(seen.duration)).toBe(true);
  expect(seen.duration).toBeCloseTo(seconds, 2);
  expect(seen.landed).toBeCloseTo(seen.middle, 2);
  expect(seen.later).toBeGreaterThan(seen.middle);
  expect(seen.later).toBeLessThan(seen.duration);
  expect(console.unexpected(["check_for_updates"])).toEqual([]);
});

// The audio converter the MP4 export runs, on sources of a few lengths: Chromium's decoder
// follows the edit list to the sample.
test("MP4 exports decode in Chromium to exactly the source's frames", async ({ page }) => {
  // The stand-in beside the program, as the export runs it.
  const converter = path.join(path.dirname(programPath()), "afconvert");
  const lengths = [1, 648, 959, 960, 961, 48_000 * 3 + 7];
  const files: string[] = [];
  for (const frames of lengths) {
    const wav = path.join(folder, `${frames}.wav`);
    const m4a = path.join(folder, `${frames}.m4a`);
    const tone = ["synth", `${frames}s`, "sine", "440", "vol", "0.5"];
    execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", wav, ...tone]);
    execFileSync(converter, ["-f", "m4af", "-d", "aac", "-q", "127", "-b", "128000", wav, m4a]);
    files.push(readFileSync(m4a).toString("base64"));
  }
  const decoded = await page.evaluate(async (encoded) => {
    const lengths: number[] = [];
    for (const text of encoded) {
      const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      const context = new OfflineAudioContext(1, 1, 48_000);
      lengths.push((await context.decodeAudioData(bytes.buffer)).length);
    }
    return lengths;
  }, files);
  expect(decoded).toEqual(lengths);
});
