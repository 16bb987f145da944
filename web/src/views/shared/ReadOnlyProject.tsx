import type { ProjectStatus } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";

// A project takes edits only while it is active: an archived or trashed one is read, and
// renamed, until it is restored. `null` is a project not yet read, or none.
export function isEditableStatus(status: ProjectStatus | null): boolean {
  return status === null || status === "active";
}

// Says an open project is read-only and why, with the button that restores it.
export function ReadOnlyProject({
  status,
  kind,
  restoring,
  onRestore,
}: {
  status: ProjectStatus;
  kind: "document" | "transcript";
  restoring: boolean;
  onRestore: () => void;
}) {
  const { t } = useI18n();
  const area = kind === "document" ? "tts" : "stt";
  const why = status === "archived" ? (`${area}.projectArchived` as const) : (`${area}.projectTrashed` as const);
  return (
    <div className="read-only-project" role="status">
      <span>{t(why)}</span>
      <button type="button" className="button" onClick={onRestore} disabled={restoring}>
        {t("common.restore")}
      </button>
    </div>
  );
}
