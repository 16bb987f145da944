import { describe, expect, it } from "vitest";
import { failureText } from "./errors";
import { createSampleBackend } from "./sampleBackend";
import type { JobSummary, ProjectSummary, Snapshot } from "./types";

const t = (key: string) => key;

describe("sample backend", () => {
  it("rejects what needs the native side with its fixed text", async () => {
    const backend = createSampleBackend();
    const cases: Array<[string, string]> = [
      ["synthesize", "Native synthesis is available only in the installed desktop app."],
      ["connect_provider", "Secure provider connections require the desktop runtime."],
      ["test_provider", "Provider tests require the desktop runtime."],
      ["create_backup", "Backups require the desktop runtime."],
      ["export_diagnostics", "Diagnostics export requires the desktop runtime."],
      ["begin_audio_export", "Audio export requires the desktop runtime."],
      ["stage_restore_backup", "Restore requires the desktop runtime."],
    ];
    for (const [command, text] of cases) {
      const reason = await backend.invoke(command, { request: {} }).catch((e: unknown) => e);
      expect(failureText(reason, t)).toBe(text);
    }
    expect(await backend.invoke("inspect_restore_backup")).toBeNull();
    expect(await backend.invoke("save_document", { request: {} })).toBeNull();
  });

  it("makes local projects with new ids", async () => {
    const backend = createSampleBackend(() => 1234);
    const created = await backend.invoke<ProjectSummary>("create_project", {
      request: { projectType: "stt_live", title: "Live", locale: "en-US" },
    });
    expect(created).toMatchObject({ title: "Live", projectType: "stt_live", status: "active", updatedAt: 1234 });
    expect(created.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const snapshot = await backend.invoke<Snapshot>("bootstrap_app");
    const copy = await backend.invoke<ProjectSummary>("duplicate_project", { request: { id: snapshot.projects[3].id } });
    expect(copy).toMatchObject({ title: snapshot.projects[3].title, status: "active" });
    expect(copy.id).not.toBe(snapshot.projects[3].id);
  });

  it("changes the sample jobs locally", async () => {
    const backend = createSampleBackend();
    const { jobs } = await backend.invoke<Snapshot>("bootstrap_app");
    const failed = jobs.find((j) => j.status === "failed")!;
    const retried = await backend.invoke<JobSummary>("retry_job", { request: { id: failed.id } });
    expect(retried).toMatchObject({ status: "queued", retryCount: 1, errorCode: null, retryable: false });

    let list = await backend.invoke<JobSummary[]>("move_job", { request: { id: failed.id, direction: "up" } });
    expect(list.filter((j) => j.status === "queued").map((j) => j.id)[0]).toBe(failed.id);
    list = await backend.invoke<JobSummary[]>("move_job", { request: { id: failed.id, direction: "up" } });
    expect(list.filter((j) => j.status === "queued").map((j) => j.id)[0]).toBe(failed.id);

    const running = jobs.find((j) => j.status === "running")!;
    const cancelled = await backend.invoke<JobSummary>("cancel_job", { request: { id: running.id } });
    expect(cancelled).toMatchObject({ status: "cancelled", completedUnits: 0 });
    list = await backend.invoke<JobSummary[]>("clear_completed_jobs");
    expect(list.map((j) => j.status).sort()).toEqual(["queued", "queued"]);
  });
});
