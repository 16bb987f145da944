import { newProjectLocale } from "../../api/projectLocale";
import type { VoiceSummary } from "../../api/types";

// Mandarin voices may be tagged "cmn" rather than "zh".
const languageAliases: Record<string, string> = { cmn: "zh" };

function normalised(tag: string): string {
  return tag.trim().replace(/_/g, "-").toLowerCase();
}

function languagePart(tag: string): string {
  const language = normalised(tag).split("-")[0];
  return languageAliases[language] ?? language;
}

function voiceTags(voice: VoiceSummary): string[] {
  return [voice.language, ...voice.languages].filter((tag) => tag !== "" && tag !== "multilingual");
}

// The voice a document starts with: the first voice tagged with the document's language,
// else the first of that language, else the first voice of the list. The project's locale
// comes first, but for the one every new project is given, which says nothing of what is
// written in it: when that is of another language than the page's, the page's language,
// which the user writes in, comes first.
export function defaultVoice(
  voices: readonly VoiceSummary[],
  projectLocale: string | null,
  pageLocale: string,
): VoiceSummary | null {
  const wanted: Array<(voice: VoiceSummary) => boolean> = [];
  const pageFirst =
    projectLocale === null || (projectLocale === newProjectLocale && languagePart(projectLocale) !== languagePart(pageLocale));
  for (const locale of pageFirst ? [pageLocale, projectLocale] : [projectLocale, pageLocale]) {
    if (!locale) continue;
    const exact = normalised(locale);
    const language = languagePart(locale);
    wanted.push((voice) => voiceTags(voice).some((tag) => normalised(tag) === exact));
    wanted.push((voice) => voiceTags(voice).some((tag) => languagePart(tag) === language));
  }
  for (const matches of wanted) {
    const found = voices.find(matches);
    if (found) return found;
  }
  return voices[0] ?? null;
}
