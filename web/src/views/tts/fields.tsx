import type { ReactNode } from "react";

// A labelled range input with its shown value.
export function slider(label: string, min: number, max: number, step: number, value: number, set: (v: number) => void, shown: string) {
  return (
    <label className="tts-slider">
      <span>{label}</span>
      <input type="range" min={min} max={max} step={step} value={value} onChange={(e) => set(Number(e.target.value))} />
      <output>{shown}</output>
    </label>
  );
}

// A labelled select of [value, label] options.
export function select(label: string, value: string, options: Array<[string, string]>, set: (v: string) => void): ReactNode {
  return (
    <label className="tts-field">
      <span>{label}</span>
      <select value={value} onChange={(e) => set(e.target.value)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
}
