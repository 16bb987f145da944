import type { NewPronunciation } from "../../api/types";

export interface PronunciationForm {
  source: string;
  replacement: string;
  scope: "global" | "project";
  projectId: string;
  locale: string;
  engineId: string;
  caseSensitive: boolean;
}

export const emptyForm: PronunciationForm = {
  source: "",
  replacement: "",
  scope: "global",
  projectId: "",
  locale: "",
  engineId: "",
  caseSensitive: false,
};

// The entry a save stores, or null when there is nothing to save: a blank source or
// replacement, or the project scope without a project.
export type RequiredField = "source" | "replacement" | "projectId";

// The fields a rule cannot be saved without that are empty (blank counts as empty), in the
// form's order.
export function missingFields(form: PronunciationForm): RequiredField[] {
  const missing: RequiredField[] = [];
  if (form.source.trim() === "") missing.push("source");
  if (form.replacement.trim() === "") missing.push("replacement");
  if (form.scope === "project" && form.projectId === "") missing.push("projectId");
  return missing;
}

export function entryFromForm(form: PronunciationForm): NewPronunciation | null {
  const source = form.source.trim();
  const replacement = form.replacement.trim();
  if (source === "" || replacement === "") return null;
  if (form.scope === "project" && form.projectId === "") return null;
  const locale = form.locale.trim();
  return {
    source,
    replacement,
    scope: form.scope,
    projectId: form.scope === "project" ? form.projectId : null,
    locale: locale === "" ? null : locale,
    engineId: form.engineId === "" ? null : form.engineId,
    caseSensitive: form.caseSensitive,
  };
}

// The canonical form of a language tag, or null when the tag is not valid.
export function canonicalLocale(tag: string): string | null {
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? null;
  } catch {
    return null;
  }
}

// The sorted set of canonical tags among `tags`; tags that are not valid are dropped.
export function localeChoices(tags: Iterable<string | null | undefined>): string[] {
  const set = new Set<string>();
  for (const tag of tags) {
    if (!tag) continue;
    const canonical = canonicalLocale(tag);
    if (canonical) set.add(canonical);
  }
  return [...set].sort();
}

// "<language name in the interface locale> — <tag>"; the tag alone when no name is known.
export function localeLabel(tag: string, interfaceLocale: string): string {
  let name: string | undefined;
  try {
    name = new Intl.DisplayNames([interfaceLocale], { type: "language" }).of(tag);
  } catch {
    name = undefined;
  }
  return name ? `${name} — ${tag}` : tag;
}
