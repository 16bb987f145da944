// The white space of /\s/, by UTF-16 unit.
function isBlank(unit: number): boolean {
  if (unit <= 0x20) return unit === 0x20 || (unit >= 0x09 && unit <= 0x0d);
  if (unit < 0xa0) return false;
  return (
    unit === 0xa0 ||
    unit === 0x1680 ||
    (unit >= 0x2000 && unit <= 0x200a) ||
    unit === 0x2028 ||
    unit === 0x2029 ||
    unit === 0x202f ||
    unit === 0x205f ||
    unit === 0x3000 ||
    unit === 0xfeff
  );
}

const lineEnds = new Set([0x0a, 0x0b, 0x0c, 0x0d, 0x85, 0x2028, 0x2029]);
const sentenceEnds = new Set([0x21, 0x2e, 0x3f, 0x3002, 0xff01, 0xff0e, 0xff1f, 0xff61]);
// A character that joins the one before it into a word: nothing is cut before one.
const joining = /^[\p{M}\p{Cf}\uDC00-\uDFFF]/u;
// A piece past this many units ends at its next blank, and past twice it anywhere.
const longPiece = 256;

// The text in pieces that no word spans, cut where one key changes only the piece it is in:
// after a line end, and after a sentence's end once a blank or another character follows it.
// A piece that runs long without either ends at a blank, or at last anywhere (a word of more
// than 512 units may then count twice). The browser's segmenter takes time that grows faster
// than the text it is given, so pieces also keep a long text quick to count.
export function wordPieces(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  for (let i = 1; i < text.length; i++) {
    const before = text.charCodeAt(i - 1);
    const length = i - start;
    const cut =
      lineEnds.has(before) ||
      (sentenceEnds.has(before) && (before >= 0x3000 || isBlank(text.charCodeAt(i)))) ||
      (length >= longPiece && isBlank(before)) ||
      length >= 2 * longPiece;
    if (cut && !joining.test(text[i])) {
      pieces.push(text.slice(start, i));
      start = i;
    }
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

// Counts words as the locale's own word breaks find them (Chinese and Japanese have no blanks
// between words). The counts of the pieces of the last text counted are kept, so counting the
// text again after a key segments only the piece the key changed.
export class WordCounter {
  private readonly segmenter: Intl.Segmenter;
  private counts = new Map<string, number>();

  // A locale that is no language tag counts by the default word breaks.
  constructor(locale: string) {
    let segmenter: Intl.Segmenter;
    try {
      segmenter = new Intl.Segmenter(locale, { granularity: "word" });
    } catch {
      segmenter = new Intl.Segmenter(undefined, { granularity: "word" });
    }
    this.segmenter = segmenter;
  }

  count(text: string): number {
    const counts = new Map<string, number>();
    let total = 0;
    for (const piece of wordPieces(text)) {
      let words = counts.get(piece) ?? this.counts.get(piece);
      if (words === undefined) {
        words = 0;
        for (const segment of this.segmenter.segment(piece)) if (segment.isWordLike) words++;
      }
      counts.set(piece, words);
      total += words;
    }
    this.counts = counts;
    return total;
  }
}

export function wordCount(text: string, locale: string): number {
  return new WordCounter(locale).count(text);
}

// Characters in UTF-16 units, as the editor counts them.
export function characterCount(text: string): number {
  return text.length;
}

// The time the counted words take at 180 a minute times the rate, with the pause after each
// but the last.
export function estimatedSeconds(words: number, rate: number, wordPauseMs: number): number {
  if (words === 0) return 0;
  return Math.max(1, Math.round((words / (180 * rate)) * 60 + ((words - 1) * wordPauseMs) / 1000));
}

export { formatDuration } from "../../i18n/catalogue";
