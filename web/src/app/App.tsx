import { useEffect, useState } from "react";
import { createBackend, type Backend } from "../api/backend";
import { I18nProvider } from "../i18n/I18nProvider";
import { resolveLocale } from "../i18n/catalogue";
import { AppStateProvider, useAppState } from "../state/AppStateProvider";
import { Frame } from "./Frame";
import { NoAccess } from "./NoAccess";

// The whole application; `backend` is only given by tests.
export function App({ backend: given }: { backend?: Backend }) {
  const [backend] = useState<Backend>(() => given ?? createBackend());
  // A tab without the key is answered nothing: it shows no views, as if the work were gone.
  if (backend.inShell && backend.hasAccess === false) return <NoAccess />;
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
