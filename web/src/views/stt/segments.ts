import { isErrorObject } from "../../api/errors";
import type { TranscriptSegment } from "../../api/types";
import { codePointLength, sliceCodePoints } from "../tts/offsets";

// The start of a deleted segment's text on its restore button.
export function restorePreview(text: string): string {
  return sliceCodePoints(text, 0, 45);
}

// Segments not deleted that match the search, compared in lower case; a blank search keeps all.
// The segment `held` (the one being edited) stays whether it matches or not.
export function visibleSegments(
  segments: readonly TranscriptSegment[],
  search: string,
  held: string | null = null,
): TranscriptSegment[] {
  const needle = search.trim() === "" ? null : search.toLowerCase();
  return segments.filter((segment) => {
    if (segment.deleted) return false;
    if (needle === null || segment.id === held) return true;
    return (
      segment.editedText.toLowerCase().includes(needle) ||
      (segment.speakerLabel ?? "").toLowerCase().includes(needle)
    );
  });
}

// The count said beside the transcript: its segments, whatever a search keeps (the search
// line says how many match); null until the end of the transcript is loaded.
export function transcriptCount(transcript: {
  segments: readonly TranscriptSegment[];
  count: number | null;
  searching: boolean;
}): number | null {
  if (transcript.count === null || !transcript.searching) return transcript.count;
  return transcript.segments.reduce((live, segment) => (segment.deleted ? live : live + 1), 0);
}

// Whether a segment's time lies under a live one's: a merge stretches the segment it keeps over
// the one it absorbs, so that one's words are already in the transcript.
function coveredBy(startMs: number, endMs: number, segment: TranscriptSegment): boolean {
  return segment.startMs < endMs && (segment.endMs > startMs || (startMs === endMs && segment.endMs >= endMs));
}

// The deleted segments a restore can bring back: none whose words a live segment already holds
// (as the store refuses them too). Live segments come in position order, which is time order.
export function restorableSegments(segments: readonly TranscriptSegment[]): TranscriptSegment[] {
  const live = segments.filter((s) => !s.deleted);
  const deleted = segments.filter((s) => s.deleted);
  if (deleted.length === 0) return deleted;
  return deleted.filter((d) => !live.some((l) => l.id !== d.id && coveredBy(d.startMs, d.endMs, l)));
}

// A segment arriving live joins the list only when its id is new.
export function appendSegment(segments: readonly TranscriptSegment[], segment: TranscriptSegment): TranscriptSegment[] {
  return segments.some((existing) => existing.id === segment.id) ? (segments as TranscriptSegment[]) : [...segments, segment];
}

const speakerPalette = ["--accent", "--success", "--warning", "--violet", "--cyan"] as const;
const speakerPattern = /^Speaker (10|[1-9])$/;

// Only the labels the store gives ("Speaker 1" to "Speaker 10") are coloured, in turns of five.
export function speakerColour(label: string | null): string | null {
  const match = label === null ? null : speakerPattern.exec(label);
  if (!match) return null;
  return `var(${speakerPalette[(Number(match[1]) - 1) % speakerPalette.length]})`;
}

export interface SplitArguments {
  splitMs: number;
  splitIndex: number;
}

// The middle of the segment and half its characters, both rounded down; null below 2 characters.
export function splitArguments(segment: Pick<TranscriptSegment, "startMs" | "endMs" | "editedText">): SplitArguments | null {
  const count = codePointLength(segment.editedText);
  if (count < 2) return null;
  return {
    splitMs: Math.floor((segment.startMs + segment.endMs) / 2),
    splitIndex: Math.floor(count / 2),
  };
}

// Text rows of a segment's field: one per 92 characters, at least 2.
export function textRows(text: string): number {
  return Math.max(2, Math.ceil(codePointLength(text) / 92));
}

// A change made to a segment (typed, or its `uncertain` mark toggled) that is not stored yet.
export interface LocalEdit {
  editedText: string;
  speakerLabel: string | null;
  uncertain: boolean;
}

// The loaded segments with the local edits over them.
export function withLocalEdits(
  segments: readonly TranscriptSegment[],
  edits: ReadonlyMap<string, LocalEdit>,
): TranscriptSegment[] {
  if (edits.size === 0) return segments as TranscriptSegment[];
  return segments.map((segment) => {
    const edit = edits.get(segment.id);
    return edit ? { ...segment, ...edit } : segment;
  });
}

// The longest speaker name the store keeps, in characters.
export const maxSpeakerLength = 100;

// Whether a speaker name is longer than the store keeps (counted as the store counts it,
// without the white space around it).
export function speakerTooLong(label: string | null): boolean {
  return label !== null && codePointLength(label.trim()) > maxSpeakerLength;
}

// An empty speaker field stores no label.
export function speakerValue(field: string): string | null {
  return field === "" ? null : field;
}

// The field a validation refusal names, or null for any other rejection.
export function refusedField(reason: unknown): string | null {
  if (!isErrorObject(reason) || reason.code !== "validation_failed") return null;
  return reason.safeDetails?.field ?? null;
}
