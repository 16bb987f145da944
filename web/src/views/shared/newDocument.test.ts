import { describe, expect, it } from "vitest";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { codePointLength } from "../tts/offsets";
import { copyTitle } from "./newDocument";
import { maxTitleLength } from "./TitleLength";

describe("a copy's title", () => {
  const long = "å".repeat(maxTitleLength - 2) + "😀😀";
  const cases: Array<[string, InterfaceLocale, string, string[], string]> = [
    ["a title", "en", "Notes", ["Notes"], "Notes (copy)"],
    ["a title whose copies are taken", "en", "  Notes ", ["Notes", "Notes (copy)", " Notes (copy) (copy) "], "Notes (copy) (copy) (copy)"],
    ["a title", "ms-MY", "Nota", ["Nota"], "Nota (salinan)"],
    ["a title", "zh-CN", "笔记", ["笔记"], "笔记（副本）"],
    ["a Latin title", "zh-CN", "Notes", ["Notes"], "Notes（副本）"],
    // The words copied are cut, whole characters, so the copy fits the store.
    ["a title of the longest length", "en", long, [long], "å".repeat(maxTitleLength - " (copy)".length) + " (copy)"],
    ["a long title beyond the basic plane", "en", "😀".repeat(maxTitleLength), [], "😀".repeat(maxTitleLength - " (copy)".length) + " (copy)"],
  ];
  it.each(cases)("of %s (%s)", (_name, locale, title, taken, expected) => {
    const copy = copyTitle(title, taken, (key, values) => translate(locale, key, values));
    expect(copy).toBe(expected);
    expect(codePointLength(copy)).toBeLessThanOrEqual(maxTitleLength);
  });
});
