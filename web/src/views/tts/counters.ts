export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

// Characters in UTF-16 units, as the editor counts them.
export function characterCount(text: string): number {
  return text.length;
}

export function estimatedSeconds(words: number, rate: number, wordPauseMs: number): number {
  if (words === 0) return 0;
  return Math.max(1, Math.round((words / (180 * rate)) * 60 + ((words - 1) * wordPauseMs) / 1000));
}

export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}
