import type { ProjectSummary, ProjectType } from "../../api/types";
import type { MessageKey, MessageValues } from "../../i18n/catalogue";
import { codePointLength } from "../tts/offsets";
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

// A title no project of `taken` has, within the store's length: `form(base, number)` for the
// numbers 1, 2, ... until one is free. Only the base is cut, at a whole character, never the
// form's own words, and a cut never leaves a bracket of the base open.
export function uniqueTitle(base: string, taken: readonly string[], form: (base: string, number: number) => string): string {
  const used = new Set(taken.map((other) => other.trim()));
  const trimmed = base.trim();
  // Each number gives a title of its own, so one of the first used.size + 1 is free.
  for (let number = 1; ; number++) {
    let keep = codePointLength(trimmed);
    let title = form(trimmed, number).trim();
    while (codePointLength(title) > maxTitleLength && keep > 0) {
      keep = Math.max(0, keep - (codePointLength(title) - maxTitleLength));
      title = form(cutTitle(trimmed, keep), number).trim();
    }
    if (!used.has(title) || number > used.size) return title;
  }
}

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
const opening = /[\p{Ps}\p{Pi}]/u;
const closing = /[\p{Pe}\p{Pf}]/u;

// The start of `text` in at most `length` code points, whole graphemes, without a bracket the
// cut left open or white space at its end.
export function cutTitle(text: string, length: number): string {
  if (codePointLength(text) <= length) return text;
  let cut = "";
  let points = 0;
  for (const { segment } of graphemes.segment(text)) {
    const size = codePointLength(segment);
    if (points + size > length) break;
    cut += segment;
    points += size;
  }
  // A bracket whose close the cut took away goes with it, and what follows it.
  const open: number[] = [];
  let broken = cut.length;
  for (let at = 0; at < text.length; at++) {
    if (opening.test(text[at])) open.push(at);
    else if (closing.test(text[at])) {
      const from = open.pop();
      if (from !== undefined && from < cut.length && at >= cut.length) broken = Math.min(broken, from);
    }
  }
  const before = cut.slice(0, broken).trimEnd();
  return before !== "" ? before : cut.trimEnd();
}

// The title of a copy of the document titled `title`, which no project of `taken` has.
export function copyTitle(title: string, taken: readonly string[], t: (key: MessageKey, values?: MessageValues) => string): string {
  return uniqueTitle(title, taken, (base, number) =>
    number === 1 ? t("tts.copyTitle", { title: base }) : t("tts.copyTitleNumbered", { title: base, number }),
  );
}

// The title of a speech document made of the notes of the transcript titled `title`.
export function notesCopyTitle(title: string, taken: readonly string[], t: (key: MessageKey, values?: MessageValues) => string): string {
  return uniqueTitle(title, taken, (base, number) =>
    number === 1 ? t("stt.notesCopyTitle", { title: base }) : t("stt.notesCopyTitleNumbered", { title: base, number }),
  );
}
