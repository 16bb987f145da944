import { describe, expect, it } from "vitest";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { codePointLength } from "../tts/offsets";
import { copyTitle, cutTitle, notesCopyTitle } from "./newDocument";
import { maxTitleLength } from "./TitleLength";

const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
const inLocale = (locale: InterfaceLocale) => (key: string, values?: Record<string, string | number>) => translate(locale, key, values);

describe("a copy's title", () => {
  const long = "å".repeat(maxTitleLength - 2) + "😀😀";
  const cases: Array<[string, InterfaceLocale, string, string[], string]> = [
    ["a title", "en", "Notes", ["Notes"], "Notes (copy)"],
    ["a title whose copies are taken", "en", "  Notes ", ["Notes", "Notes (copy)", " Notes (copy 2) "], "Notes (copy 3)"],
    ["a title", "ms-MY", "Nota", ["Nota"], "Nota (salinan)"],
    ["a title whose copy is taken", "ms-MY", "Nota", ["Nota (salinan)"], "Nota (salinan 2)"],
    ["a title", "zh-CN", "笔记", ["笔记"], "笔记（副本）"],
    ["a title whose copy is taken", "zh-CN", "笔记", ["笔记（副本）"], "笔记（副本 2）"],
    ["a Latin title", "zh-CN", "Notes", ["Notes"], "Notes（副本）"],
    // The words copied are cut, whole characters, so the copy fits the store.
    ["a title of the longest length", "en", long, [long], "å".repeat(maxTitleLength - " (copy)".length) + " (copy)"],
    ["a long title beyond the basic plane", "en", "😀".repeat(maxTitleLength), [], "😀".repeat(maxTitleLength - " (copy)".length) + " (copy)"],
    // A flag is one character of two code points: it goes whole or not at all.
    ["a long title ending in a flag", "en", "a".repeat(192) + "🇲🇾", [], "a".repeat(192) + " (copy)"],
    // A bracket the cut would leave open goes with what follows it.
    ["a long title with brackets", "en", "a".repeat(185) + " (draft four)", [], "a".repeat(185) + " (copy)"],
    ["a long Chinese title with brackets", "zh-CN", "笔".repeat(194) + "《草稿》", [], "笔".repeat(194) + "（副本）"],
  ];
  it.each(cases)("of %s (%s)", (_name, locale, title, taken, expected) => {
    const copy = copyTitle(title, taken, inLocale(locale));
    expect(copy).toBe(expected);
    expect(codePointLength(copy)).toBeLessThanOrEqual(maxTitleLength);
  });

  it("keeps a bracket the title never closed", () => {
    expect(cutTitle("Smile :( and more words", 12)).toBe("Smile :( and");
  });

  // Each copy taken in turn, as three copies of one document are: a long title is cut, and
  // the copy form stays whole, so no number runs into the words.
  const titles: Array<[string, string]> = [
    ["a short title", "Minutes"],
    ["a title near the longest", "w".repeat(maxTitleLength - 4)],
    ["a Chinese title near the longest", "会".repeat(maxTitleLength - 2)],
  ];
  describe.each(locales)("in %s", (locale) => {
    it.each(titles)("gives three copies of %s three titles of their own", (_name, title) => {
      for (const make of [copyTitle, notesCopyTitle]) {
        const taken = [title];
        for (let copy = 0; copy < 3; copy++) {
          const next = make(title, taken, inLocale(locale));
          expect(taken).not.toContain(next);
          expect(codePointLength(next)).toBeLessThanOrEqual(maxTitleLength);
          // Every bracket opened is closed.
          expect(next.match(/[(（]/g)?.length ?? 0).toBe(next.match(/[)）]/g)?.length ?? 0);
          taken.push(next);
        }
      }
    });
  });
});
