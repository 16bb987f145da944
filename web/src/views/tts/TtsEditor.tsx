import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { TtsTextEffect, VoiceSummary } from "../../api/types";
import { characterCount, estimatedSeconds, formatDuration } from "./counters";
import type { Span } from "./effects";
import { effectColours, highlightLines, highlightPieces, lineKeys, markedLines, sameLine, type Piece } from "./highlights";
import { sliceCodePoints } from "./offsets";
import { putText } from "../shared/putText";

// The text and effects as the highlights and the counters show them: a frame behind the
// editor while keys come, so that work stays off the key's path.
export interface ShownDocument {
  text: string;
  effects: readonly TtsTextEffect[];
  words: number;
}

export interface TtsEditorProps {
  text: string;
  effects: readonly TtsTextEffect[];
  shown: ShownDocument;
  voices: readonly VoiceSummary[];
  rate: number;
  wordPauseMs: number;
  readOnly: boolean;
  // True until the opened project's document has loaded.
  loading: boolean;
  editorRef: RefObject<HTMLTextAreaElement | null>;
  onEdit(next: string): void;
  // Ctrl or Command with Enter.
  onSpeak(): void;
  // A secondary click on the selection (null when it is empty) or on a legend entry.
  onMenu(span: Span | null, pointer: { x: number; y: number }): void;
  onRemoveEffect(index: number): void;
  // The editor's selection in code points, or null when it is empty.
  selectionSpan(): Span | null;
}

// One line of the highlights; an empty one still takes its line's height.
const OverlayLine = memo(
  function OverlayLine({ pieces }: { pieces: Piece[] }) {
    if (pieces.length === 0) return <div>{"\u200b"}</div>;
    return (
      <div>
        {pieces.map((piece, i) =>
          piece.kind === "text" ? (
            piece.text
          ) : (
            <mark key={i} style={{ background: piece.background }} data-label={piece.label}>
              {piece.text}
            </mark>
          ),
        )}
      </div>
    );
  },
  (before, after) => sameLine(before.pieces, after.pieces),
);

// Keys of the overlay's lines that stay with each line across edits.
function useLineKeys(lines: readonly Piece[][]): number[] {
  const held = useRef<{ lines: readonly Piece[][]; keys: number[]; next: number }>({ lines: [], keys: [], next: 0 });
  return useMemo(() => {
    const last = held.current;
    const keys = lineKeys(last.lines, last.keys, lines, () => last.next++);
    held.current = { lines, keys, next: last.next };
    return keys;
  }, [lines]);
}

// The document editor: the text, the highlights of its effects behind it, the effect legend
// and the counters.
export function TtsEditor(props: TtsEditorProps) {
  const { t, formatNumber } = useI18n();
  const { text, effects, shown, voices, editorRef } = props;
  const overlay = useRef<HTMLDivElement>(null);
  const lines = useMemo(
    () => (shown.effects.length === 0 ? [] : markedLines(highlightLines(highlightPieces(shown.text, shown.effects)))),
    [shown.text, shown.effects],
  );
  const keys = useLineKeys(lines);
  // The editor holds its own value: React would write a controlled one's default value (its
  // whole text again) on every key. A text that changes otherwise (a load, a reading-again, a
  // replacement) is put in here, the caret kept where it was in the text around it.
  useLayoutEffect(() => {
    if (editorRef.current) putText(editorRef.current, text);
  }, [text, editorRef]);
  const estimate = estimatedSeconds(shown.words, props.rate, props.wordPauseMs);
  // Keys that reach the editor before its document is in are not taken: it says so there.
  const [typedEarly, setTypedEarly] = useState(false);
  useEffect(() => {
    if (!props.loading) setTypedEarly(false);
  }, [props.loading]);

  return (
    <>
      <div className="tts-editor">
        {/* Moved with the editor's scroll: it may be shorter than the text. */}
        <div className="tts-overlay" aria-hidden="true">
          <div ref={overlay}>
            {lines.map((line, i) => (
              <OverlayLine key={keys[i]} pieces={line} />
            ))}
          </div>
        </div>
        <textarea
          ref={editorRef}
          aria-label={t("tts.document")}
          readOnly={props.readOnly}
          aria-busy={props.loading}
          placeholder={props.loading ? t("tts.documentOpening") : undefined}
          onPaste={() => {
            if (props.loading) setTypedEarly(true);
          }}
          onChange={(e) => {
            // A read-only editor keeps its text whatever reaches it.
            if (props.readOnly) putText(e.currentTarget, text);
            else props.onEdit(e.currentTarget.value);
          }}
          onScroll={(e) => {
            if (overlay.current) overlay.current.style.transform = `translateY(${-e.currentTarget.scrollTop}px)`;
          }}
          onKeyDown={(e) => {
            const typing = [...e.key].length === 1 || e.key === "Enter" || e.key === "Backspace" || e.key === "Delete";
            if (props.loading && typing && !e.ctrlKey && !e.metaKey && !e.altKey) setTypedEarly(true);
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              props.onSpeak();
            }
          }}
          onContextMenu={(e) => {
            const span = props.selectionSpan();
            if (span) e.preventDefault();
            props.onMenu(span, { x: e.clientX, y: e.clientY });
          }}
        />
      </div>
      {typedEarly && props.loading && (
        <p className="tts-opening" role="status">
          {t("tts.documentOpening")}
        </p>
      )}
      {effects.length > 0 && (
        <section className="tts-legend" aria-label={t("tts.effectLegend")}>
          <h2>{t("tts.effectLegend")}</h2>
          <ul>
            {effects.map((effect, i) => (
              <li key={`${effect.start}-${effect.end}-${effect.kind}`}>
                <button
                  type="button"
                  title={t("tts.removeEffect")}
                  onClick={() => props.onRemoveEffect(i)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    props.onMenu(effect, { x: e.clientX, y: e.clientY });
                  }}
                >
                  <span className="tts-swatch" style={{ background: effectColours[effect.kind] }} />
                  {i + 1} {t(`tts.effect.${effect.kind}`)} “{sliceCodePoints(text, effect.start, effect.end)}”
                  {effect.value !== null &&
                    ` ${effect.kind === "voice" ? (voices.find((v) => v.id === effect.value)?.displayName ?? effect.value) : effect.value}`}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <footer className="tts-counters">
        <span>
          {t("tts.words")}: {formatNumber(shown.words)}
        </span>
        <span>
          {t("tts.characters")}: {formatNumber(characterCount(shown.text))}
        </span>
        <span>
          {t("tts.estimatedDuration")}: {formatDuration(estimate)}
        </span>
      </footer>
    </>
  );
}
