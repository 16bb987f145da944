import { useState } from "react";
import { BookOpen, ExternalLink, MessageCircle, MessageSquare, RefreshCw } from "lucide-react";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { useKeptInView } from "../shared/Notice";
import "../shared/forms.css";
import { formatDateTime, updateResultLine } from "./updateResult";
import "./about.css";

const helpLinks = [
  { kind: "whatsapp", label: "help.whatsapp", icon: MessageCircle },
  { kind: "guide", label: "help.userGuide", icon: BookOpen },
  { kind: "feedback", label: "help.feedback", icon: MessageSquare },
] as const;

export function AboutView() {
  const { t, locale } = useI18n();
  const { updateStatus: status, checkingForUpdates, checkForUpdates, openUpdateDownload, openAboutLink } =
    useAppState();
  // What failed: the update check or the download page ("update"), or a help link by its label.
  const [failed, setFailed] = useState<"update" | MessageKey | null>(null);
  const failureNotice = useKeptInView<HTMLDivElement>(failed);

  // Every action clears the notice; a failure names what could not be opened.
  const run = (action: () => Promise<unknown>, what: "update" | MessageKey = "update") => {
    setFailed(null);
    action().catch(() => setFailed(what));
  };

  const result = updateResultLine(status);
  const lastChecked = formatDateTime(locale, status.lastCheckedAt);
  const published = formatDateTime(locale, status.publishedAt);

  return (
    <section className="view about">
      <header className="view-header">
        <h1>{t("about.title")}</h1>
      </header>

      <section className="panel about-product" aria-labelledby="about-product">
        <img src="brand/icon.png" alt="" width={64} height={64} />
        <div>
          <h2 id="about-product">{t("app.name")}</h2>
          <p>{t("about.productDescription")}</p>
          <p className="muted">{t("about.version", { version: status.currentVersion })}</p>
        </div>
      </section>

      {failed !== null && (
        <div ref={failureNotice} className="alert action-notice" role="alert">
          {failed === "update" ? t("update.actionFailed") : t("help.linkFailed", { link: t(failed) })}
        </div>
      )}

      <section className="panel" aria-labelledby="about-updates">
        <header className="panel-header">
          <div>
            <h2 id="about-updates">{t("update.title")}</h2>
            <p className="muted">{t("update.description")}</p>
          </div>
          <button
            type="button"
            className="button"
            disabled={checkingForUpdates}
            onClick={() => run(checkForUpdates)}
          >
            <RefreshCw size={16} aria-hidden="true" />
            {t(checkingForUpdates ? "update.checking" : "update.checkNow")}
          </button>
        </header>
        <dl className="facts">
          <dt>{t("update.currentVersion")}</dt>
          <dd>v{status.currentVersion}</dd>
          <dt>{t("update.latestVersion")}</dt>
          <dd>{status.latestVersion ? `v${status.latestVersion}` : t("common.unavailable")}</dd>
          <dt>{t("update.lastChecked")}</dt>
          <dd>{lastChecked ?? t("update.neverChecked")}</dd>
        </dl>
        <div className="update-result" role="status">
          <p className="row-title">{t(result.title)}</p>
          <p className="muted">{t(result.description, result.values)}</p>
        </div>
        {status.updateAvailable && (
          <div className="form-actions">
            <button type="button" className="button button-primary" onClick={() => run(openUpdateDownload)}>
              <ExternalLink size={16} aria-hidden="true" />
              {t("update.openDownload")}
            </button>
          </div>
        )}
        {status.notes && (
          <div className="release-notes">
            <h3>{t("update.releaseNotes")}</h3>
            {/* Notes come from the network: always plain text. */}
            <p className="release-notes-text">{status.notes}</p>
            {published && <p className="muted">{t("update.published", { date: published })}</p>}
          </div>
        )}
        <p className="muted">{t("update.installNotice")}</p>
      </section>

      <section className="panel" aria-labelledby="about-help">
        <div>
          <h2 id="about-help">{t("help.title")}</h2>
          <p className="muted">{t("help.description")}</p>
        </div>
        <div className="form-actions">
          {helpLinks.map(({ kind, label, icon: Icon }) => (
            <button key={kind} type="button" className="button" onClick={() => run(() => openAboutLink(kind), label)}>
              <Icon size={16} aria-hidden="true" />
              {t(label)}
            </button>
          ))}
        </div>
      </section>
    </section>
  );
}
