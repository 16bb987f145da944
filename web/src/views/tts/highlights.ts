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
