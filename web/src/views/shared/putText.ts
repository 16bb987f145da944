import { useLayoutEffect, useRef } from "react";

type TextField = HTMLTextAreaElement | HTMLInputElement;

// The change from `before` to `after` as one replaced stretch: the common start and end stay,
// [start, beforeEnd) of `before` became [start, afterEnd) of `after`. Neither edge splits a
// surrogate pair.
export function changedStretch(before: string, after: string): { start: number; beforeEnd: number; afterEnd: number } {
  const shorter = Math.min(before.length, after.length);
  let start = 0;
  while (start < shorter && before.charCodeAt(start) === after.charCodeAt(start)) start++;
  if (start > 0 && start < shorter && isHighSurrogate(before.charCodeAt(start - 1))) start--;
  let end = 0;
  while (end < shorter - start && before.charCodeAt(before.length - 1 - end) === after.charCodeAt(after.length - 1 - end)) end++;
  if (end > 0 && end < shorter - start && isLowSurrogate(before.charCodeAt(before.length - end))) end--;
  return { start, beforeEnd: before.length - end, afterEnd: after.length - end };
}

function isHighSurrogate(code: number) {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLowSurrogate(code: number) {
  return code >= 0xdc00 && code <= 0xdfff;
}

// Where an offset of `before` stands in `after`: before the change it stays, after the change
// it moves with the text after it; inside the replaced stretch it keeps its distance from the
// stretch's start, up to the new stretch's end.
export function mapOffset(offset: number, stretch: ReturnType<typeof changedStretch>): number {
  const { start, beforeEnd, afterEnd } = stretch;
  if (offset <= start) return offset;
  if (offset >= beforeEnd) return offset - beforeEnd + afterEnd;
  return Math.min(offset, afterEnd);
}

// Puts `next` into a field the user may be in: the same text sets nothing; other text keeps the
// caret and selection where they were in the text around them, and the field's scroll.
// Answers whether the text changed.
export function putText(field: TextField, next: string): boolean {
  const before = field.value;
  if (before === next) return false;
  const { selectionStart, selectionEnd, selectionDirection, scrollTop, scrollLeft } = field;
  field.value = next;
  if (selectionStart !== null && selectionEnd !== null) {
    const stretch = changedStretch(before, next);
    field.setSelectionRange(mapOffset(selectionStart, stretch), mapOffset(selectionEnd, stretch), selectionDirection ?? undefined);
  }
  field.scrollTop = scrollTop;
  field.scrollLeft = scrollLeft;
  return true;
}

// A field whose text is `value`, put in through `putText` after each render: give the element
// this ref and neither `value` nor `defaultValue` (React writes either over the caret, the
// second while nothing was typed in). What is typed reaches the field first; a handler that
// takes less than was typed puts its text back itself.
export function usePutText<T extends TextField>(value: string) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (ref.current) putText(ref.current, value);
  });
  return ref;
}
