// Commands sent through the page's own bridge: projects made and speech queued as the page
// would, for the tests that need them in place.
import type { Page } from "@playwright/test";

interface Bridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
}

// One command through the page's own bridge.
export function call<T>(page: Page, command: string, args?: Record<string, unknown>): Promise<T> {
  return page.evaluate(
    ([name, values]) =>
      (window as unknown as { __QUORLEN_BRIDGE__: Bridge }).__QUORLEN_BRIDGE__.invoke<T>(
        name,
        values,
      ),
    [command, args] as const,
  );
}

export const voiceId = "macos-native-tts:English (America)";

export async function newProject(page: Page, title: string): Promise<string> {
  return (
    await call<{ id: string }>(page, "create_project", {
      request: { projectType: "tts_document", title, locale: "en-US" },
    })
  ).id;
}

// Queues the text of a project for the system voice; answers the job's id.
export async function speak(page: Page, projectId: string, text: string, extra: Record<string, unknown> = {}) {
  return (
    await call<{ jobId: string }>(page, "synthesize", {
      request: { projectId, text, voiceId, rate: 1, pitch: 0, volume: 1, ...extra },
    })
  ).jobId;
}
