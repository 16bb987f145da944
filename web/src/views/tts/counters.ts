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

// The blank-separated words, counted without building them.
export function wordCount(text: string): number {
  let words = 0;
  let inWord = false;
  for (let i = 0; i < text.length; i++) {
    const blank = isBlank(text.charCodeAt(i));
    if (!blank && !inWord) words++;
    inWord = !blank;
  }
  return words;
}

// Characters in UTF-16 units, as the editor counts them.
export function characterCount(text: string): number {
  return text.length;
}

export function estimatedSeconds(words: number, rate: number, wordPauseMs: number): number {
  if (words === 0) return 0;
  return Math.max(1, Math.round((words / (180 * rate)) * 60 + ((words - 1) * wordPauseMs) / 1000));
}

export { formatDuration } from "../../i18n/catalogue";
