import { useMemo, useRef, useState, type RefObject } from "react";
import type { Backend } from "../../api/backend";
import type { SttWorkspace, TranscriptPage, TranscriptSegment } from "../../api/types";
import type { InvokeOptions } from "../../bridge";
import { isStoreBusy, storeBusyRetryMs } from "../../api/errors";
import { appendSegment, refusedField, restorableSegments, speakerTooLong, splitArguments, visibleSegments, type LocalEdit } from "./segments";

export const transcriptPageSize = 250;

export interface ActOptions {
  exportFormat?: string;
  // A segment save: it leaves the segment actions enabled and reloads nothing.
  segmentSave?: boolean;
  // Tells a refusal as what it means; true when it was told.
  explain?: (reason: unknown) => Promise<boolean>;
}

// Runs an action: busy, no notices, the command, then (unless a save) the workspace again;
// answers whether the command succeeded.
export type Act = (run: () => Promise<unknown>, options?: ActOptions) => Promise<boolean>;

// A segment whose save was refused because it was changed elsewhere, with what was typed.
export interface ChangedSegment {
  id: string;
  startMs: number;
  text: string;
}

// A split, merge or restore the store refused because the transcript is not as this window
// showed it; a refused restore keeps the segment's words to copy.
export interface RefusedAction {
  id: string;
  kind: "split" | "merge" | "restore";
  startMs: number;
  text: string;
}

export interface TranscriptOptions {
  backend: Backend;
  act: Act;
  showFailure: (reason: unknown) => void;
  // Called whenever what is unsaved or saving may have changed.
  settle: () => void;
  // Whether the open transcript is gone from the store (and, if so, says so).
  transcriptIsGone: () => Promise<boolean>;
  disposed: RefObject<boolean>;
}

// What the view holds of the store's segments. `clock` orders what was asked and answered:
// a page read before a segment's last answer was applied does not undo that answer (only a
// higher revision does), and a page read before a split renumbered the segments is dropped.
interface Loaded {
  sessionId: string | null;
  segments: TranscriptSegment[];
  byId: Map<string, TranscriptSegment>;
  // The position after which more may follow, or null at the end.
  cursor: number | null;
  clock: number;
  renumberedAt: number;
  touched: Map<string, number>;
  generation: number;
  fetching: Promise<void> | null;
  following: boolean;
}

function byPosition(segments: TranscriptSegment[]): TranscriptSegment[] {
  for (let i = 1; i < segments.length; i++) {
    if (segments[i - 1].position > segments[i].position) return [...segments].sort((a, b) => a.position - b.position);
  }
  return segments;
}

// The one owner of a transcript's loaded segments: its pages, the typed edits and their
// saves, the segment actions, the search and the selection. The first page comes with the
// workspace; the rest follows page by page at once, so the count, the search and the end of
// the list are the transcript's own.
export function useTranscript({ backend, act, showFailure, settle, transcriptIsGone, disposed }: TranscriptOptions) {
  const [segments, setSegments] = useState<TranscriptSegment[]>([]);
  const [cursor, setCursor] = useState<number | null>(null);
  const [reachedEnd, setReachedEnd] = useState(true);
  const [edits, setEdits] = useState<ReadonlyMap<string, LocalEdit>>(() => new Map());
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [changedElsewhere, setChangedElsewhere] = useState<ChangedSegment[]>([]);
  const [refusedAction, setRefusedAction] = useState<RefusedAction | null>(null);
  // Per segment, the speaker name the store refused: while it is the one typed, the field says
  // so and the segment is not sent.
  const [refusedSpeakers, setRefusedSpeakers] = useState<ReadonlyMap<string, string | null>>(() => new Map());
  const [segmentActionRunning, setSegmentActionRunning] = useState(false);
  // The segment the user is in: it stays listed while the search no longer matches it.
  const [heldId, setHeldId] = useState<string | null>(null);
  // The row to take the keyboard focus next (a new object each time it is asked).
  const [focusRequest, setFocusRequest] = useState<{ id: string } | null>(null);

  const loaded = useRef<Loaded>({
    sessionId: null,
    segments: [],
    byId: new Map(),
    cursor: null,
    clock: 0,
    renumberedAt: 0,
    touched: new Map(),
    generation: 0,
    fetching: null,
    following: false,
  });
  // The local edits as last written; the state copy only renders them.
  const editsRef = useRef<ReadonlyMap<string, LocalEdit>>(edits);
  const changedRef = useRef<ChangedSegment[]>([]);
  const refusedSpeakersRef = useRef(refusedSpeakers);
  // Per segment: the edit last sent (null for a toggle without one), whose save is running,
  // which were left again during that save, and whose last save failed.
  const segmentSent = useRef(new Map<string, LocalEdit | null>());
  const segmentInFlight = useRef(new Set<string>());
  const segmentQueued = useRef(new Set<string>());
  const segmentFailed = useRef(new Set<string>());
  // The run of saves of each segment while it lasts.
  const segmentSaves = useRef(new Map<string, Promise<void>>());
  const segmentActionRuns = useRef(false);

  // ----- the loaded segments -----
  const writeSegments = (next: TranscriptSegment[]) => {
    const held = loaded.current;
    held.segments = byPosition(next);
    held.byId = new Map(held.segments.map((s) => [s.id, s]));
    if (!disposed.current) setSegments(held.segments);
  };

  const writeCursor = (next: number | null) => {
    loaded.current.cursor = next;
    if (!disposed.current) setCursor(next);
  };

  const reachEnd = (reached: boolean) => {
    if (!disposed.current) setReachedEnd(reached);
  };

  // The clock value a read of the store is issued at.
  const issue = () => ++loaded.current.clock;

  const supersedes = (incoming: TranscriptSegment, shown: TranscriptSegment, issuedAt: number) =>
    incoming.revision > shown.revision ||
    (incoming.revision === shown.revision && issuedAt > (loaded.current.touched.get(incoming.id) ?? 0));

  // The items of a page as they are to be shown: each unless the one shown is newer.
  const takeItems = (items: TranscriptSegment[], issuedAt: number) =>
    items.map((item) => {
      const shown = loaded.current.byId.get(item.id);
      return shown && !supersedes(item, shown, issuedAt) ? shown : item;
    });

  // A command's answer for one segment takes its place, unless an older revision.
  const answerSegment = (answer: TranscriptSegment | null | undefined) => {
    if (!answer || typeof answer !== "object") return;
    const held = loaded.current;
    const shown = held.byId.get(answer.id);
    if (!shown || answer.revision < shown.revision) return;
    held.touched.set(answer.id, ++held.clock);
    writeSegments(held.segments.map((s) => (s.id === answer.id ? answer : s)));
  };

  // The next page after the cursor; one at a time.
  const fetchNext = (): Promise<void> => {
    const held = loaded.current;
    if (held.fetching) return held.fetching;
    const after = held.cursor;
    const sessionId = held.sessionId;
    if (after === null || sessionId === null) return Promise.resolve();
    const generation = held.generation;
    const issuedAt = issue();
    const run = backend
      .invoke<TranscriptPage | null>("list_transcript_segments", {
        request: { sessionId, afterPosition: after, limit: transcriptPageSize },
      })
      .then((page) => {
        if (disposed.current || generation !== held.generation) return;
        // Read before a split moved the positions, or from another place: asked again.
        if (issuedAt < held.renumberedAt || held.cursor !== after) return;
        const items = page?.items ?? [];
        const taken = takeItems(items, issuedAt);
        const replaced = new Map(taken.map((s) => [s.id, s]));
        const added = taken.filter((s) => !held.byId.has(s.id));
        writeSegments([...held.segments.map((s) => replaced.get(s.id) ?? s), ...added]);
        const next = page?.nextAfterPosition ?? null;
        writeCursor(next);
        if (next === null) reachEnd(true);
      })
      .finally(() => {
        if (held.fetching === run) held.fetching = null;
      });
    held.fetching = run;
    return run;
  };

  // Fetches page after page until the end; a failure is shown and stops it ("Load more"
  // asks again).
  const followPages = async () => {
    const held = loaded.current;
    if (held.following) return;
    held.following = true;
    try {
      while (held.cursor !== null && held.sessionId !== null && !disposed.current) await fetchNext();
    } catch (reason) {
      showFailure(reason);
    } finally {
      held.following = false;
    }
  };

  const loadMore = () => void followPages();

  // Every segment read again from the store, page after page, then shown at once: what another
  // window changed, deleted or restored shows here too. A page on its way is waited for; one
  // asked for later finds the list ended.
  const rereadAll = async () => {
    const held = loaded.current;
    const sessionId = held.sessionId;
    if (sessionId === null) return;
    while (held.fetching !== null) await held.fetching.catch(() => {});
    const generation = held.generation;
    const issuedAt = issue();
    const items: TranscriptSegment[] = [];
    let after: number | null = null;
    do {
      const page: TranscriptPage | null = await backend.invoke<TranscriptPage | null>("list_transcript_segments", {
        request: { sessionId, afterPosition: after, limit: transcriptPageSize },
      });
      items.push(...(page?.items ?? []));
      after = page?.nextAfterPosition ?? null;
      if (disposed.current || generation !== held.generation) return;
    } while (after !== null);
    if (issuedAt < held.renumberedAt) return;
    writeSegments(takeItems(items, issuedAt));
    writeCursor(null);
    reachEnd(true);
  };

  // A workspace answer: another session starts the list anew; the same one takes the first
  // page over the loaded one and keeps what is loaded after it.
  const takeWorkspace = (workspace: SttWorkspace, issuedAt: number) => {
    const held = loaded.current;
    const sessionId = workspace.session?.id ?? null;
    const next = workspace.segmentsNextAfterPosition;
    if (sessionId !== held.sessionId) {
      held.sessionId = sessionId;
      held.generation++;
      held.fetching = null;
      held.touched.clear();
      writeSegments(workspace.segments);
      writeCursor(sessionId === null ? null : next);
      reachEnd(next === null);
    } else if (issuedAt >= held.renumberedAt) {
      const head = takeItems(workspace.segments, issuedAt);
      if (next === null) {
        writeSegments(head);
        writeCursor(null);
        reachEnd(true);
      } else {
        const inHead = new Set(head.map((s) => s.id));
        const rest = held.segments.filter((s) => s.position > next && !inHead.has(s.id));
        writeSegments([...head, ...rest]);
        // What may have been added after the end shown.
        if (held.cursor === null) writeCursor(rest.length > 0 ? rest[rest.length - 1].position : next);
      }
    }
    void followPages();
  };

  // A segment arriving live joins the list when its id is new.
  const appendLive = (segment: TranscriptSegment): boolean => {
    const held = loaded.current;
    if (segment.sessionId !== held.sessionId || held.byId.has(segment.id)) return false;
    writeSegments(appendSegment(held.segments, segment));
    return true;
  };

  // ----- edits and saves -----
  const writeEdits = (next: ReadonlyMap<string, LocalEdit>) => {
    editsRef.current = next;
    if (!disposed.current) setEdits(next);
  };

  const hasUnsentEdit = (id: string) => {
    const edit = editsRef.current.get(id);
    return edit !== undefined && segmentSent.current.get(id) !== edit;
  };

  // The speaker name typed into a segment is one the store refuses: too long, or refused as
  // typed. Such a segment is not sent until the name changes; it stays unsaved.
  const speakerRefusedIn = (
    id: string,
    edits: ReadonlyMap<string, LocalEdit>,
    refused: ReadonlyMap<string, string | null>,
  ) => {
    const edit = edits.get(id);
    if (edit === undefined) return false;
    return speakerTooLong(edit.speakerLabel) || (refused.has(id) && refused.get(id) === edit.speakerLabel);
  };
  const speakerHeld = (id: string) => speakerRefusedIn(id, editsRef.current, refusedSpeakersRef.current);

  const writeRefusedSpeakers = (next: ReadonlyMap<string, string | null>) => {
    refusedSpeakersRef.current = next;
    if (!disposed.current) setRefusedSpeakers(next);
  };

  // What the save state reads of the segments.
  const pending = () => ({
    unsaved:
      segmentFailed.current.size > 0 ||
      changedRef.current.length > 0 ||
      [...editsRef.current.keys()].some(hasUnsentEdit),
    saving: segmentInFlight.current.size > 0,
  });

  const editSegment = (segment: TranscriptSegment, change: Partial<LocalEdit>) => {
    const current = editsRef.current;
    const next = new Map(current);
    const base = current.get(segment.id) ?? {
      editedText: segment.editedText,
      speakerLabel: segment.speakerLabel,
      uncertain: segment.uncertain,
    };
    next.set(segment.id, { ...base, ...change });
    writeEdits(next);
    settle();
  };

  // Nothing typed into a transcript that is gone can be stored.
  const dropTyped = () => {
    segmentSent.current.clear();
    segmentQueued.current.clear();
    segmentFailed.current.clear();
    writeRefusedSpeakers(new Map());
    writeEdits(new Map());
  };

  // The segment as the store holds it now, in its place.
  const reloadSegment = async (sent: TranscriptSegment) => {
    const sessionId = loaded.current.sessionId;
    if (sessionId === null) return;
    const page = await backend.invoke<TranscriptPage | null>("list_transcript_segments", {
      request: { sessionId, afterPosition: sent.position > 0 ? sent.position - 1 : null, limit: 1 },
    });
    answerSegment(page?.items.find((s) => s.id === sent.id));
  };

  // A save refused for its speaker name: said at the field, which keeps it. Refused for its
  // revision: the transcript is gone, or the segment was changed elsewhere, which then shows as
  // stored while what was typed stays to copy.
  const explainSaveRefusal = async (reason: unknown, sent: TranscriptSegment, values: LocalEdit) => {
    const field = refusedField(reason);
    if (field === "speaker_label") {
      writeRefusedSpeakers(new Map(refusedSpeakersRef.current).set(sent.id, values.speakerLabel));
      return true;
    }
    if (field !== "transcript_revision") return false;
    const typed = values.editedText;
    if (await transcriptIsGone()) return true;
    const next = new Map(editsRef.current);
    next.delete(sent.id);
    writeEdits(next);
    const changed = [
      ...changedRef.current.filter((c) => c.id !== sent.id),
      { id: sent.id, startMs: sent.startMs, text: typed },
    ];
    changedRef.current = changed;
    if (!disposed.current) setChangedElsewhere(changed);
    try {
      await reloadSegment(sent);
    } catch {
      // The segment shows as it was loaded; the notice stands.
    }
    return true;
  };

  const dismissChanged = (id: string) => {
    changedRef.current = changedRef.current.filter((c) => c.id !== id);
    setChangedElsewhere(changedRef.current);
    settle();
  };

  // Saves of one segment run one at a time: each carries the revision the previous one
  // answered, and an edit left (or a toggle made) while a save ran goes out as soon as that
  // save ends (also after the view has closed). A failed save keeps the edit and sends
  // nothing more. The answer takes the segment's place; nothing else is reloaded.
  const storeSegment = (first: TranscriptSegment, options?: InvokeOptions) => {
    const id = first.id;
    const run = runSegmentSaves(first, options);
    segmentSaves.current.set(id, run);
    void run.finally(() => {
      if (segmentSaves.current.get(id) === run) segmentSaves.current.delete(id);
    });
    return run;
  };

  const runSegmentSaves = async (first: TranscriptSegment, options?: InvokeOptions) => {
    const id = first.id;
    let segment = first;
    segmentInFlight.current.add(id);
    try {
      for (;;) {
        const edit = editsRef.current.get(id);
        const values = edit ?? {
          editedText: segment.editedText,
          speakerLabel: segment.speakerLabel,
          uncertain: segment.uncertain,
        };
        segmentSent.current.set(id, edit ?? null);
        segmentQueued.current.delete(id);
        settle();
        const answer: { segment: TranscriptSegment | null; explained: boolean; busy: boolean } = {
          segment: null,
          explained: false,
          busy: false,
        };
        const sent = segment;
        const stored = await act(
          async () => {
            answer.segment = await backend.invoke<TranscriptSegment | null>(
              "update_transcript_segment",
              {
                request: {
                  id,
                  editedText: values.editedText,
                  speakerLabel: values.speakerLabel,
                  uncertain: values.uncertain,
                  expectedRevision: sent.revision,
                },
              },
              options,
            );
            answerSegment(answer.segment);
          },
          {
            segmentSave: true,
            explain: async (reason) => {
              answer.busy = isStoreBusy(reason);
              answer.explained = await explainSaveRefusal(reason, sent, values);
              return answer.explained;
            },
          },
        );
        if (!stored) {
          segmentSent.current.delete(id);
          segmentQueued.current.delete(id);
          if (!answer.explained) segmentFailed.current.add(id);
          // Another program is writing to the store: the edit is sent again until it is stored.
          if (answer.busy) setTimeout(() => !disposed.current && saveSegment(id), storeBusyRetryMs);
          return;
        }
        segmentFailed.current.delete(id);
        if (edit !== undefined && editsRef.current.get(id) === edit) {
          const next = new Map(editsRef.current);
          next.delete(id);
          writeEdits(next);
        }
        segment = answer.segment ?? loaded.current.byId.get(id) ?? segment;
        if (!segmentQueued.current.has(id) || !hasUnsentEdit(id) || speakerHeld(id)) return;
      }
    } finally {
      segmentInFlight.current.delete(id);
      settle();
    }
  };

  // Leaving a field, or toggling `uncertain`, stores the segment as shown; a blur without an
  // unsent edit, or with a speaker name the store refuses, stores nothing.
  const saveSegment = (id: string) => {
    if (speakerHeld(id)) return;
    if (segmentInFlight.current.has(id)) {
      if (hasUnsentEdit(id)) segmentQueued.current.add(id);
      return;
    }
    const shown = loaded.current.byId.get(id);
    if (!shown || !editsRef.current.has(id)) return;
    void storeSegment(shown);
  };

  // Sends what is typed and not sent yet, but no speaker name the store refuses: an edit whose
  // segment is saving goes after that save.
  const flushSegments = (options?: InvokeOptions) => {
    for (const id of editsRef.current.keys()) {
      if (!hasUnsentEdit(id) || speakerHeld(id)) continue;
      if (segmentInFlight.current.has(id)) {
        segmentQueued.current.add(id);
        continue;
      }
      const shown = loaded.current.byId.get(id);
      if (shown) void storeSegment(shown, options);
    }
  };

  // A segment as stored once what was typed into it is sent: its unsent edit goes now (or
  // after the save under way), and the answer waits for its saves to end. Null when a save
  // failed (its failure is shown) or the segment is not loaded.
  const storedSegment = async (id: string): Promise<TranscriptSegment | null> => {
    if (hasUnsentEdit(id)) saveSegment(id);
    await segmentSaves.current.get(id);
    if (disposed.current || segmentFailed.current.has(id) || hasUnsentEdit(id)) return null;
    return loaded.current.byId.get(id) ?? null;
  };

  // The segment after this one in the store's order, which a merge joins to it.
  const nextLoaded = (id: string) => {
    const list = loaded.current.segments;
    const at = list.findIndex((s) => s.id === id);
    return at < 0 ? null : (list.slice(at + 1).find((s) => !s.deleted) ?? null);
  };

  // The segment actions: a click right after typing into a segment (which leaves the field and
  // starts its save) sends the edit first, then acts on the segments as stored, once; one
  // action runs at a time. `command` gets the stored segments of `ids`, or gives nothing to do.
  // Answers whether the command ran and succeeded.
  const segmentAction = async (
    ids: string[],
    command: (stored: TranscriptSegment[]) => (() => Promise<unknown>) | null,
    explain?: (reason: unknown, stored: TranscriptSegment[]) => Promise<boolean>,
  ): Promise<boolean> => {
    if (segmentActionRuns.current) return false;
    segmentActionRuns.current = true;
    setSegmentActionRunning(true);
    try {
      const stored = await Promise.all(ids.map(storedSegment));
      if (stored.some((segment) => segment === null)) return false;
      const run = command(stored as TranscriptSegment[]);
      return (
        run !== null &&
        (await act(run, explain && { explain: (reason) => explain(reason, stored as TranscriptSegment[]) }))
      );
    } finally {
      segmentActionRuns.current = false;
      if (!disposed.current) setSegmentActionRunning(false);
    }
  };

  // A split keeps the first part in place and puts the second after it: the segments after
  // it move one position on, loaded or not.
  const answerSplit = (answer: unknown) => {
    if (!Array.isArray(answer) || answer.length !== 2) return;
    const [first, second] = answer as TranscriptSegment[];
    const held = loaded.current;
    const shown = held.byId.get(first.id);
    if (!shown) return;
    const at = shown.position;
    held.renumberedAt = ++held.clock;
    held.touched.set(first.id, held.clock);
    held.touched.set(second.id, held.clock);
    const next: TranscriptSegment[] = [];
    for (const s of held.segments) {
      if (s.id === second.id) continue;
      if (s.id === first.id) next.push(first, second);
      else next.push(s.position > at ? { ...s, position: s.position + 1 } : s);
    }
    writeSegments(next);
    if (held.cursor !== null && held.cursor >= at) writeCursor(held.cursor + 1);
  };

  // After a split, a merge or a delete the keyboard focus goes to the segment that results.
  const focusSegment = (id: string | null) => {
    if (id !== null && !disposed.current) setFocusRequest({ id });
  };

  // A split or merge refused as not matching the store: the transcript is read again and the
  // refusal said. True when it was told.
  const explainActionRefusal = async (reason: unknown, kind: "split" | "merge", segment: TranscriptSegment) => {
    const field = refusedField(reason);
    if (field !== "transcript_revision" && field !== `transcript_${kind}` && field !== "transcript_segment") return false;
    if (await transcriptIsGone()) return true;
    try {
      await rereadAll();
    } catch {
      // The refusal is said all the same.
    }
    if (!disposed.current) setRefusedAction({ id: segment.id, kind, startMs: segment.startMs, text: segment.editedText });
    return true;
  };

  const dismissRefused = () => setRefusedAction(null);

  const split = async (id: string) => {
    setRefusedAction(null);
    const done = await segmentAction(
      [id],
      ([stored]) => {
        const args = splitArguments(stored);
        if (!args) return null;
        return async () =>
          answerSplit(
            await backend.invoke("split_transcript_segment", {
              request: { id, splitMs: args.splitMs, splitIndex: args.splitIndex, expectedRevision: stored.revision },
            }),
          );
      },
      (reason, [stored]) => explainActionRefusal(reason, "split", stored),
    );
    if (done) focusSegment(id);
  };

  // A merge joins the next segment too: what was typed there is sent first as well. That one
  // is deleted by the merge.
  const merge = async (id: string) => {
    setRefusedAction(null);
    const next = nextLoaded(id);
    const done = await segmentAction(
      next === null ? [id] : [id, next.id],
      ([stored, absorbed]) => async () => {
        // The store joins the segment shown next, or refuses.
        const merged = await backend.invoke<TranscriptSegment | null>("merge_transcript_segment", {
          request: absorbed ? { id, nextId: absorbed.id } : { id },
          expectedRevision: stored.revision,
        });
        answerSegment(merged);
        if (merged && absorbed) answerSegment({ ...absorbed, deleted: true });
      },
      (reason, [stored]) => explainActionRefusal(reason, "merge", stored),
    );
    if (done) focusSegment(id);
  };

  // The focus goes to the segment that takes the deleted one's place, else the one before it.
  const deleteSegment = async (id: string) => {
    const list = visibleRef.current;
    const at = list.findIndex((s) => s.id === id);
    const done = await segmentAction([id], () => async () =>
      answerSegment(await backend.invoke<TranscriptSegment | null>("delete_transcript_segment", { request: { id } })),
    );
    if (done) focusSegment((list[at + 1] ?? list[at - 1])?.id ?? null);
  };

  // The user went into a segment's row, or left it: once left, the search applies to it again.
  const hold = (id: string) => setHeldId(id);
  const release = (id: string) => setHeldId((held) => (held === id ? null : held));

  // Refused as covered by a live segment (merged in another window meanwhile): the transcript
  // read again shows it as it is and offers that segment no more; the refusal is said where
  // the offer was, with the segment's words to copy.
  const restoreSegment = (id: string) => {
    setRefusedAction(null);
    const shown = loaded.current.byId.get(id);
    return act(
      async () =>
        answerSegment(await backend.invoke<TranscriptSegment | null>("restore_transcript_segment", { request: { id } })),
      {
        explain: async (reason) => {
          if (refusedField(reason) !== "transcript_restore") return false;
          if (await transcriptIsGone()) return true;
          try {
            await rereadAll();
          } catch {
            // The refusal is said all the same.
          }
          if (shown && !disposed.current) {
            setRefusedAction({ id, kind: "restore", startMs: shown.startMs, text: shown.editedText });
          }
          return true;
        },
      },
    );
  };

  // ----- what the list, the count and the search read -----
  const live = useMemo(() => segments.filter((s) => !s.deleted), [segments]);
  const deleted = useMemo(() => restorableSegments(segments), [segments]);
  const searching = search.trim() !== "";
  const matches = useMemo(() => {
    if (!searching) return null;
    const shown = edits.size === 0 ? segments : segments.map((s) => (edits.has(s.id) ? { ...s, ...edits.get(s.id) } : s));
    return visibleSegments(shown, search, heldId);
  }, [segments, edits, search, searching, heldId]);
  const visible = matches ?? live;
  // Each segment's number in the whole transcript, whatever the search shows of it.
  const numberById = useMemo(() => new Map(live.map((s, i) => [s.id, i + 1])), [live]);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const indexById = useMemo(() => new Map(visible.map((s, i) => [s.id, i])), [visible]);
  const withEdit = (segment: TranscriptSegment): TranscriptSegment => {
    const edit = edits.get(segment.id);
    return edit ? { ...segment, ...edit } : segment;
  };
  const selectedAt = selectedId === null ? undefined : indexById.get(selectedId);
  const selected = selectedAt === undefined ? null : withEdit(visible[selectedAt]);
  const speakerRefused = (id: string) => speakerRefusedIn(id, edits, refusedSpeakers);

  return {
    // The loaded segments in position order, as stored.
    segments,
    edits,
    // Not deleted and matching the search: what the list shows, in order.
    visible,
    indexById,
    numberById,
    deleted,
    // The count of `visible`, once the end of the transcript is loaded; null before.
    count: reachedEnd ? visible.length : null,
    canLoadMore: cursor !== null && !reachedEnd && !searching,
    search,
    setSearch,
    searching,
    selectedId,
    setSelectedId,
    selected,
    changedElsewhere,
    dismissChanged,
    refusedAction,
    dismissRefused,
    rereadAll,
    segmentActionRunning,
    hold,
    release,
    focusRequest,
    takeWorkspace,
    issue,
    appendLive,
    loadMore,
    editSegment,
    speakerRefused,
    saveSegment,
    flushSegments,
    dropTyped,
    pending,
    split,
    merge,
    deleteSegment,
    restoreSegment,
    withEdit,
  };
}

export type Transcript = ReturnType<typeof useTranscript>;
