import { useId, useRef, useState } from "react";
import { Archive, ArchiveRestore, FileDown, Trash2 } from "lucide-react";
import { failureText, isErrorObject, isStorageFull } from "../../api/errors";
import type { AppSettings } from "../../api/types";
import { Dialog } from "../../components/Dialog";
import { focusedElement, refocusWhenEnabled } from "../../components/focusReturn";
import { localeOptions, resolveLocale, type MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { Notice, failed, type NoticeValue } from "../shared/Notice";
import "../shared/forms.css";
import { categoryLabels, formatMegabytes, retentionFields, retentionValue } from "./retention";
import "./settings.css";

interface RetentionPreview {
  categories: Array<{ category: string; itemCount: number; byteSize: number }>;
  totalItems: number;
  totalBytes: number;
  externalFilesAffected: boolean;
}

interface RestoreInspection {
  token: string;
  appVersion: string;
  schemaVersion: number;
  createdAt: number;
  fileCount: number;
  totalBytes: number;
  providerConnectionsWillDisconnect: boolean;
}

interface DiagnosticsPreview {
  includedFields: string[];
  excludedCategories: string[];
}

type Section = "retention" | "data" | "diagnostics";

type OpenDialog =
  | { kind: "cleanup"; preview: RetentionPreview }
  | { kind: "restore"; inspection: RestoreInspection }
  | { kind: "diagnostics"; preview: DiagnosticsPreview }
  | null;

const themes: ReadonlyArray<[string, MessageKey]> = [
  ["system", "settings.system"],
  ["light", "settings.light"],
  ["dark", "settings.dark"],
];

// Why a file the backup's manifest does not list is refused.
const extraFileReasons: Record<string, MessageKey> = {
  not_listed: "settings.restoreExtraNotListed",
  store_log: "settings.restoreExtraStoreLog",
};

// A backup folder whose manifest, files or database do not check out answers a validation
// failure naming the part (backup_manifest, backup_checksum, ...), which is no field of this
// view: it is shown as a damaged backup.
// A restore the data folder's disk has no room to apply says how much it needs and has.
function restoreFailure(reason: unknown, formatFileSize: (bytes: number) => string): NoticeValue {
  // A file the manifest does not list is named, with why it keeps the backup from being taken.
  if (isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field === "backup_extra_file") {
    const { path, reason: why } = reason.safeDetails;
    if (typeof path === "string" && typeof why === "string" && Object.prototype.hasOwnProperty.call(extraFileReasons, why)) {
      return failed({ ...reason, messageKey: extraFileReasons[why] }, { key: "settings.restoreExtraFile", values: { path } });
    }
  }
  if (isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field?.startsWith("backup")) {
    return failed({ ...reason, messageKey: "settings.restoreBackupDamaged" });
  }
  if (isStorageFull(reason) && isErrorObject(reason)) {
    const needed = Number(reason.safeDetails?.neededBytes);
    const free = Number(reason.safeDetails?.freeBytes);
    if (reason.safeDetails?.neededBytes !== undefined && Number.isFinite(needed) && Number.isFinite(free)) {
      return failed(reason, {
        key: "settings.restoreNeedsRoom",
        values: { needed: formatFileSize(needed), free: formatFileSize(free) },
      });
    }
  }
  return failed(reason);
}

// A file in the data folder whose name a backup cannot store: the answer names it (below
// the data folder, with unprintable characters escaped) and why, so the notice says which
// file it is instead of pointing at fields this view does not have.
const unstorableNameReasons: Record<string, MessageKey> = {
  control_character: "settings.backupNameControl",
  backslash: "settings.backupNameBackslash",
  not_utf8: "settings.backupNameNotUtf8",
};

function backupFailure(reason: unknown): NoticeValue {
  // A link in the data folder, named by its place there: a backup never follows one.
  if (isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field === "backup_symlink") {
    const { path } = reason.safeDetails;
    if (typeof path === "string") {
      return failed({ ...reason, messageKey: "settings.backupLink" }, { key: "settings.backupFileUnstorable", values: { path } });
    }
  }
  if (isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field === "backup_path") {
    const { path, reason: why } = reason.safeDetails;
    if (typeof path === "string" && typeof why === "string" && Object.prototype.hasOwnProperty.call(unstorableNameReasons, why)) {
      return failed(
        { ...reason, messageKey: unstorableNameReasons[why] },
        { key: "settings.backupFileUnstorable", values: { path } },
      );
    }
  }
  return failed(reason);
}

export function SettingsView() {
  const { t, locale, formatNumber, formatFileSize } = useI18n();
  const { snapshot, backend, updateSettings } = useAppState();
  const settings = snapshot.settings;
  const [saveFailure, setSaveFailure] = useState<unknown>(null);
  const [notice, setNotice] = useState<{ section: Section; value: NoticeValue }>({ section: "data", value: null });
  const [dialog, setDialog] = useState<OpenDialog>(null);
  // Retention, backup and restore share one lock; diagnostics has its own.
  const [dataBusy, setDataBusy] = useState(false);
  const [diagnosticsBusy, setDiagnosticsBusy] = useState(false);
  // Counts the edits of the retention fields: "Saved" belongs to the last one only.
  const retentionEdit = useRef(0);

  // Answers whether the native side stored the change.
  const save = (change: Partial<AppSettings>) => {
    setSaveFailure(null);
    setNotice((shown) => ({ ...shown, value: null }));
    return updateSettings({ ...settings, ...change }).then(
      () => true,
      (reason) => {
        setSaveFailure(reason ?? "null");
        return false;
      },
    );
  };

  const megabytes = (bytes: number) => formatMegabytes(locale, bytes);
  // A field or category of the diagnostics file by its name in the catalogue; a name the
  // catalogue does not know is shown as it stands.
  const diagnosticsLabel = (name: string) => {
    const key = `help.diagnosticsField.${name}`;
    const text = t(key);
    return text === key ? name : text;
  };

  // Runs one action of a section; its answer decides the notice, a failure shows its text.
  // An action that can take long says so while it runs (running).
  const act = async (
    section: Section,
    action: () => Promise<NoticeValue | undefined>,
    running?: MessageKey,
    failure: (reason: unknown) => NoticeValue = failed,
  ) => {
    const setBusy = section === "diagnostics" ? setDiagnosticsBusy : setDataBusy;
    // The button that ran the action is disabled while it runs; it takes the focus back after.
    const control = focusedElement();
    setBusy(true);
    setSaveFailure(null);
    setNotice({ section, value: running ? { key: running, pending: true } : null });
    try {
      const done = await action();
      setNotice({ section, value: done ?? null });
    } catch (reason) {
      setNotice({ section, value: failure(reason) });
    } finally {
      setBusy(false);
      refocusWhenEnabled(control);
    }
  };

  const previewCleanup = () =>
    act("retention", async () => {
      setDialog({ kind: "cleanup", preview: await backend.invoke<RetentionPreview>("preview_retention") });
      return undefined;
    });

  const applyCleanup = () =>
    act("retention", async () => {
      const result = await backend.invoke<RetentionPreview>("apply_retention");
      setDialog(null);
      return { key: "settings.cleanupCompleted", values: { count: result.totalItems } };
    });

  const backup = () =>
    act(
      "data",
      async () => {
        const path = await backend.invoke<string>("create_backup");
        return { key: "settings.backupCreated", values: { path } };
      },
      "settings.backupRunning",
      backupFailure,
    );

  const inspectRestore = () =>
    act(
      "data",
      async () => {
        const inspection = await backend.invoke<RestoreInspection | null>("inspect_restore_backup");
        if (inspection) setDialog({ kind: "restore", inspection });
        return undefined;
      },
      "settings.restoreChecking",
      (reason) => restoreFailure(reason, formatFileSize),
    );

  const stageRestore = (token: string) =>
    act(
      "data",
      async () => {
        await backend.invoke("stage_restore_backup", { request: { token } });
        setDialog(null);
        return { key: "settings.restoreStaged" };
      },
      "settings.restoreStaging",
      (reason) => restoreFailure(reason, formatFileSize),
    );

  const previewDiagnostics = () =>
    act("diagnostics", async () => {
      setDialog({ kind: "diagnostics", preview: await backend.invoke<DiagnosticsPreview>("preview_diagnostics") });
      return undefined;
    });

  const exportDiagnostics = () =>
    act("diagnostics", async () => {
      const path = await backend.invoke<string>("export_diagnostics");
      setDialog(null);
      return { plain: path };
    });

  // While a dialog is open its section's notice shows inside it.
  const dialogSection: Section | null =
    dialog === null ? null : dialog.kind === "cleanup" ? "retention" : dialog.kind === "restore" ? "data" : "diagnostics";
  const noticeOf = (section: Section, inDialog: boolean) =>
    notice.section === section && (dialogSection === section) === inDialog ? <Notice value={notice.value} /> : null;

  return (
    <section className="view settings">
      <header className="view-header">
        <h1>{t("settings.title")}</h1>
      </header>
      {saveFailure !== null && (
        <div className="alert" role="alert">
          {failureText(saveFailure, t)}
        </div>
      )}

      <section className="panel" aria-labelledby="settings-appearance">
        <h2 id="settings-appearance">{t("settings.appearance")}</h2>
        <label className="field">
          <span>{t("settings.language")}</span>
          <select
            className="text-input"
            value={resolveLocale(settings.locale)}
            onChange={(event) => save({ locale: event.target.value })}
          >
            {localeOptions.map((option) => (
              <option key={option.code} value={option.code}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
        <div className="field">
          <span id="settings-theme">{t("settings.theme")}</span>
          <div className="segmented" role="group" aria-labelledby="settings-theme">
            {themes.map(([value, label]) => (
              <button
                key={value}
                type="button"
                aria-pressed={settings.theme === value}
                onClick={() => save({ theme: value })}
              >
                {t(label)}
              </button>
            ))}
          </div>
        </div>
      </section>

      <section className="panel" aria-labelledby="settings-recordings">
        <h2 id="settings-recordings">{t("settings.recordings")}</h2>
        <label className="check-field">
          <input
            type="checkbox"
            role="switch"
            checked={settings.rawRecordingEnabled}
            onChange={(event) => save({ rawRecordingEnabled: event.target.checked })}
          />
          <span>{t("settings.saveRaw")}</span>
        </label>
      </section>

      <section className="panel" aria-labelledby="settings-retention">
        <div>
          <h2 id="settings-retention">{t("settings.retention")}</h2>
          <p className="muted">{t("settings.retentionDescription")}</p>
        </div>
        <div className="retention-fields">
          {retentionFields.map(({ field, label, max }) => (
            <RetentionField
              key={field}
              label={t(label)}
              value={settings[field]}
              max={max}
              onEdit={() => {
                retentionEdit.current += 1;
                setNotice({ section: "retention", value: null });
              }}
              onApply={(days) => {
                const edit = retentionEdit.current;
                void save({ [field]: days }).then((stored) => {
                  if (stored && edit === retentionEdit.current) {
                    setNotice({ section: "retention", value: { key: "common.saved" } });
                  }
                });
              }}
            />
          ))}
        </div>
        <div className="form-actions">
          <button type="button" className="button" disabled={dataBusy} onClick={() => void previewCleanup()}>
            <Trash2 size={16} aria-hidden="true" />
            {t("settings.previewCleanup")}
          </button>
        </div>
        {noticeOf("retention", false)}
      </section>

      <section className="panel" aria-labelledby="settings-data">
        <div>
          <h2 id="settings-data">{t("settings.dataManagement")}</h2>
          <p className="muted">{t("settings.backupScope")}</p>
        </div>
        <code className="data-root">{snapshot.dataRoot}</code>
        <div className="form-actions">
          <button type="button" className="button" disabled={dataBusy} onClick={() => void backup()}>
            <Archive size={16} aria-hidden="true" />
            {t("settings.backup")}
          </button>
          <button type="button" className="button" disabled={dataBusy} onClick={() => void inspectRestore()}>
            <ArchiveRestore size={16} aria-hidden="true" />
            {t("settings.restoreBackup")}
          </button>
        </div>
        {noticeOf("data", false)}
        <p className="muted">{t("settings.externalUntouched")}</p>
      </section>

      <section className="panel" aria-labelledby="settings-diagnostics">
        <div>
          <h2 id="settings-diagnostics">{t("help.diagnostics")}</h2>
          <p className="muted">{t("help.diagnosticsBody")}</p>
        </div>
        <div className="form-actions">
          <button
            type="button"
            className="button"
            disabled={diagnosticsBusy}
            onClick={() => void previewDiagnostics()}
          >
            <FileDown size={16} aria-hidden="true" />
            {t("help.diagnosticsExport")}
          </button>
        </div>
        {noticeOf("diagnostics", false)}
      </section>

      {dialog?.kind === "cleanup" && (
        <Dialog title={t("settings.cleanupTitle")} dismissible={!dataBusy} onClose={() => setDialog(null)}>
          <p>{t("settings.cleanupWarning")}</p>
          <ul className="rows" aria-label={t("settings.cleanupTitle")}>
            {dialog.preview.categories.map((item) => (
              <li key={item.category} className="row">
                <span className="row-title">{t(categoryLabels[item.category] ?? item.category)}</span>
                <span className="muted">
                  {t("settings.itemsAndSize", {
                    count: item.itemCount,
                    size: megabytes(item.byteSize),
                  })}
                </span>
              </li>
            ))}
          </ul>
          <p className="muted">{t("settings.externalUntouched")}</p>
          {noticeOf("retention", true)}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={dataBusy} onClick={() => setDialog(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="button button-danger"
              disabled={dataBusy || dialog.preview.totalItems === 0}
              onClick={() => void applyCleanup()}
            >
              {t("settings.deleteExpired")}
            </button>
          </div>
        </Dialog>
      )}

      {dialog?.kind === "restore" && (
        <Dialog title={t("settings.restoreTitle")} dismissible={!dataBusy} onClose={() => setDialog(null)}>
          <p>{t("settings.restoreWarning")}</p>
          <dl className="facts">
            <dt>{t("settings.backupVersion")}</dt>
            <dd>{dialog.inspection.appVersion}</dd>
            <dt>{t("settings.backupSchema")}</dt>
            <dd>{dialog.inspection.schemaVersion}</dd>
            <dt>{t("settings.backupFiles")}</dt>
            <dd>{formatNumber(dialog.inspection.fileCount)}</dd>
            <dt>{t("settings.backupSize")}</dt>
            <dd>{megabytes(dialog.inspection.totalBytes)}</dd>
          </dl>
          <p>{t("settings.providersDisconnect")}</p>
          {noticeOf("data", true)}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={dataBusy} onClick={() => setDialog(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="button button-danger"
              disabled={dataBusy}
              onClick={() => void stageRestore(dialog.inspection.token)}
            >
              {t("settings.stageRestore")}
            </button>
          </div>
        </Dialog>
      )}

      {dialog?.kind === "diagnostics" && (
        <Dialog
          title={t("help.diagnosticsPreviewTitle")}
          dismissible={!diagnosticsBusy}
          onClose={() => setDialog(null)}
        >
          <h3>{t("help.diagnosticsIncluded")}</h3>
          <ul className="diagnostics-list" aria-label={t("help.diagnosticsIncluded")}>
            {dialog.preview.includedFields.map((field) => (
              <li key={field}>{diagnosticsLabel(field)}</li>
            ))}
          </ul>
          <h3>{t("help.diagnosticsExcluded")}</h3>
          <ul className="diagnostics-list" aria-label={t("help.diagnosticsExcluded")}>
            {dialog.preview.excludedCategories.map((category) => (
              <li key={category}>{diagnosticsLabel(category)}</li>
            ))}
          </ul>
          {noticeOf("diagnostics", true)}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={diagnosticsBusy} onClick={() => setDialog(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="button button-primary"
              disabled={diagnosticsBusy}
              onClick={() => void exportDiagnostics()}
            >
              {t("help.diagnosticsExport")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

// A number field that keeps what is typed, applied when the field is left or Enter is
// pressed and only when it is a whole number from 1 to max. Any other text stays in the field,
// marked and said under it, and the stored setting stays, until the user changes it. Every
// typed change is an edit, applied or not.
function RetentionField({
  label,
  value,
  max,
  onEdit,
  onApply,
}: {
  label: string;
  value: number;
  max: number;
  onEdit: () => void;
  onApply: (days: number) => void;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState<string | null>(null);
  const refused = draft !== null && retentionValue(draft, max) === null;
  const hint = useId();
  const apply = () => {
    if (draft === null) return;
    const days = retentionValue(draft, max);
    if (days === null) return;
    setDraft(null);
    if (days !== value) onApply(days);
  };
  return (
    <div className="field-with-error">
      <label className="field">
        <span>{label}</span>
        <input
          aria-invalid={refused}
          aria-describedby={refused ? hint : undefined}
          className="text-input"
          type="text"
          inputMode="numeric"
          value={draft ?? String(value)}
          onChange={(event) => {
            setDraft(event.target.value);
            onEdit();
          }}
          onBlur={apply}
          onKeyDown={(event) => {
            if (event.key === "Enter") apply();
          }}
        />
      </label>
      {refused && (
        <span id={hint} className="field-error" role="alert">
          {t("settings.retentionRange", { max })}
        </span>
      )}
    </div>
  );
}
