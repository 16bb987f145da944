import { codePoints, hasSurrogates } from "./offsets";
import type { EffectKind, TtsTextEffect } from "../../api/types";

export const effectColours: Record<EffectKind, string> = {
  say_as: "#7c3aed",
  mute: "#64748b",
  beep: "#dc2626",
  rate: "#2563eb",
  pitch: "#9333ea",
  volume: "#0891b2",
  emphasis: "#d97706",
  style: "#db2777",
  voice_effect: "#ea580c",
  soft: "#0f766e",
  breath: "#0284c7",
  whisper: "#4f46e5",
  drc: "#16a34a",
  timbre: "#c026d3",
  voice: "#1d4ed8",
};

export type Piece =
  | { kind: "text"; text: string }
  | { kind: "mark"; text: string; background: string; label: string };

export function markBackground(kinds: EffectKind[]): string {
  if (kinds.length === 1) return `${effectColours[kinds[0]]}38`;
  const band = 100 / kinds.length;
  const stops = kinds.map((kind, i) => {
    const colour = `${effectColours[kind]}45`;
    return `${colour} ${(i * band).toFixed(2)}% ${((i + 1) * band).toFixed(2)}%`;
  });
  return `linear-gradient(135deg, ${stops.join(", ")})`;
}

// The overlay's pieces: plain text, and one mark per run of consecutive effects with the same span.
export function highlightPieces(text: string, effects: readonly TtsTextEffect[]): Piece[] {
  // Without surrogates the text is sliced where it stands.
  const chars: { length: number; slice(start: number, end?: number): string | string[] } = hasSurrogates(text)
    ? codePoints(text)
    : text;
  const join = (part: string | string[]) => (typeof part === "string" ? part : part.join(""));
  const groups: Array<{ start: number; end: number; kinds: EffectKind[]; numbers: number[] }> = [];
  effects.forEach((effect, index) => {
    const last = groups[groups.length - 1];
    if (last && last.start === effect.start && last.end === effect.end) {
      last.kinds.push(effect.kind);
      last.numbers.push(index + 1);
    } else groups.push({ start: effect.start, end: effect.end, kinds: [effect.kind], numbers: [index + 1] });
  });
  const pieces: Piece[] = [];
  let at = 0;
  for (const group of groups) {
    const start = Math.max(group.start, at);
    const end = Math.min(group.end, chars.length);
    if (end <= start) continue;
    if (start > at) pieces.push({ kind: "text", text: join(chars.slice(at, start)) });
    pieces.push({
      kind: "mark",
      text: join(chars.slice(start, end)),
      background: markBackground(group.kinds),
      label: group.numbers.join(" · "),
    });
    at = end;
  }
  let rest = join(chars.slice(at));
  if (text.endsWith("\n")) rest += "\u200b";
  if (rest !== "") pieces.push({ kind: "text", text: rest });
  return pieces;
}

// The pieces by line of the text: the overlay lays out each line as a block of its own, so an
// edit lays out again only the lines it changed.
export function highlightLines(pieces: readonly Piece[]): Piece[][] {
  const lines: Piece[][] = [[]];
  for (const piece of pieces) {
    const parts = piece.text.split("\n");
    parts.forEach((part, i) => {
      if (i > 0) lines.push([]);
      if (part !== "") lines[lines.length - 1].push({ ...piece, text: part });
    });
  }
  return lines;
}

export function sameLine(a: readonly Piece[], b: readonly Piece[]): boolean {
  return (
    a.length === b.length &&
    a.every((piece, i) => {
      const other = b[i];
      if (piece.kind !== other.kind || piece.text !== other.text) return false;
      return piece.kind === "text" || (other.kind === "mark" && piece.background === other.background && piece.label === other.label);
    })
  );
}

// The lines the overlay draws: those up to the last mark, the last of them ending with its
// mark. The text after it is never seen (the overlay's text is transparent), so it is not laid
// out at all: a key typed there, or in a text without effects, costs the overlay nothing.
export function markedLines(lines: readonly Piece[][]): Piece[][] {
  let last = lines.length - 1;
  while (last >= 0 && !lines[last].some((piece) => piece.kind === "mark")) last--;
  if (last < 0) return [];
  const tail = lines[last];
  let end = tail.length;
  while (tail[end - 1].kind !== "mark") end--;
  return [...lines.slice(0, last), end === tail.length ? tail : tail.slice(0, end)];
}

// Keys for `next` lines that follow them from `before` (with `beforeKeys`): the lines kept at
// the start and at the end keep theirs, so a line added or removed renders only itself; the
// changed ones in between take the keys of those they replace in turn, and new ones `fresh`.
export function lineKeys(
  before: readonly Piece[][],
  beforeKeys: readonly number[],
  next: readonly Piece[][],
  fresh: () => number,
): number[] {
  let head = 0;
  while (head < before.length && head < next.length && sameLine(before[head], next[head])) head++;
  let tail = 0;
  while (
    tail < before.length - head &&
    tail < next.length - head &&
    sameLine(before[before.length - 1 - tail], next[next.length - 1 - tail])
  )
    tail++;
  const keys = beforeKeys.slice(0, head);
  const replaced = before.length - head - tail;
  for (let i = 0; i < next.length - head - tail; i++) keys.push(i < replaced ? beforeKeys[head + i] : fresh());
  keys.push(...beforeKeys.slice(before.length - tail));
  return keys;
}
