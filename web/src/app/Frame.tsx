import { useEffect, useRef, useState, type ComponentType } from "react";
import {
  AudioLines,
  BookA,
  FolderKanban,
  Info,
  LayoutDashboard,
  ListOrdered,
  Mic,
  Monitor,
  Moon,
  PlugZap,
  Search,
  Settings,
  Sun,
  type LucideProps,
} from "lucide-react";
import { failureText } from "../api/errors";
import { localeOptions, resolveLocale, type MessageKey } from "../i18n/catalogue";
import { useI18n } from "../i18n/I18nProvider";
import { useAppState, type ViewName } from "../state/AppStateProvider";
import { AboutView } from "../views/about/AboutView";
import { CarriedNotice, CarriedNoticeProvider } from "../views/shared/CarriedNotice";
import { DashboardView } from "../views/dashboard/DashboardView";
import { KeptCopiesSaid } from "../views/shared/keptCopies";
import { ProjectsView } from "../views/projects/ProjectsView";
import { PronunciationView } from "../views/pronunciation/PronunciationView";
import { ProvidersView } from "../views/providers/ProvidersView";
import { QueueView } from "../views/queue/QueueView";
import { SettingsView } from "../views/settings/SettingsView";
import { SttView } from "../views/stt/SttView";
import { TtsView } from "../views/tts/TtsView";

const navigation: ReadonlyArray<{ view: ViewName; label: MessageKey; icon: ComponentType<LucideProps> }> = [
  { view: "dashboard", label: "nav.dashboard", icon: LayoutDashboard },
  { view: "tts", label: "nav.tts", icon: AudioLines },
  { view: "stt", label: "nav.stt", icon: Mic },
  { view: "projects", label: "nav.projects", icon: FolderKanban },
  { view: "queue", label: "nav.queue", icon: ListOrdered },
  { view: "pronunciation", label: "nav.pronunciation", icon: BookA },
  { view: "providers", label: "nav.providers", icon: PlugZap },
  { view: "settings", label: "nav.settings", icon: Settings },
  { view: "about", label: "nav.about", icon: Info },
];

function themeLabel(theme: string): MessageKey {
  if (theme === "dark") return "settings.dark";
  if (theme === "light") return "settings.light";
  return "settings.system";
}

function ThemeIcon({ theme }: { theme: string }) {
  if (theme === "dark") return <Moon size={18} aria-hidden="true" />;
  if (theme === "light") return <Sun size={18} aria-hidden="true" />;
  return <Monitor size={18} aria-hidden="true" />;
}

export function Frame() {
  const { t } = useI18n();
  const state = useAppState();
  const { snapshot, view, setView, loading, error, stopped, updateSettings } = state;
  const settings = snapshot.settings;
  const main = useRef<HTMLElement>(null);
  const shownView = useRef(view);
  const [settingsFailure, setSettingsFailure] = useState<unknown>(null);

  // The main region takes the focus whenever another view is shown.
  useEffect(() => {
    if (shownView.current !== view) {
      shownView.current = view;
      main.current?.focus();
    }
  }, [view]);

  const saveSettings = (change: Partial<typeof settings>) => {
    setSettingsFailure(null);
    updateSettings({ ...settings, ...change }).catch((reason) => setSettingsFailure(reason ?? "null"));
  };

  return (
    <div className="app-frame">
      <a
        className="skip-link"
        href="#main-content"
        onClick={(event) => {
          // The address keeps the view: the link only moves the focus.
          event.preventDefault();
          main.current?.focus();
        }}
      >
        {t("a11y.skipToContent")}
      </a>
      <aside className="sidebar">
        <button type="button" className="brand" onClick={() => setView("dashboard")}>
          <img src="brand/logo.png" alt={t("app.name")} width={150} height={34} />
        </button>
        <nav aria-label={t("a11y.primaryNavigation")}>
          <ul className="nav-list">
            {navigation.map(({ view: target, label, icon: Icon }) => (
              <li key={target}>
                <button
                  type="button"
                  className="nav-item"
                  aria-current={view === target ? "page" : undefined}
                  onClick={() => setView(target)}
                >
                  <Icon size={18} aria-hidden="true" />
                  <span>{t(label)}</span>
                </button>
              </li>
            ))}
          </ul>
        </nav>
      </aside>
      <div className="workspace">
        <header className="top-bar">
          <label className="search-field">
            <Search size={16} aria-hidden="true" />
            <input type="search" placeholder={t("top.search")} aria-label={t("top.search")} />
          </label>
          <select
            className="language-select"
            aria-label={t("settings.language")}
            value={resolveLocale(settings.locale)}
            onChange={(event) => saveSettings({ locale: event.target.value })}
          >
            {localeOptions.map((option) => (
              <option key={option.code} value={option.code}>
                {option.label}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="theme-button"
            onClick={() => saveSettings({ theme: settings.theme === "dark" ? "light" : "dark" })}
          >
            <ThemeIcon theme={settings.theme} />
            <span>{t(themeLabel(settings.theme))}</span>
          </button>
        </header>
        {/* Between the top bar and the scrolling main region, so they stay in view however far
            the view is scrolled. */}
        {stopped && (
          <div className="alert" role="alert">
            {t("app.stopped")}
          </div>
        )}
        {error !== null && (
          <div className="alert" role="alert">
            {failureText(error, t)}
          </div>
        )}
        {settingsFailure !== null && (
          <div className="alert" role="alert">
            {failureText(settingsFailure, t)}
          </div>
        )}
        <CarriedNoticeProvider view={view}>
          <KeptCopiesSaid />
          <main id="main-content" ref={main} tabIndex={-1} className="main-region">
            {/* The project the address named did not open: the view says why, once. */}
            {state.addressRefusal !== null && (
              <p className="notice address-notice" role="status">
                {t(state.addressRefusal)}
              </p>
            )}
            <CarriedNotice />
            {view === "dashboard" && <DashboardView />}
            {view === "projects" && <ProjectsView />}
            {view === "queue" && <QueueView />}
            {view === "pronunciation" && <PronunciationView />}
            {view === "providers" && <ProvidersView />}
            {view === "settings" && <SettingsView />}
            {view === "about" && <AboutView />}
            {view === "tts" && <TtsView />}
            {view === "stt" && <SttView />}
          </main>
        </CarriedNoticeProvider>
        <div className="visually-hidden" aria-live="polite">
          {loading ? t("common.loading") : error !== null ? t("error.generic") : ""}
        </div>
      </div>
    </div>
  );
}
