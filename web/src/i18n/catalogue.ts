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

// A count's forms in a text: "{count, plural, one {# segment} other {# segments}}", each
// locale giving the forms of its own plural rules ("=0" for an exact number may come first);
// "#" is the count in the locale's number format.
export const pluralPattern = /\{([A-Za-z0-9_]+), plural,((?:\s*(?:=\d+|zero|one|two|few|many|other)\s*\{[^{}]*(?:\{[A-Za-z0-9_]+\}[^{}]*)*\})+)\s*\}/g;
const pluralFormPattern = /\s*(=\d+|zero|one|two|few|many|other)\s*\{([^{}]*(?:\{[A-Za-z0-9_]+\}[^{}]*)*)\}/g;

// The forms of one plural argument, by category or "=N".
export function pluralForms(body: string): Map<string, string> {
  return new Map([...body.matchAll(pluralFormPattern)].map((m) => [m[1], m[2]]));
}

function choosePlural(locale: InterfaceLocale, body: string, count: number): string {
  const forms = pluralForms(body);
  const form = forms.get(`=${count}`) ?? forms.get(new Intl.PluralRules(locale).select(count)) ?? forms.get("other") ?? "";
  return form.replace(/#/g, formatNumber(locale, count));
}

// Chinese text keeps a space between Han characters and Latin letters or digits: a value
// filled in next to Han characters gets one where the text has none.
const han = /\p{Script=Han}/u;
const latin = /[A-Za-z0-9]/;
function spacedForChinese(text: string, offset: number, length: number, value: string): string {
  if (value === "") return value;
  const before = text[offset - 1] ?? "";
  const after = text[offset + length] ?? "";
  const lead = han.test(before) && latin.test(value[0]) ? " " : "";
  const trail = han.test(after) && latin.test(value[value.length - 1]) ? " " : "";
  return lead + value + trail;
}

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
  const has = (name: string) => Object.prototype.hasOwnProperty.call(values, name);
  // A count given as text (already formatted) takes the general form.
  const counted = text.replace(pluralPattern, (whole, name: string, body: string) => {
    if (!has(name)) return whole;
    const value = values[name];
    return typeof value === "number" ? choosePlural(locale, body, value) : (pluralForms(body).get("other") ?? "").replace(/#/g, value);
  });
  return counted.replace(placeholderPattern, (whole, name: string, offset: number, source: string) => {
    if (!has(name)) return whole;
    const value = String(values[name]);
    return locale === "zh-CN" ? spacedForChinese(source, offset, whole.length, value) : value;
  });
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

// Whole minutes and seconds, each at least two digits; the minutes are not capped at an
// hour: 3725 s reads 62:05.
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}
