import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../i18n/I18nProvider";
import { exportFormats, type TranscriptExport } from "./useTranscriptExport";

// One button per transcript format.
export function ExportPanel({ exporting, disabled }: { exporting: TranscriptExport; disabled: boolean }) {
  const { t } = useI18n();
  return (
    <div className="panel">
      <h2>{t("stt.exportTranscript")}</h2>
      <div className="stt-row">
        {exportFormats.map((format) => (
          <button
            key={format}
            type="button"
            className="button"
            disabled={disabled}
            onClick={() => exporting.exportTranscript(format)}
          >
            {format.toUpperCase()}
          </button>
        ))}
      </div>
    </div>
  );
}

// The choice asked when an export's file is there already.
export function ExportConflictDialog({ exporting }: { exporting: TranscriptExport }) {
  const { t } = useI18n();
  if (!exporting.conflicting) return null;
  const { resolveExport } = exporting;
  return (
    <Dialog title={t("tts.exportConflictTitle")} onClose={exporting.closeConflict}>
      <p>{t("tts.exportConflict")}</p>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={() => resolveExport("cancel")}>
          {t("common.cancel")}
        </button>
        <button type="button" className="button" onClick={() => resolveExport("keep_both")}>
          {t("tts.keepBoth")}
        </button>
        <button type="button" className="button button-primary" onClick={() => resolveExport("replace")}>
          {t("tts.replace")}
        </button>
      </div>
    </Dialog>
  );
}
