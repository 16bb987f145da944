import { moveEffects } from "./effects";
import type { TtsTextEffect } from "../../api/types";

// Selections and results are in the editor's UTF-16 positions.
export interface Replaced {
  text: string;
  effects: TtsTextEffect[];
  selectionStart: number;
  selectionEnd: number;
}

function replaceAt(text: string, effects: TtsTextEffect[], at: number, find: string, replacement: string): Replaced {
  const next = text.slice(0, at) + replacement + text.slice(at + find.length);
  return {
    text: next,
    effects: moveEffects(text, next, effects),
    selectionStart: at,
    selectionEnd: at + replacement.length,
  };
}

// The selected occurrence, else the next one after the selection, else the first; null without one.
export function replaceNext(
  text: string,
  effects: TtsTextEffect[],
  find: string,
  replacement: string,
  selectionStart: number,
  selectionEnd: number,
): Replaced | null {
  if (find === "") return null;
  let at: number;
  if (text.slice(selectionStart, selectionEnd) === find) at = selectionStart;
  else {
    at = text.indexOf(find, selectionEnd);
    if (at < 0) at = text.indexOf(find);
  }
  return at < 0 ? null : replaceAt(text, effects, at, find, replacement);
}

export function replaceAll(
  text: string,
  effects: TtsTextEffect[],
  find: string,
  replacement: string,
): Replaced | null {
  if (find === "") return null;
  let at = text.indexOf(find);
  if (at < 0) return null;
  let current: Replaced = { text, effects, selectionStart: 0, selectionEnd: 0 };
  while (at >= 0) {
    current = replaceAt(current.text, current.effects, at, find, replacement);
    at = current.text.indexOf(find, current.selectionEnd);
  }
  return current;
}

// The one span where two texts differ: what stands between their common start and common end
// in the first, and what the second has there.
export function changedSpan(before: string, after: string): { start: number; end: number; inserted: string } {
  let start = 0;
  const shorter = Math.min(before.length, after.length);
  while (start < shorter && before[start] === after[start]) start++;
  // Never between the two halves of a character.
  if (start > 0 && isHighSurrogate(before.charCodeAt(start - 1))) start--;
  let tail = 0;
  while (tail < shorter - start && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  if (tail > 0 && isHighSurrogate(before.charCodeAt(before.length - 1 - tail))) tail--;
  return { start, end: before.length - tail, inserted: after.slice(start, after.length - tail) };
}

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}
