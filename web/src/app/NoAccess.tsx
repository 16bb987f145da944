import { useEffect } from "react";
import { I18nProvider, useI18n } from "../i18n/I18nProvider";
import { resolveLocale } from "../i18n/catalogue";

// The browser's language as one of the interface locales: the stored setting needs a
// command, which this tab cannot call.
export function browserLocale(languages: readonly string[]): string {
  for (const language of languages) {
    const lower = language.toLowerCase();
    if (lower.startsWith("zh")) return "zh-CN";
    if (lower.startsWith("ms")) return "ms-MY";
    if (lower.startsWith("en")) return "en";
  }
  return "en";
}

// A tab that got no bridge key (a second tab, a bookmark, a browser started again): it can
// reach nothing, and says how to open Quorlen again.
export function NoAccess() {
  const locale = browserLocale(typeof navigator === "undefined" ? [] : navigator.languages);
  useEffect(() => {
    document.documentElement.lang = resolveLocale(locale);
  }, [locale]);
  return (
    <I18nProvider locale={locale}>
      <NoAccessNotice />
    </I18nProvider>
  );
}

function NoAccessNotice() {
  const { t } = useI18n();
  return (
    <main className="no-access">
      <img src="brand/logo.png" alt={t("app.name")} width={150} height={34} />
      <h1>{t("app.noAccess.title")}</h1>
      <p>{t("app.noAccess.body")}</p>
    </main>
  );
}
