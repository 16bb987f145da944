import { useId, type RefObject } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useKeptInView } from "./Notice";

// A save refused because another window stored other words since this one read them: what
// was typed stays where it was typed; the stored words are shown here, with the three ways
// on. Only a choice drops anything; after one the keyboard focus goes to `field`, the field the
// words were typed into, as the panel and the pressed button go.
export function ChangedElsewhere({
  message,
  stored,
  busy,
  field,
  onTakeStored,
  onKeepMine,
  onCopyMine,
}: {
  message: MessageKey;
  // The stored words; null while they are being read.
  stored: string | null;
  busy: boolean;
  field: RefObject<HTMLElement | null>;
  onTakeStored: () => void;
  onKeepMine: () => void;
  onCopyMine: () => void;
}) {
  const { t } = useI18n();
  const label = useId();
  const kept = useKeptInView<HTMLDivElement>(message);
  const choose = (choice: () => void) => () => {
    field.current?.focus();
    choice();
  };
  return (
    <div ref={kept} className="alert changed-elsewhere" role="alert">
      <p>{t(message)}</p>
      {stored === null ? (
        <p>{t("common.loading")}</p>
      ) : (
        <>
          <label className="field">
            <span id={label}>{t("changed.storedText")}</span>
            <textarea readOnly dir="auto" rows={4} value={stored} aria-labelledby={label} />
          </label>
          <div className="dialog-actions">
            <button type="button" className="button button-small" disabled={busy} onClick={choose(onTakeStored)}>
              {t("changed.takeStored")}
            </button>
            <button type="button" className="button button-small" disabled={busy} onClick={choose(onKeepMine)}>
              {t("changed.keepMine")}
            </button>
            <button type="button" className="button button-small" disabled={busy} onClick={choose(onCopyMine)}>
              {t("changed.copyMine")}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
