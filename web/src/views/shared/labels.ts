import type { MessageKey } from "../../i18n/catalogue";
import type { JobStatus, ProjectType } from "../../api/types";

export const statusKeys: Record<JobStatus, MessageKey> = {
  queued: "queue.queued",
  running: "queue.running",
  completed: "queue.completed",
  failed: "queue.failed",
  cancelled: "queue.cancelled",
};

export function projectTypeTag(type: ProjectType): string {
  return type === "tts_document" ? "TTS" : "STT";
}
