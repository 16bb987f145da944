import type { ProjectSummary, ProjectType } from "../../api/types";
import type { MessageKey, MessageValues } from "../../i18n/catalogue";
import { codePointLength, sliceCodePoints } from "../tts/offsets";
import { maxTitleLength } from "./TitleLength";

// A new speech document: a new project titled with the name of a new document (a noun, not the
// button's words), opened.
export async function startNewDocument(
  createProject: (type: ProjectType, title: string) => Promise<ProjectSummary>,
  openProject: (project: ProjectSummary) => void,
  t: (key: MessageKey) => string,
): Promise<void> {
  openProject(await createProject("tts_document", t("tts.title")));
}

// The title of a copy of the document titled `title`, which no project of `taken` has: the
// copy form, again over the last while that one is taken. The words copied are cut (never
// the form's own) so that the whole fits the store.
export function copyTitle(title: string, taken: readonly string[], t: (key: MessageKey, values?: MessageValues) => string): string {
  const used = new Set(taken.map((other) => other.trim()));
  const form = (base: string) => {
    const whole = t("tts.copyTitle", { title: base }).trim();
    const over = codePointLength(whole) - maxTitleLength;
    return over > 0 ? t("tts.copyTitle", { title: sliceCodePoints(base, 0, codePointLength(base) - over).trimEnd() }).trim() : whole;
  };
  let next = form(title.trim());
  // A cut title can come back to itself; each turn takes one title that is used.
  for (let turn = 0; turn < used.size && used.has(next); turn++) next = form(next);
  return next;
}
