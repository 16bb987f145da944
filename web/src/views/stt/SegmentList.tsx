import { memo, useCallback, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import type { SttInterim, TranscriptSegment } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { restorePreview, speakerColour, speakerValue, textRows, type LocalEdit } from "./segments";
import { formatClock } from "./session";
import type { Transcript } from "./useTranscript";

// Rows are measured once shown; this is where the list starts.
export const estimatedRowHeight = 132;
// Rows rendered beyond each end of the view, so a scroll or a Tab lands on one already there.
export const overscanRows = 6;
const rowGap = 8;

const estimateSize = () => estimatedRowHeight;

type Translate = (key: string, values?: Record<string, string | number>) => string;

interface RowActions {
  select(id: string): void;
  focus(id: string): void;
  edit(segment: TranscriptSegment, change: Partial<LocalEdit>): void;
  save(id: string): void;
  toggleUncertain(segment: TranscriptSegment): void;
  remove(id: string): void;
}

interface RowProps {
  segment: TranscriptSegment;
  index: number;
  count: number;
  start: number;
  current: boolean;
  actionsBusy: boolean;
  actions: RowActions;
  measure: (node: HTMLLIElement | null) => void;
  t: Translate;
}

// One segment of the list: only its own edit renders it again.
const SegmentRow = memo(function SegmentRow({ segment, index, count, start, current, actionsBusy, actions, measure, t }: RowProps) {
  const colour = speakerColour(segment.speakerLabel);
  const number = index + 1;
  const selectOnKey = (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      actions.select(segment.id);
    }
  };
  return (
    <li
      ref={measure}
      data-index={index}
      className="stt-segment"
      tabIndex={0}
      aria-label={`${t("stt.segment")} ${number}`}
      aria-posinset={number}
      aria-setsize={count}
      aria-current={current ? "true" : undefined}
      style={{ transform: `translateY(${start}px)`, ...(colour ? { borderLeftColor: colour } : {}) }}
      onClick={() => actions.select(segment.id)}
      onFocus={() => actions.focus(segment.id)}
      onKeyDown={selectOnKey}
    >
      <div className="stt-segment-head">
        <span className="stt-segment-number">{number}</span>
        <span className="units">
          {formatClock(segment.startMs)} – {formatClock(segment.endMs)}
        </span>
        <input
          className="text-input stt-speaker"
          dir="auto"
          aria-label={t("stt.speaker")}
          value={segment.speakerLabel ?? ""}
          onChange={(e) => actions.edit(segment, { speakerLabel: speakerValue(e.target.value) })}
          onBlur={() => actions.save(segment.id)}
        />
        <button
          type="button"
          className="button button-small"
          aria-pressed={segment.uncertain}
          title={t("stt.toggleUncertain")}
          onClick={() => actions.toggleUncertain(segment)}
        >
          {segment.confidence === null ? "—" : segment.confidence.toFixed(2)}
        </button>
        <button
          type="button"
          className="button button-small button-danger"
          disabled={actionsBusy}
          onClick={() => actions.remove(segment.id)}
        >
          {t("common.delete")}
        </button>
      </div>
      <textarea
        dir="auto"
        aria-label={`${t("stt.segment")} ${number}`}
        rows={textRows(segment.editedText)}
        value={segment.editedText}
        onChange={(e) => actions.edit(segment, { editedText: e.target.value })}
        onBlur={() => actions.save(segment.id)}
      />
    </li>
  );
});

// The transcript: its count and search, the segments in a list that renders only the rows in
// view (and a margin), "Load more" while pages remain, and the deleted segments to restore.
export function SegmentList({
  transcript,
  recording,
  interim,
  actionsBusy,
  busy,
}: {
  transcript: Transcript;
  recording: boolean;
  interim: SttInterim | null;
  // The segment actions (delete) wait; restore waits for any action.
  actionsBusy: boolean;
  busy: boolean;
}) {
  const { t } = useI18n();
  const { visible, indexById, edits, selectedId } = transcript;
  const scroller = useRef<HTMLDivElement>(null);
  // The row that has the keyboard focus stays rendered, wherever the list is scrolled.
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const kept = useRef<number[]>([]);
  kept.current = [selectedId, focusedId].flatMap((id) => {
    const at = id === null ? undefined : indexById.get(id);
    return at === undefined ? [] : [at];
  });
  const rangeExtractor = useCallback((range: Range) => {
    const base = defaultRangeExtractor(range);
    const extra = kept.current.filter((at) => at < range.count && !base.includes(at));
    return extra.length === 0 ? base : [...base, ...extra].sort((a, b) => a - b);
  }, []);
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

  // The handlers read the transcript of the last render, so the rows keep one set of them.
  const latest = useRef(transcript);
  latest.current = transcript;
  const actions = useMemo<RowActions>(
    () => ({
      select: (id) => latest.current.setSelectedId(id),
      focus: (id) => setFocusedId(id),
      edit: (segment, change) => latest.current.editSegment(segment, change),
      save: (id) => latest.current.saveSegment(id),
      toggleUncertain: (segment) => {
        latest.current.editSegment(segment, { uncertain: !segment.uncertain });
        latest.current.saveSegment(segment.id);
      },
      remove: (id) => void latest.current.deleteSegment(id),
    }),
    [],
  );
  const restore = useCallback((id: string) => latest.current.restoreSegment(id), []);

  const count = transcript.count;
  const countText = count === null ? t("common.loading") : t("stt.segmentCount", { count });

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
      {visible.length === 0 && interim === null ? (
        <p className="empty">{t("stt.emptyTranscript")}</p>
      ) : (
        <div className="stt-scroller" ref={scroller}>
          <ol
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
                  count={visible.length}
                  start={item.start}
                  current={stored.id === selectedId}
                  actionsBusy={actionsBusy}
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
      <DeletedSegments deleted={transcript.deleted} busy={busy} restore={restore} />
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
