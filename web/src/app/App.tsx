import { useEffect } from "react";
import type { Backend } from "../api/backend";
import { I18nProvider } from "../i18n/I18nProvider";
import { resolveLocale } from "../i18n/catalogue";
import { AppStateProvider, useAppState } from "../state/AppStateProvider";
import { Frame } from "./Frame";

// The whole application; `backend` is only given by tests.
export function App({ backend }: { backend?: Backend }) {
  return (
    <AppStateProvider backend={backend}>
      <LocalizedApp />
    </AppStateProvider>
  );
}

function LocalizedApp() {
  const { snapshot } = useAppState();
  const { locale, theme } = snapshot.settings;
  useEffect(() => {
    document.documentElement.lang = resolveLocale(locale);
    document.documentElement.dataset.theme = theme;
  }, [locale, theme]);
  return (
    <I18nProvider locale={locale}>
      <Frame />
    </I18nProvider>
  );
}
