import { codePoints, hasSurrogates } from "./offsets";
import type { EffectKind, TtsTextEffect } from "../../api/types";

export interface Span {
  start: number;
  end: number;
}

// The lengths of the common beginning and of the common end after it, in code points.
function commonEnds(before: string, after: string): { prefix: number; suffix: number; oldLength: number; newLength: number } {
  // Without surrogates code points are UTF-16 units, compared in place.
  const units = !hasSurrogates(before) && !hasSurrogates(after);
  const oldChars: ArrayLike<string> = units ? before : codePoints(before);
  const newChars: ArrayLike<string> = units ? after : codePoints(after);
  let prefix = 0;
  while (prefix < oldChars.length && prefix < newChars.length && oldChars[prefix] === newChars[prefix]) prefix++;
  let suffix = 0;
  while (
    suffix < oldChars.length - prefix &&
    suffix < newChars.length - prefix &&
    oldChars[oldChars.length - 1 - suffix] === newChars[newChars.length - 1 - suffix]
  )
    suffix++;
  return { prefix, suffix, oldLength: oldChars.length, newLength: newChars.length };
}

// Keeps the effects on the same characters when `before` becomes `after`.
export function moveEffects(before: string, after: string, effects: readonly TtsTextEffect[]): TtsTextEffect[] {
  if (effects.length === 0) return effects as TtsTextEffect[];
  const { prefix, suffix, oldLength, newLength } = commonEnds(before, after);
  const oldEnd = oldLength - suffix;
  const newEnd = newLength - suffix;
  const delta = newEnd - oldEnd;
  const length = newLength;
  const moved: TtsTextEffect[] = [];
  for (const effect of effects) {
    let start: number;
    let end: number;
    if (effect.end <= prefix) {
      ({ start, end } = effect);
    } else if (effect.start >= oldEnd) {
      start = effect.start + delta;
      end = effect.end + delta;
    } else {
      start = Math.min(effect.start, prefix);
      end = effect.end > oldEnd ? effect.end + delta : newEnd;
    }
    start = Math.min(Math.max(start, 0), length);
    end = Math.min(Math.max(end, start), length);
    if (start < end) moved.push({ ...effect, start, end });
  }
  return moved;
}

export type AddOutcome =
  | { kind: "added"; effects: TtsTextEffect[] }
  | { kind: "noSelection" }
  | { kind: "overlap" };

function sameSpan(a: Span, b: Span): boolean {
  return a.start === b.start && a.end === b.end;
}

export function sortEffects(effects: TtsTextEffect[]): TtsTextEffect[] {
  return [...effects].sort((a, b) => a.start - b.start || a.end - b.end);
}

// Adds an effect on a span, replacing one of the same kind there (mute and beep replace each other).
export function addEffect(
  effects: readonly TtsTextEffect[],
  kind: EffectKind,
  value: string | null,
  span: Span | null,
  voiceLocale: string | null = null,
): AddOutcome {
  if (!span || span.start >= span.end) return { kind: "noSelection" };
  const overlapping = effects.some(
    (e) => e.start < span.end && span.start < e.end && !sameSpan(e, span),
  );
  if (overlapping) return { kind: "overlap" };
  const replaced = new Set<EffectKind>(kind === "mute" || kind === "beep" ? ["mute", "beep"] : [kind]);
  const kept = effects.filter((e) => !(sameSpan(e, span) && replaced.has(e.kind)));
  return {
    kind: "added",
    effects: sortEffects([...kept, { start: span.start, end: span.end, kind, value, voiceLocale }]),
  };
}

export function removeSpanEffects(effects: readonly TtsTextEffect[], span: Span, kind?: EffectKind): TtsTextEffect[] {
  return effects.filter((e) => !(sameSpan(e, span) && (kind === undefined || e.kind === kind)));
}

export function spanEffects(effects: readonly TtsTextEffect[], span: Span): TtsTextEffect[] {
  return effects.filter((e) => sameSpan(e, span));
}

// The effects wholly inside a span, moved so that the span starts at 0.
export function effectsWithin(effects: readonly TtsTextEffect[], span: Span): TtsTextEffect[] {
  return effects
    .filter((e) => e.start >= span.start && e.end <= span.end)
    .map((e) => ({ ...e, start: e.start - span.start, end: e.end - span.start }));
}
