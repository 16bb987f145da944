export function ProgressBar({ value, max, label }: { value: number; max: number; label: string }) {
  return <progress className="progress" value={Math.min(value, max > 0 ? max : 1)} max={max > 0 ? max : 1} aria-label={label} />;
}
