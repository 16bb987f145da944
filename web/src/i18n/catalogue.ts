import { en, type MessageKey } from "./messages/en";
import { msMY } from "./messages/ms-MY";
import { zhCN } from "./messages/zh-CN";

export type { MessageKey };
export type InterfaceLocale = "en" | "zh-CN" | "ms-MY";

export const catalogues: Record<InterfaceLocale, Record<MessageKey, string>> = {
  en,
  "zh-CN": zhCN,
  "ms-MY": msMY,
};

// The language choices, labelled the same whatever the active locale.
export const localeOptions: ReadonlyArray<{ code: InterfaceLocale; label: string }> = [
  { code: "en", label: "English" },
  { code: "zh-CN", label: "简体中文" },
  { code: "ms-MY", label: "Bahasa Melayu" },
];

export function isInterfaceLocale(value: string): value is InterfaceLocale {
  return Object.prototype.hasOwnProperty.call(catalogues, value);
}

// A stored locale that is none of the three shows the English catalogue.
export function resolveLocale(value: string): InterfaceLocale {
  return isInterfaceLocale(value) ? value : "en";
}

export type MessageValues = Record<string, string | number>;

export const placeholderPattern = /\{([A-Za-z0-9_]+)\}/g;

// Looks a key up in one catalogue and fills the placeholders named in values; others stay
// as written. A key missing from the catalogue shows as itself.
export function translate(
  locale: InterfaceLocale,
  key: string,
  values?: MessageValues,
): string {
  const catalogue = catalogues[locale] as Record<string, string>;
  const text = Object.prototype.hasOwnProperty.call(catalogue, key) ? catalogue[key] : key;
  if (!values) return text;
  return text.replace(placeholderPattern, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function formatNumber(locale: InterfaceLocale, value: number): string {
  return new Intl.NumberFormat(locale).format(value);
}

export function formatDate(locale: InterfaceLocale, time: number): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(new Date(time));
}

const megabyte = 1048576;

export function formatFileSize(locale: InterfaceLocale, bytes: number): string {
  const [value, unit] = bytes < megabyte ? [bytes / 1024, "kilobyte"] : [bytes / megabyte, "megabyte"];
  return new Intl.NumberFormat(locale, {
    style: "unit",
    unit,
    maximumFractionDigits: 1,
  }).format(value);
}

// Whole minutes and seconds, each at least two digits: 3725 s reads 62:05.
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}
