import { useRef } from "react";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/I18nProvider";

export type CloudAction = "preview" | "play" | "synthesis";

// Asks before text goes to a cloud engine: who processes it, where, and what it may cost.
export function CloudConfirmDialog(props: {
  action: CloudAction;
  provider: string;
  region: string | null;
  openai: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  const { t } = useI18n();
  return (
    <Dialog title={t("tts.cloudConfirmTitle")} onClose={props.onCancel}>
      <p>
        {t("tts.cloudConfirmBody", {
          provider: props.provider,
          region: props.region ?? t("providers.globalRegion"),
        })}
      </p>
      <ul>
        <li>{t("tts.cloudContentDisclosure")}</li>
        <li>{t("tts.cloudCostDisclosure")}</li>
        {props.openai && <li>{t("tts.aiVoiceDisclosure")}</li>}
      </ul>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
        <button type="button" className="button button-primary" onClick={props.onConfirm}>
          {t(
            props.action === "preview"
              ? "tts.confirmCloudPreview"
              : props.action === "play"
                ? "tts.confirmCloudPlay"
                : "tts.confirmCloudSynthesis",
          )}
        </button>
      </div>
    </Dialog>
  );
}

// An export whose file exists: replace it, keep both, or cancel (the safe choice has the focus).
export function ExportConflictDialog({ onChoice }: { onChoice(choice: "replace" | "keep_both" | "cancel"): void }) {
  const { t } = useI18n();
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Dialog title={t("tts.exportConflictTitle")} onClose={() => onChoice("cancel")} initialFocus={cancel}>
      <p>{t("tts.exportConflict")}</p>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={() => onChoice("replace")}>
          {t("tts.replace")}
        </button>
        <button type="button" className="button" onClick={() => onChoice("keep_both")}>
          {t("tts.keepBoth")}
        </button>
        <button type="button" className="button" ref={cancel} onClick={() => onChoice("cancel")}>
          {t("common.cancel")}
        </button>
      </div>
    </Dialog>
  );
}
