import { useRef, useState } from "react";
import type { ExportConflictChoice, ExportStatus } from "../../api/types";
import { refusedField } from "./segments";
import type { SttWorkspaceState } from "./useWorkspace";

export const exportFormats = ["txt", "md", "json", "srt", "vtt"] as const;
export type TranscriptFormat = (typeof exportFormats)[number];

// The export of the open session's transcript, named after the project, with the choice
// asked when its file is there already.
export function useTranscriptExport(ws: SttWorkspaceState, projectTitle: string) {
  const { backend, sessionId, disposed, act, transcriptIsGone } = ws;
  const [conflictToken, setConflictToken] = useState<string | null>(null);

  const takeExportStatus = (status: ExportStatus | null) => {
    if (disposed.current || status === null) return;
    if (status.status === "conflict") setConflictToken(status.conflictToken);
    else if (status.status === "completed") ws.showExported(status.fileName);
  };

  // An export refused for its session: the transcript may be gone.
  const explainExportRefusal = async (reason: unknown) =>
    refusedField(reason) === "stt_session" && (await transcriptIsGone());

  // The format of the export whose conflict is open.
  const conflictFormat = useRef<TranscriptFormat>("txt");

  const exportTranscript = (format: TranscriptFormat) => {
    if (sessionId === null) return;
    conflictFormat.current = format;
    void act(async () => {
      const status = await backend.invoke<ExportStatus | null>("begin_transcript_export", {
        request: { sessionId, format, suggestedName: `${projectTitle}.${format}` },
      });
      takeExportStatus(status);
    }, { exportFormat: format, explain: explainExportRefusal });
  };

  const resolveExport = (choice: ExportConflictChoice) => {
    const token = conflictToken;
    setConflictToken(null);
    if (token === null) return;
    void act(async () => {
      const status = await backend.invoke<ExportStatus | null>("resolve_transcript_export", {
        request: { conflictToken: token, choice },
      });
      takeExportStatus(status);
    }, { exportFormat: conflictFormat.current });
  };

  const closeConflict = () => setConflictToken(null);

  return { exportTranscript, conflicting: conflictToken !== null, resolveExport, closeConflict };
}

export type TranscriptExport = ReturnType<typeof useTranscriptExport>;
