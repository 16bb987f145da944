import { useCallback, useEffect, useRef, useState } from "react";
import { newProjectLocale } from "../../api/projectLocale";
import { failureText } from "../../api/errors";
import type { SttCapability } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { ModelNotice, modelProblem } from "./ActionNotices";
import { lacksLiveCapture, needsModel, speakerCountOptions } from "./session";

// What a project's workspace hands back to the start: the import it was created for, and
// the way back when that import stored nothing or the project went elsewhere.
export interface ProjectOpening {
  // The speaker count of the import a new project was created for, taken once.
  takePendingImport: (projectId: string) => number | null;
  discardCreated: (projectId: string, reason: unknown) => Promise<void>;
  forgetGoneProject: (projectId: string) => void;
}

// The start's state, held by the view while a project is open: a workspace's failed import
// and a project gone elsewhere are told when the start shows again, and the capability
// asked last stays until the next answer.
export function useProjectStart(choosing: boolean) {
  const { t } = useI18n();
  const { backend, createProject, setProjectStatus, deleteProject, forgetProject } = useAppState();
  const [speakerCount, setSpeakerCount] = useState(1);
  const [creating, setCreating] = useState(false);
  const [failure, setFailure] = useState<{ reason: unknown } | null>(null);
  // The open transcript's project was found deleted elsewhere: the start says so.
  const [projectGone, setProjectGone] = useState(false);
  // What a new project could do: undefined while asked, null when the question failed.
  const [capability, setCapability] = useState<SttCapability | null | undefined>(undefined);
  // A project created to import into: its workspace runs the import once it opens.
  const pendingImport = useRef<{ projectId: string; speakerCount: number } | null>(null);

  useEffect(() => {
    if (!choosing) return;
    let live = true;
    backend.invoke<SttCapability | null>("get_stt_capability", { request: { locale: newProjectLocale } }).then(
      (answer) => live && setCapability(answer),
      () => live && setCapability(null),
    );
    return () => {
      live = false;
    };
  }, [backend, choosing]);

  // A project made for an import that stored nothing goes again (trashed, then deleted), and
  // the view is back at its start with the import's failure, if any. A project that could not
  // be trashed stays open with the failure shown in its workspace; one trashed but not deleted
  // stays in Trash.
  const discardCreated = useCallback(
    async (projectId: string, reason: unknown) => {
      try {
        await setProjectStatus(projectId, "trashed");
        await deleteProject(projectId);
      } catch {
        // Shown as it stands, below.
      }
      setFailure(reason === null ? null : { reason });
    },
    [setProjectStatus, deleteProject],
  );

  const takePendingImport = useCallback((projectId: string) => {
    const pending = pendingImport.current;
    if (pending === null || pending.projectId !== projectId) return null;
    pendingImport.current = null;
    return pending.speakerCount;
  }, []);

  const forgetGoneProject = useCallback(
    (projectId: string) => {
      setProjectGone(true);
      forgetProject(projectId);
    },
    [forgetProject],
  );

  useEffect(() => {
    if (!choosing) setProjectGone(false);
  }, [choosing]);

  const create = (type: "stt_live" | "stt_import") => {
    setCreating(true);
    setFailure(null);
    setProjectGone(false);
    const count = speakerCount;
    const title = t(type === "stt_live" ? "stt.newLiveProjectTitle" : "stt.newImportProjectTitle");
    createProject(type, title)
      .then(
        (created) => {
          if (type === "stt_import") pendingImport.current = { projectId: created.id, speakerCount: count };
        },
        (reason) => setFailure({ reason: reason ?? "null" }),
      )
      .finally(() => setCreating(false));
  };

  const opening: ProjectOpening = { takePendingImport, discardCreated, forgetGoneProject };
  return { speakerCount, setSpeakerCount, creating, failure, projectGone, capability, create, opening };
}

export type ProjectStart = ReturnType<typeof useProjectStart>;

// Without a transcription project: the speaker count and the two kinds of project to create.
export function StartView({ start }: { start: ProjectStart }) {
  const { t } = useI18n();
  const { speakerCount, setSpeakerCount, creating, failure, projectGone, capability, create } = start;
  const modelMissing = needsModel(capability ?? null);
  const startDisabled = creating || capability === undefined || modelMissing;
  // A build that captures no audio offers no live session.
  const noLiveCapture = lacksLiveCapture(capability ?? null);
  const failureModel = failure === null ? null : modelProblem(failure.reason);

  return (
    <section className="view stt">
      <header className="view-header">
        <h1>{t("nav.stt")}</h1>
      </header>
      <div className="panel stt-start">
        <h2>{t("stt.noProject")}</h2>
        {projectGone && (
          <p className="alert" role="alert">
            {t("stt.projectGone")}
          </p>
        )}
        <p className="muted">{t("stt.noProjectBody")}</p>
        <label className="field stt-narrow">
          <span>{t("stt.numberOfSpeakers")}</span>
          <select value={speakerCount} onChange={(e) => setSpeakerCount(Number(e.target.value))}>
            {speakerCountOptions(t).map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <div className="stt-start-actions">
          <button
            type="button"
            className="quick-action"
            disabled={startDisabled || noLiveCapture}
            onClick={() => create("stt_live")}
          >
            <span className="quick-action-title">{t("stt.startLiveProject")}</span>
            <span className="muted">
              {t(
                noLiveCapture
                  ? "stt.liveCaptureUnavailable"
                  : modelMissing
                    ? "stt.modelRequired"
                    : "stt.startLiveProjectDescription",
              )}
            </span>
          </button>
          <button type="button" className="quick-action" disabled={startDisabled} onClick={() => create("stt_import")}>
            <span className="quick-action-title">{t("stt.startImportProject")}</span>
            <span className="muted">{t(modelMissing ? "stt.modelRequired" : "stt.startImportProjectDescription")}</span>
          </button>
        </div>
        {modelMissing && failure === null && <ModelNotice problem="stt.modelRequired" role="status" />}
        {failure !== null &&
          (failureModel !== null ? (
            <ModelNotice problem={failureModel} role="alert" />
          ) : (
            <p className="alert" role="alert">
              {failureText(failure.reason, t)}
            </p>
          ))}
      </div>
      <p className="muted">{t("stt.capabilityNotice")}</p>
    </section>
  );
}
