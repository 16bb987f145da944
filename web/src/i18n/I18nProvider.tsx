import { createContext, useContext, useMemo, type ReactNode } from "react";
import {
  formatDate,
  formatDuration,
  formatFileSize,
  formatNumber,
  resolveLocale,
  translate,
  type InterfaceLocale,
  type MessageKey,
  type MessageValues,
} from "./catalogue";

export interface I18n {
  locale: InterfaceLocale;
  t(key: MessageKey | string, values?: MessageValues): string;
  formatNumber(value: number): string;
  formatDate(time: number): string;
  formatFileSize(bytes: number): string;
  formatDuration(seconds: number): string;
}

const I18nContext = createContext<I18n | null>(null);

// Renders every text below it in the catalogue of `locale` (a stored locale that is not one
// of the three interface locales shows English).
export function I18nProvider({ locale, children }: { locale: string; children: ReactNode }) {
  const active = resolveLocale(locale);
  const value = useMemo<I18n>(
    () => ({
      locale: active,
      t: (key, values) => translate(active, key, values),
      formatNumber: (n) => formatNumber(active, n),
      formatDate: (time) => formatDate(active, time),
      formatFileSize: (bytes) => formatFileSize(active, bytes),
      formatDuration,
    }),
    [active],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider");
  return value;
}
