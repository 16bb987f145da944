import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import type { SttInterim, TranscriptSegment } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { maxSpeakerLength, restorePreview, speakerColour, speakerValue, textRows, transcriptCount, type LocalEdit } from "./segments";
import { useKeptInView } from "../shared/Notice";
import { formatClock } from "./session";
import { usePutText } from "../shared/putText";
import type { RefusedAction, Transcript } from "./useTranscript";

// Rows are measured once shown; this is where the list starts.
export const estimatedRowHeight = 132;
// Rows rendered beyond each end of the view, so a scroll or a Tab lands on one already there.
export const overscanRows = 6;
const rowGap = 8;

const estimateSize = () => estimatedRowHeight;

type Translate = (key: string, values?: Record<string, string | number>) => string;

interface RowActions {
  select(id: string): void;
  // Focus came into the row (onto a control of it when `control`), or left it.
  enter(id: string, control: boolean): void;
  leave(id: string): void;
  // A key on the row itself: moves between rows.
  rowKey(event: KeyboardEvent<HTMLElement>, index: number): void;
  edit(segment: TranscriptSegment, change: Partial<LocalEdit>): void;
  save(id: string): void;
  toggleUncertain(segment: TranscriptSegment): void;
  remove(id: string): void;
}

interface RowProps {
  segment: TranscriptSegment;
  // Its place in the list, and its number in the whole transcript.
  index: number;
  number: number;
  count: number;
  start: number;
  current: boolean;
  // The list's one tab stop.
  tabStop: boolean;
  // The focus is on one of the row's controls: they are tab stops while it lasts.
  entered: boolean;
  // The speaker name typed is one the store refuses: said under the field, not sent.
  speakerRefused: boolean;
  actionsBusy: boolean;
  // The project is read-only: the row is read, not edited.
  readOnly: boolean;
  actions: RowActions;
  measure: (node: HTMLLIElement | null) => void;
  t: Translate;
}

// One segment of the list: only its own edit renders it again.
// The row is one tab stop of the list; Enter goes into its text, Escape back to the row.
const SegmentRow = memo(function SegmentRow({
  segment,
  index,
  number,
  count,
  start,
  current,
  tabStop,
  entered,
  speakerRefused,
  actionsBusy,
  readOnly,
  actions,
  measure,
  t,
}: RowProps) {
  const speakerError = useId();
  const speakerField = usePutText<HTMLInputElement>(segment.speakerLabel ?? "");
  const textField = usePutText<HTMLTextAreaElement>(segment.editedText);
  const colour = speakerColour(segment.speakerLabel);
  const controlTab = entered ? 0 : -1;
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.currentTarget.focus();
      }
      return;
    }
    if (event.key === "Enter") {
      event.preventDefault();
      actions.select(segment.id);
      // In at the end of the text, where words are added.
      const field = event.currentTarget.querySelector("textarea");
      field?.focus();
      field?.setSelectionRange(field.value.length, field.value.length);
    } else if (event.key === " ") {
      event.preventDefault();
      actions.select(segment.id);
    } else actions.rowKey(event, index);
  };
  const onFocus = (event: FocusEvent<HTMLElement>) => actions.enter(segment.id, event.target !== event.currentTarget);
  const onBlur = (event: FocusEvent<HTMLElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) actions.leave(segment.id);
  };
  return (
    <li
      ref={measure}
      data-index={index}
      data-id={segment.id}
      className="stt-segment"
      tabIndex={tabStop ? 0 : -1}
      aria-label={`${t("stt.segment")} ${number}`}
      aria-posinset={index + 1}
      aria-setsize={count}
      aria-current={current ? "true" : undefined}
      style={{ transform: `translateY(${start}px)`, ...(colour ? { borderLeftColor: colour } : {}) }}
      onClick={() => actions.select(segment.id)}
      onFocus={onFocus}
      onBlur={onBlur}
      onKeyDown={onKeyDown}
    >
      <div className="stt-segment-head">
        <span className="stt-segment-number">{number}</span>
        <span className="units">
          {formatClock(segment.startMs)} – {formatClock(segment.endMs)}
        </span>
        <input
          className="text-input stt-speaker"
          dir="auto"
          tabIndex={controlTab}
          aria-label={t("stt.speaker")}
          aria-invalid={speakerRefused}
          aria-describedby={speakerRefused ? speakerError : undefined}
          readOnly={readOnly}
          ref={speakerField}
          onChange={(e) => actions.edit(segment, { speakerLabel: speakerValue(e.target.value) })}
          onBlur={() => actions.save(segment.id)}
        />
        <button
          type="button"
          className="button button-small"
          tabIndex={controlTab}
          aria-pressed={segment.uncertain}
          disabled={readOnly}
          title={t("stt.toggleUncertain")}
          onClick={() => actions.toggleUncertain(segment)}
        >
          {segment.confidence === null ? "—" : segment.confidence.toFixed(2)}
        </button>
        <button
          type="button"
          className="button button-small button-danger"
          tabIndex={controlTab}
          disabled={readOnly || actionsBusy}
          onClick={() => actions.remove(segment.id)}
        >
          {t("common.delete")}
        </button>
      </div>
      {speakerRefused && (
        <span id={speakerError} className="field-error" role="alert">
          {t("stt.speakerTooLong", { max: maxSpeakerLength })}
        </span>
      )}
      <textarea
        dir="auto"
        tabIndex={controlTab}
        aria-label={`${t("stt.segment")} ${number}`}
        rows={textRows(segment.editedText)}
        readOnly={readOnly}
        ref={textField}
        onChange={(e) => actions.edit(segment, { editedText: e.target.value })}
        onBlur={() => actions.save(segment.id)}
      />
    </li>
  );
});

// The transcript: its count and search, the segments in a list that renders only the rows in
// view (and a margin), "Load more" while pages remain, and the deleted segments to restore.
// The list is one tab stop: the arrow keys, Home, End, PageUp and PageDown move between rows.
export function SegmentList({
  transcript,
  recording,
  interim,
  actionsBusy,
  busy,
  readOnly,
}: {
  transcript: Transcript;
  recording: boolean;
  interim: SttInterim | null;
  // The segment actions (delete) wait; restore waits for any action.
  actionsBusy: boolean;
  busy: boolean;
  // The project is read-only: its segments are read and searched, not changed.
  readOnly: boolean;
}) {
  const { t } = useI18n();
  const { visible, indexById, numberById, edits, selectedId } = transcript;
  const scroller = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLOListElement>(null);
  // The row that is the list's tab stop (the last one focused), and the row whose control has
  // the focus.
  const [activeId, setActiveId] = useState<string | null>(null);
  const [enteredId, setEnteredId] = useState<string | null>(null);
  const tabStopId =
    activeId !== null && indexById.has(activeId)
      ? activeId
      : selectedId !== null && indexById.has(selectedId)
        ? selectedId
        : (visible[0]?.id ?? null);
  // The selected row, the tab stop and rows with unsaved text stay rendered, each once,
  // wherever the list is scrolled.
  const kept = [selectedId, tabStopId, enteredId, ...edits.keys()].flatMap((id) => {
    const at = id === null ? undefined : indexById.get(id);
    return at === undefined ? [] : [at];
  });
  // A new extractor whenever the kept rows change, so the window takes them at once.
  const keptKey = kept.join(" ");
  const rangeExtractor = useCallback(
    (range: Range) =>
      keptRange(
        defaultRangeExtractor(range),
        keptKey === "" ? [] : keptKey.split(" ").map(Number),
        range.count,
      ),
    [keptKey],
  );
  const getItemKey = useCallback((index: number) => visible[index]?.id ?? index, [visible]);
  const virtualizer = useVirtualizer({
    count: visible.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: overscanRows,
    gap: rowGap,
    getItemKey,
    rangeExtractor,
  });
  const virtualizerRef = useRef(virtualizer);
  virtualizerRef.current = virtualizer;

  // The handlers read the transcript of the last render, so the rows keep one set of them.
  const latest = useRef(transcript);
  latest.current = transcript;
  const readOnlyRef = useRef(readOnly);
  readOnlyRef.current = readOnly;
  // A row to focus once it is rendered.
  const pendingFocus = useRef<string | null>(null);
  const focusPending = useCallback(() => {
    const id = pendingFocus.current;
    if (id === null) return;
    const row = [...(listRef.current?.children ?? [])].find((node) => (node as HTMLElement).dataset.id === id);
    if (row) {
      pendingFocus.current = null;
      (row as HTMLElement).focus({ preventScroll: true });
      // The list is scrolled to it already; the page too, when the list is partly out of view.
      row.scrollIntoView?.({ block: "nearest" });
    }
  }, []);
  useLayoutEffect(focusPending);
  const moveTo = useCallback(
    (index: number) => {
      const target = latest.current.visible[index];
      if (!target) return;
      setActiveId(target.id);
      pendingFocus.current = target.id;
      // Straight there: a smooth scroll would be cut short as the rows on the way are measured.
      virtualizerRef.current?.scrollToIndex(index, { align: "auto", behavior: "auto" });
      focusPending();
    },
    [focusPending],
  );
  // The segment that results from a split, a merge or a delete.
  const focusRequest = transcript.focusRequest;
  useEffect(() => {
    if (focusRequest === null) return;
    const at = latest.current.indexById.get(focusRequest.id);
    if (at !== undefined) moveTo(at);
  }, [focusRequest, moveTo]);

  const actions = useMemo<RowActions>(
    () => ({
      select: (id) => latest.current.setSelectedId(id),
      enter: (id, control) => {
        setActiveId(id);
        setEnteredId(control ? id : null);
        latest.current.hold(id);
      },
      leave: (id) => {
        setEnteredId((entered) => (entered === id ? null : entered));
        latest.current.release(id);
      },
      rowKey: (event, index) => {
        const last = latest.current.visible.length - 1;
        const page = pageRows(scroller.current, virtualizerRef.current, index);
        const target =
          event.key === "ArrowDown"
            ? index + 1
            : event.key === "ArrowUp"
              ? index - 1
              : event.key === "Home"
                ? 0
                : event.key === "End"
                  ? last
                  : event.key === "PageDown"
                    ? index + page
                    : event.key === "PageUp"
                      ? index - page
                      : null;
        if (target === null) return;
        event.preventDefault();
        moveTo(Math.max(0, Math.min(last, target)));
      },
      edit: (segment, change) => {
        if (!readOnlyRef.current) latest.current.editSegment(segment, change);
      },
      save: (id) => latest.current.saveSegment(id),
      toggleUncertain: (segment) => {
        if (readOnlyRef.current) return;
        latest.current.editSegment(segment, { uncertain: !segment.uncertain });
        latest.current.saveSegment(segment.id);
      },
      remove: (id) => {
        if (!readOnlyRef.current) void latest.current.deleteSegment(id);
      },
    }),
    [],
  );
  const restore = useCallback((id: string) => latest.current.restoreSegment(id), []);

  const count = transcript.count;
  const total = transcriptCount(transcript);
  const countText = total === null ? t("common.loading") : t("stt.segmentCount", { count: total });

  return (
    <div className="panel stt-transcript">
      <div className="panel-header">
        <div>
          <h2>{t("stt.transcriptCanvas")}</h2>
          <p className="muted">
            {countText} · {t(recording ? "stt.liveTranscript" : "stt.editTranscript")}
          </p>
        </div>
        <div className="stt-search">
          <label className="search-field">
            <input
              type="search"
              placeholder={t("stt.searchTranscript")}
              aria-label={t("stt.searchTranscript")}
              value={transcript.search}
              onChange={(e) => transcript.setSearch(e.target.value)}
            />
          </label>
          {transcript.searching && (
            <p className="muted" role="status">
              {count === null ? t("common.loading") : t("stt.searchMatches", { count })}
            </p>
          )}
        </div>
      </div>
      {transcript.refusedAction !== null && transcript.refusedAction.kind !== "restore" && (
        <ActionRefused refused={transcript.refusedAction} dismiss={transcript.dismissRefused} />
      )}
      <a className="skip-link" href="#stt-tools" onClick={skipToTools}>
        {t("stt.skipToTools")}
      </a>
      {visible.length === 0 && interim === null ? (
        // A search that matches nothing says so in its count; the transcript is not empty.
        !transcript.searching && <p className="empty">{t("stt.emptyTranscript")}</p>
      ) : (
        <div className="stt-scroller" ref={scroller}>
          <ol
            ref={listRef}
            className="stt-segments"
            aria-label={t("stt.transcriptCanvas")}
            style={{ height: `${virtualizer.getTotalSize()}px` }}
          >
            {virtualizer.getVirtualItems().map((item) => {
              const stored = visible[item.index];
              const edit = edits.get(stored.id);
              return (
                <SegmentRow
                  key={item.key}
                  segment={edit ? { ...stored, ...edit } : stored}
                  index={item.index}
                  number={numberById.get(stored.id) ?? item.index + 1}
                  count={visible.length}
                  start={item.start}
                  current={stored.id === selectedId}
                  tabStop={stored.id === tabStopId}
                  entered={stored.id === enteredId}
                  speakerRefused={transcript.speakerRefused(stored.id)}
                  actionsBusy={actionsBusy}
                  readOnly={readOnly}
                  actions={actions}
                  measure={virtualizer.measureElement}
                  t={t}
                />
              );
            })}
          </ol>
          {interim !== null && (
            <p className="stt-segment stt-interim">
              <span className="tag">{t("stt.live")}</span> <span className="units">{formatClock(interim.startMs)}</span>{" "}
              {interim.text}
            </p>
          )}
        </div>
      )}
      {transcript.canLoadMore && (
        <button type="button" className="button" onClick={transcript.loadMore}>
          {t("stt.loadMoreSegments")}
        </button>
      )}
      <DeletedSegments deleted={transcript.deleted} busy={busy || readOnly} restore={restore} />
      {transcript.refusedAction?.kind === "restore" && (
        <RestoreRefused refused={transcript.refusedAction} dismiss={transcript.dismissRefused} />
      )}
    </div>
  );
}

// The window's rows and the kept ones beyond it, each once, in order.
export function keptRange(base: number[], kept: readonly number[], count: number): number[] {
  const extra = kept.filter((at, i) => at < count && !base.includes(at) && kept.indexOf(at) === i);
  return extra.length === 0 ? base : [...base, ...extra].sort((a, b) => a - b);
}

// Rows in a screen of the list from the row at `index`, at least one.
function pageRows(
  element: HTMLElement | null,
  virtualizer: { measurementsCache: ReadonlyArray<{ start: number; end: number }> } | null,
  index: number,
): number {
  const rows = virtualizer?.measurementsCache ?? [];
  const from = rows[index];
  if (!element || !from) return 1;
  const bottom = from.start + element.clientHeight;
  let count = 0;
  while (index + count + 1 < rows.length && rows[index + count + 1].end <= bottom) count++;
  return Math.max(1, count);
}

// Takes the focus to the transcript's tools past the rows.
function skipToTools(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault();
  document.getElementById("stt-tools")?.focus();
}

// A split or merge refused as changed elsewhere: said above the rows, which it pushes down and
// never covers, however far the view is scrolled.
function ActionRefused({ refused, dismiss }: { refused: RefusedAction; dismiss: () => void }) {
  const { t } = useI18n();
  const kept = useKeptInView<HTMLDivElement>(refused);
  return (
    <div ref={kept} className="alert stt-changed" role="alert">
      <p>{t(refused.kind === "split" ? "stt.splitRefused" : "stt.mergeRefused", { time: formatClock(refused.startMs) })}</p>
      <button type="button" className="button button-small" onClick={dismiss}>
        {t("common.close")}
      </button>
    </div>
  );
}

// Where the refused restore was offered: why, and the segment's words to copy. The focus comes
// here, since the offer it was on is gone.
function RestoreRefused({ refused, dismiss }: { refused: RefusedAction; dismiss: () => void }) {
  const { t } = useI18n();
  const notice = useRef<HTMLDivElement>(null);
  useEffect(() => {
    notice.current?.focus({ preventScroll: true });
    notice.current?.scrollIntoView?.({ block: "nearest" });
  }, [refused]);
  return (
    <div ref={notice} className="alert stt-changed" role="alert" tabIndex={-1}>
      <p>{t("stt.restoreRefused", { time: formatClock(refused.startMs) })}</p>
      <label className="field">
        <span>{t("stt.segmentWords")}</span>
        <textarea readOnly dir="auto" rows={3} value={refused.text} />
      </label>
      <button type="button" className="button button-small" onClick={dismiss}>
        {t("common.close")}
      </button>
    </div>
  );
}

const DeletedSegments = memo(function DeletedSegments({
  deleted,
  busy,
  restore,
}: {
  deleted: TranscriptSegment[];
  busy: boolean;
  restore: (id: string) => Promise<boolean>;
}) {
  const { t } = useI18n();
  if (deleted.length === 0) return null;
  return (
    <div className="stt-deleted">
      {deleted.map((segment) => (
        <button
          key={segment.id}
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() => void restore(segment.id)}
        >
          {t("common.restore")}: {restorePreview(segment.editedText)}
        </button>
      ))}
    </div>
  );
});
