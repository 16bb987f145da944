import type { Ref } from "react";
import { dialogUnavailableCause, failureText, isErrorObject, isStorageFull } from "../../api/errors";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { formatClock } from "./session";
import type { ChangedSegment } from "./useTranscript";

// Import failures that a downloaded model mends.
const modelFailureCodes = new Set(["offline_locale_not_installed", "whisper_model_not_installed"]);

export type ModelProblem = "stt.modelRequired" | "stt.modelDamaged";

// What a failure says about the model: none is there, or the active one is damaged (its file
// failed the verification at the import); null for any other failure.
export function modelProblem(reason: unknown): ModelProblem | null {
  if (!isErrorObject(reason)) return null;
  if (reason.code === "whisper_model_integrity_failed") return "stt.modelDamaged";
  return modelFailureCodes.has(reason.code) ? "stt.modelRequired" : null;
}

// The note that a model has to be downloaded (or downloaded again) first, with the way to
// Providers.
export function ModelNotice({ problem, role }: { problem: ModelProblem; role?: "alert" | "status" }) {
  const { t } = useI18n();
  const { openProviders } = useAppState();
  return (
    <p className={role === "alert" ? "alert" : "stt-banner stt-banner-warning"} role={role}>
      {t(problem)}{" "}
      <button type="button" className="link-button" onClick={() => openProviders("stt")}>
        {t("stt.openProviders")}
      </button>
    </p>
  );
}

// What the last action left: its failure (a refused export target names the extension its
// format needs), the exported file, a transcript found gone, and the segments changed
// elsewhere with what was typed into them. A refused split, merge or restore is said in the
// transcript.
export function ActionNotices({
  ref,
  failure,
  exportedFile,
  transcriptGone,
  changedElsewhere,
  dismissChanged,
}: {
  ref: Ref<HTMLDivElement>;
  failure: { reason: unknown; extension?: string } | null;
  exportedFile: string | null;
  transcriptGone: boolean;
  changedElsewhere: ChangedSegment[];
  dismissChanged: (id: string) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="action-notices" ref={ref}>
      {failure !== null &&
        (failure.extension !== undefined ? (
          <p className="alert" role="alert">
            {t("tts.exportPathRefused", { extension: failure.extension })}
          </p>
        ) : modelProblem(failure.reason) === "stt.modelDamaged" ? (
          <ModelNotice problem="stt.modelDamaged" role="alert" />
        ) : (
          <p className="alert" role="alert" title={failureText(failure.reason, t)}>
            {dialogUnavailableCause(failure.reason) !== null || isStorageFull(failure.reason)
              ? failureText(failure.reason, t)
              : t("stt.actionFailed")}
          </p>
        ))}
      {exportedFile !== null && (
        <p className="notice" role="status">
          {t("stt.exported", { file: exportedFile })}
        </p>
      )}
      {transcriptGone && (
        <p className="alert" role="alert">
          {t("stt.transcriptGone")}
        </p>
      )}
      {changedElsewhere.map((changed) => (
        <div key={changed.id} className="alert stt-changed" role="alert">
          <p>{t("stt.segmentChanged", { time: formatClock(changed.startMs) })}</p>
          <label className="field">
            <span>{t("stt.yourText")}</span>
            <textarea readOnly rows={3} value={changed.text} />
          </label>
          <button type="button" className="button button-small" onClick={() => dismissChanged(changed.id)}>
            {t("common.close")}
          </button>
        </div>
      ))}
    </div>
  );
}
