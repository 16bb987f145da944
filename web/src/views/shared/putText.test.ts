import { describe, expect, it, vi } from "vitest";
import { putText } from "./putText";

// A field holding `before` with the selection [start, end), as the user left it.
function field(before: string, start: number, end = start) {
  const area = document.createElement("textarea");
  document.body.append(area);
  area.value = before;
  area.focus();
  area.setSelectionRange(start, end);
  return area;
}

describe("text put back into a field in use", () => {
  const cases: Array<{ name: string; before: string; after: string; at: [number, number]; expected: [number, number] }> = [
    { name: "a caret before a change stays", before: "one two three", after: "one two three four", at: [3, 3], expected: [3, 3] },
    { name: "a caret after a change moves with the text after it", before: "one three", after: "one two three", at: [6, 6], expected: [10, 10] },
    { name: "a caret after a deletion moves back with its text", before: "one two three", after: "one three", at: [12, 12], expected: [8, 8] },
    { name: "a selection around a change grows with it", before: "one two three", after: "one 2 three", at: [0, 13], expected: [0, 11] },
    { name: "a caret inside a replaced stretch stays inside the new one", before: "say hello world", after: "say hi world", at: [8, 8], expected: [6, 6] },
    { name: "a caret at the very end stays at the end", before: "abc", after: "xabc", at: [3, 3], expected: [4, 4] },
    // The new stretch ends between the two UTF-16 units of one character unless it takes the
    // whole character: the caret clamped to it lands after that character.
    { name: "a caret clamped to the new stretch never lands inside a character", before: "xabcd\u{1F600}", after: "x\u{1FA00}", at: [4, 4], expected: [3, 3] },
    // The common start ends at the caret: what comes in there goes after it.
    { name: "text put in right at the caret leaves the caret before it", before: "abcdefgh", after: "abcdefZgh", at: [6, 6], expected: [6, 6] },
    // The two characters share their first UTF-16 unit: the common start stops before it.
    { name: "a character taken out before the caret, sharing its first unit with the next, leaves the caret before the next", before: "\u{1F600}\u{1F680}", after: "\u{1F680}", at: [2, 2], expected: [0, 0] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const area = field(c.before, ...c.at);
      expect(putText(area, c.after)).toBe(true);
      expect(area.value).toBe(c.after);
      expect([area.selectionStart, area.selectionEnd]).toEqual(c.expected);
      area.remove();
    });
  }

  it("the same text sets nothing: no value written, the selection and its direction as they were", () => {
    const area = field("Shared start.", 2, 6);
    area.setSelectionRange(2, 6, "backward");
    const written = vi.spyOn(area, "value", "set");
    expect(putText(area, "Shared start.")).toBe(false);
    expect(written).not.toHaveBeenCalled();
    expect([area.selectionStart, area.selectionEnd, area.selectionDirection]).toEqual([2, 6, "backward"]);
    area.remove();
  });

  it("other text keeps the selection's direction", () => {
    const area = field("Shared start, old end.", 0, 0);
    area.setSelectionRange(2, 6, "backward");
    expect(putText(area, "Shared start, new end.")).toBe(true);
    expect([area.selectionStart, area.selectionEnd, area.selectionDirection]).toEqual([2, 6, "backward"]);
    area.remove();
  });

  it("other text keeps the field's scroll, which writing a value resets", () => {
    const area = field("line\n".repeat(60), 0);
    // As a browser lays the field out: a value written scrolls it back to the top.
    let scroll = { top: 640, left: 12 };
    const value = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!;
    Object.defineProperties(area, {
      scrollTop: { get: () => scroll.top, set: (top: number) => void (scroll = { ...scroll, top }) },
      scrollLeft: { get: () => scroll.left, set: (left: number) => void (scroll = { ...scroll, left }) },
      value: {
        get: () => value.get!.call(area),
        set: (next: string) => {
          value.set!.call(area, next);
          scroll = { top: 0, left: 0 };
        },
      },
    });
    expect(putText(area, "line\n".repeat(61))).toBe(true);
    expect(area.value).toBe("line\n".repeat(61));
    expect([area.scrollTop, area.scrollLeft]).toEqual([640, 12]);
    area.remove();
  });
});
