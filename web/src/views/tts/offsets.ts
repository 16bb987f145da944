// The editor counts UTF-16 units; effects count code points. In a text without surrogates
// (most texts) the two are the same, and nothing needs to walk it.

const surrogate = /[\uD800-\uDFFF]/;

export function hasSurrogates(text: string): boolean {
  return surrogate.test(text);
}

export function codePoints(text: string): string[] {
  return Array.from(text);
}

export function codePointLength(text: string): number {
  if (!hasSurrogates(text)) return text.length;
  let length = 0;
  for (const _ of text) length += 1;
  return length;
}

// The code-point offset of a UTF-16 position (a position inside a pair counts the pair whole).
export function toCodePoint(text: string, utf16: number): number {
  if (!hasSurrogates(text)) return Math.min(Math.max(utf16, 0), text.length);
  let units = 0;
  let points = 0;
  for (const char of text) {
    if (units >= utf16) break;
    units += char.length;
    points += 1;
  }
  return points;
}

export function toUtf16(text: string, codePoint: number): number {
  if (!hasSurrogates(text)) return Math.min(Math.max(codePoint, 0), text.length);
  let units = 0;
  let points = 0;
  for (const char of text) {
    if (points >= codePoint) break;
    units += char.length;
    points += 1;
  }
  return units;
}

export function sliceCodePoints(text: string, start: number, end: number): string {
  if (!hasSurrogates(text)) return text.slice(Math.max(start, 0), Math.max(end, 0));
  return codePoints(text).slice(start, end).join("");
}
