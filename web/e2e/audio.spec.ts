// Speech audio end to end: a preview and a finished job, both spoken by the system voice
// stand-in, play in the page, and the job's audio is exported through the save dialog
// (answered by a dialog script) to every format the export menu offers.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";
import { call } from "./bridge";
import { watchConsole } from "./session";

interface Bridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  convertFileSrc(path: string): string;
}

interface JobAudio {
  id: string;
  jobId: string | null;
  projectId: string | null;
  absolutePath: string;
  byteSize: number;
  format: string;
  waveformPeaks: number[];
}

interface ExportStatus {
  status: string;
  conflictToken: string | null;
  fileName: string | null;
}

// Plays the file to its end through the program's file protocol; answers its duration.
function play(page: Page, file: string): Promise<number> {
  return page.evaluate(async (absolutePath) => {
    const bridge = (window as unknown as { __QUORLEN_BRIDGE__: Bridge }).__QUORLEN_BRIDGE__;
    const audio = new Audio(bridge.convertFileSrc(absolutePath));
    audio.muted = true;
    const ended = new Promise<void>((resolve, reject) => {
      audio.onended = () => resolve();
      audio.onerror = () => reject(new Error(`cannot play ${absolutePath}`));
    });
    await audio.play();
    await ended;
    return audio.duration;
  }, file);
}

function probe(file: string, entries: string): string {
  return execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", entries, "-of", "default=noprint_wrappers=1", file],
    { encoding: "utf8" },
  );
}

const formats = ["wav", "mp4", "ogg", "webm"];
const unreachable = ["check_for_updates"];
let program: RunningProgram;
let folder: string;

test.beforeEach(async () => {
  folder = mkdtempSync(path.join(tmpdir(), "quorlen-e2e-exports-"));
  const script = path.join(folder, "dialog-script");
  const answers = [...formats.map((f) => `save ${folder}/out/Story.${f}`), `save ${folder}/out/Story.wav`];
  execFileSync("mkdir", [path.join(folder, "out")]);
  writeFileSync(script, answers.join("\n") + "\n");
  program = await startProgram({ env: { QUORLEN_TEST_DIALOG_SCRIPT: script } });
});

test.afterEach(async () => {
  await program?.stop();
  rmSync(folder, { recursive: true, force: true });
});

test("a preview and a finished job play, and the job exports to WAV, MP4, Ogg and WebM", async ({
  page,
}) => {
  test.setTimeout(120_000);
  const console = watchConsole(page);
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const voiceId = "macos-native-tts:English (America)";
  const speech = { voiceId, locale: "en-US", rate: 1, pitch: 0, volume: 1 };

  const preview = await call<JobAudio>(page, "preview_voice", {
    request: { ...speech, text: "A short preview of this voice.", wordPauseMs: 80 },
  });
  expect(preview.jobId).toBeNull();
  expect(preview.projectId).toBeNull();
  expect(preview.format).toBe("wav");
  expect(preview.waveformPeaks).toHaveLength(96);
  expect(await play(page, preview.absolutePath)).toBeGreaterThan(1);

  const { id: project } = await call<{ id: string }>(page, "create_project", {
    request: { projectType: "tts_document", title: "Story", locale: "en-US" },
  });
  const { jobId } = await call<{ jobId: string }>(page, "synthesize", {
    request: { ...speech, projectId: project, text: "The finished job speaks these words." },
  });
  await expect
    .poll(() => call<JobAudio | null>(page, "get_job_audio", { request: { id: jobId } }), {
      timeout: 60_000,
    })
    .not.toBeNull();
  const audio = (await call<JobAudio>(page, "get_project_audio", { request: { id: project } }))!;
  expect(audio.jobId).toBe(jobId);
  expect(await play(page, audio.absolutePath)).toBeGreaterThan(1);

  for (const format of formats) {
    const status = await call<ExportStatus>(page, "begin_audio_export", {
      request: { artifactId: audio.id, suggestedName: `Story.${format}`, targetFormat: format },
    });
    expect(status).toEqual({ status: "completed", conflictToken: null, fileName: `Story.${format}` });
  }
  const out = (format: string) => path.join(folder, "out", `Story.${format}`);
  expect(probe(out("wav"), "stream=codec_name")).toContain("codec_name=pcm_s16le");
  expect(probe(out("mp4"), "stream=codec_name,profile")).toContain("codec_name=aac\nprofile=LC");
  expect(probe(out("ogg"), "stream=codec_name")).toContain("codec_name=opus");
  expect(probe(out("webm"), "stream=codec_name:format=format_name")).toContain(
    "format_name=matroska,webm",
  );

  // The same name again is a conflict until the user keeps both.
  const conflict = await call<ExportStatus>(page, "begin_audio_export", {
    request: { artifactId: audio.id, suggestedName: "Story.wav", targetFormat: "wav" },
  });
  expect(conflict.status).toBe("conflict");
  const kept = await call<ExportStatus>(page, "resolve_audio_export", {
    request: { conflictToken: conflict.conflictToken, choice: "keep_both" },
  });
  expect(kept).toEqual({ status: "completed", conflictToken: null, fileName: "Story (2).wav" });

  expect(await call(page, "discard_preview", { request: { id: preview.id } })).toBeNull();
  expect(existsSync(preview.absolutePath)).toBe(false);
  expect(console.unexpected(unreachable)).toEqual([]);
});
