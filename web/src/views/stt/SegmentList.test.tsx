import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import type { SttWorkspace, TranscriptSegment } from "../../api/types";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import {
  FakeBackend,
  errorObject,
  project,
  snapshotWith,
  sttCapability,
  sttSession,
  transcriptSegment,
} from "../../testing/fakeBackend";
import { layOutTranscript } from "../../testing/layout";
import { renderApp } from "../../testing/renderApp";
import { overscanRows } from "./SegmentList";

// A scroller of 600 px with rows of 100 px: six rows in view.
const viewport = 600;
const rowHeight = 100;
const rowGap = 8;

let takeLayoutAway: () => void;
beforeEach(() => {
  takeLayoutAway = layOutTranscript({ viewport, row: rowHeight });
});
afterEach(() => takeLayoutAway());

function lines(count: number): TranscriptSegment[] {
  return Array.from({ length: count }, (_, i) =>
    transcriptSegment(`g${i}`, { position: i, startMs: i * 1000, endMs: i * 1000 + 900, editedText: `line ${i + 1}`, revision: 1 }),
  );
}

// The store of a transcript of `count` segments, answered in pages as the program does.
function longTranscript(count: number, locale: InterfaceLocale = "en") {
  const stored = lines(count);
  const projects = [project({ id: "p1", title: "Long talk", projectType: "stt_import" })];
  const backend = new FakeBackend({ snapshot: snapshotWith({ projects, settings: { ...defaultSettings(), locale } }) });
  const page = (after: number | null, limit: number) => {
    const from = stored.findIndex((s) => after === null || s.position > after);
    const items = from < 0 ? [] : stored.slice(from, from + limit);
    const more = from >= 0 && from + limit < stored.length;
    return { items, next: more ? items[items.length - 1].position : null };
  };
  backend.answer("load_stt_workspace", (): SttWorkspace => {
    const first = page(null, 250);
    return {
      session: sttSession({ sourceKind: "import" }),
      segments: first.items,
      segmentsNextAfterPosition: first.next,
      notes: "",
      bookmarks: [],
      recoveries: [],
    };
  });
  backend.answer("list_transcript_segments", (args: { request: { afterPosition: number | null; limit: number } }) => {
    const answer = page(args.request.afterPosition, args.request.limit);
    return { items: answer.items, nextAfterPosition: answer.next };
  });
  backend.answer("get_stt_capability", sttCapability({ available: false, offlineGuaranteed: false, reasonCode: "desktop_runtime_required" }));
  backend.answer("update_transcript_segment", (args: { request: { id: string; editedText: string; expectedRevision: number } }) => {
    const at = stored.findIndex((s) => s.id === args.request.id);
    stored[at] = { ...stored[at], editedText: args.request.editedText, revision: args.request.expectedRevision + 1 };
    return stored[at];
  });
  // Split, merge and delete as the store makes them.
  backend.answer("split_transcript_segment", (args: { request: { id: string; splitIndex: number } }) => {
    const at = stored.findIndex((s) => s.id === args.request.id);
    const whole = stored[at];
    const splitMs = (args.request as { splitMs?: number }).splitMs ?? whole.startMs;
    const first = { ...whole, endMs: splitMs, editedText: whole.editedText.slice(0, args.request.splitIndex).trim(), revision: whole.revision + 1 };
    const second = {
      ...whole,
      id: `${whole.id}b`,
      position: whole.position + 1,
      startMs: splitMs,
      editedText: whole.editedText.slice(args.request.splitIndex).trim(),
      revision: 1,
    };
    for (const s of stored.slice(at + 1)) s.position += 1;
    stored.splice(at, 1, first, second);
    return [first, second];
  });
  backend.answer("merge_transcript_segment", (args: { request: { id: string } }) => {
    const at = stored.findIndex((s) => s.id === args.request.id);
    const next = stored.slice(at + 1).find((s) => !s.deleted)!;
    next.deleted = true;
    stored[at] = {
      ...stored[at],
      endMs: next.endMs,
      editedText: `${stored[at].editedText} ${next.editedText}`,
      revision: stored[at].revision + 1,
    };
    return stored[at];
  });
  backend.answer("restore_transcript_segment", (args: { request: { id: string } }) => {
    const at = stored.findIndex((s) => s.id === args.request.id);
    stored[at] = { ...stored[at], deleted: false };
    return stored[at];
  });
  backend.answer("delete_transcript_segment", (args: { request: { id: string } }) => {
    const at = stored.findIndex((s) => s.id === args.request.id);
    stored[at] = { ...stored[at], deleted: true };
    return stored[at];
  });
  return { backend, stored };
}

async function openLongTalk(backend: FakeBackend, locale: InterfaceLocale = "en") {
  const app = await renderApp(backend);
  await app.user.click(screen.getByRole("button", { name: /Long talk/ }));
  const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const list = await screen.findByRole("list", { name: t("stt.transcriptCanvas") });
  return { app, list, scroller: list.parentElement as HTMLElement, t };
}

function renderedNumbers(list: HTMLElement): number[] {
  return within(list)
    .getAllByRole("listitem")
    .map((item) => Number(item.getAttribute("aria-posinset")));
}

function scrollTo(scroller: HTMLElement, offset: number) {
  act(() => {
    scroller.scrollTop = offset;
    fireEvent.scroll(scroller);
  });
}

// Scrolls to the end of the list as it stands; rows measured on the way change its height, so
// the end is sought again until the last row is there.
async function scrollToEnd(list: HTMLElement, scroller: HTMLElement, last: number) {
  for (let tries = 0; tries < 5 && !renderedNumbers(list).includes(last); tries++) {
    scrollTo(scroller, parseFloat(list.style.height) - viewport);
  }
  await waitFor(() => expect(renderedNumbers(list)).toContain(last));
}

describe("the windowed segment list", () => {
  it("renders only the rows in view and a margin, and the last ones once scrolled to the end", async () => {
    const { backend } = longTranscript(5000);
    const { list, scroller, t } = await openLongTalk(backend);
    // The whole transcript comes page by page; the count is its own, never the loaded part.
    await waitFor(() => expect(screen.getAllByText(`${t("stt.segmentCount", { count: 5000 })} · ${t("stt.editTranscript")}`)).toHaveLength(1));
    expect(backend.callsOf("list_transcript_segments")).toHaveLength(19);
    const first = renderedNumbers(list);
    expect(first[0]).toBe(1);
    expect(first.length).toBeLessThanOrEqual(6 + overscanRows + 1);
    expect(parseFloat(list.style.height)).toBeGreaterThanOrEqual(5000 * (rowHeight + rowGap) - rowGap);

    await scrollToEnd(list, scroller, 5000);
    // Row 1, the list's tab stop, stays besides those at the end.
    const last = renderedNumbers(list).filter((n) => n !== 1);
    expect(last.length).toBeLessThanOrEqual(6 + 2 * overscanRows + 1);
    expect(Math.min(...last)).toBeGreaterThan(4980);
    expect((screen.getByRole("textbox", { name: `${t("stt.segment")} 5000` }) as HTMLTextAreaElement).value).toBe("line 5000");
  });

  it("a save at the end updates its segment in place and keeps the scroll and the loaded pages", async () => {
    const { backend, stored } = longTranscript(5000);
    const { list, scroller, t } = await openLongTalk(backend);
    await waitFor(() => expect(backend.callsOf("list_transcript_segments")).toHaveLength(19));
    await scrollToEnd(list, scroller, 5000);
    const last = screen.getByRole("textbox", { name: `${t("stt.segment")} 5000` });
    const offset = scroller.scrollTop;
    const loads = backend.callsOf("load_stt_workspace").length;
    const pages = backend.callsOf("list_transcript_segments").length;

    fireEvent.change(last, { target: { value: "the very last words" } });
    fireEvent.blur(last);
    await waitFor(() => expect(stored[4999].revision).toBe(2));
    await waitFor(() => expect(screen.getAllByText(t("stt.saved")).length).toBeGreaterThan(0));
    expect(backend.callsOf("update_transcript_segment")[0].args).toMatchObject({
      request: { id: "g4999", editedText: "the very last words", expectedRevision: 1 },
    });
    // Nothing reloaded: the same pages, the same place, the edit shown as stored.
    expect(backend.callsOf("load_stt_workspace")).toHaveLength(loads);
    expect(backend.callsOf("list_transcript_segments")).toHaveLength(pages);
    expect(scroller.scrollTop).toBe(offset);
    expect(renderedNumbers(list)).toContain(5000);
    expect((screen.getByRole("textbox", { name: `${t("stt.segment")} 5000` }) as HTMLTextAreaElement).value).toBe("the very last words");
    expect(screen.getAllByText(new RegExp(`^${t("stt.segmentCount", { count: 5000 })}`)).length).toBeGreaterThan(0);

    // The next edit of it goes with the answered revision.
    fireEvent.change(screen.getByRole("textbox", { name: `${t("stt.segment")} 5000` }), { target: { value: "again" } });
    fireEvent.blur(screen.getByRole("textbox", { name: `${t("stt.segment")} 5000` }));
    await waitFor(() => expect(backend.callsOf("update_transcript_segment")).toHaveLength(2));
    expect(backend.callsOf("update_transcript_segment")[1].args).toMatchObject({ request: { expectedRevision: 2 } });
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])("a search covers the pages beyond the first and says how many match, beside the transcript's own count (%s)", async (locale) => {
    const { backend } = longTranscript(1200, locale);
    const { app, list, t } = await openLongTalk(backend, locale);
    await app.user.type(screen.getByRole("searchbox", { name: t("stt.searchTranscript") }), "line 119");
    await waitFor(() => expect(screen.getByText(t("stt.searchMatches", { count: 11 }))).toBeTruthy());
    // "line 119" and "line 1190" to "line 1199": all but the first beyond the first page.
    const texts = within(list)
      .getAllByRole("textbox", { name: new RegExp(`^${t("stt.segment")} `) })
      .map((field) => (field as HTMLTextAreaElement).value);
    expect(texts).toEqual(["line 119", ...Array.from({ length: 10 }, (_, i) => `line ${1190 + i}`)]);
    // Each hit under its number in the whole transcript, shown and named.
    const hits = [119, ...Array.from({ length: 10 }, (_, i) => 1190 + i)];
    const rows = within(list).getAllByRole("listitem");
    expect(rows.map((row) => row.querySelector(".stt-segment-number")?.textContent)).toEqual(hits.map(String));
    expect(rows.map((row) => row.getAttribute("aria-label"))).toEqual(hits.map((n) => `${t("stt.segment")} ${n}`));
    // Above the list and in the footer, the transcript's count in the locale's number forms.
    const counted = (count: number) =>
      screen
        .queryAllByText(new RegExp(`^${t("stt.segmentCount", { count })}( |$)`))
        .filter((element) => element.getAttribute("role") !== "status");
    expect(t("stt.segmentCount", { count: 1200 })).toContain("1,200");
    expect(counted(1200)).toHaveLength(2);
    expect(counted(11)).toHaveLength(0);

    // A search that matches nothing says so, and nothing beside it counts no segments.
    const search = screen.getByRole("searchbox", { name: t("stt.searchTranscript") });
    await app.user.clear(search);
    await app.user.type(search, "no such words");
    await waitFor(() => expect(screen.getByText(t("stt.searchMatches", { count: 0 }))).toBeTruthy());
    expect(counted(0)).toHaveLength(0);
    expect(counted(1200)).toHaveLength(2);
  });
});

describe("keys typed into the list", () => {
  const focusedRow = () => Number(document.activeElement?.getAttribute("aria-posinset") ?? NaN);
  const searchBox = (t: (key: string) => string) => screen.getByRole("searchbox", { name: t("stt.searchTranscript") });

  it("a search hit edited to a text that no longer matches keeps every key, and leaves the list once left", async () => {
    const { backend, stored } = longTranscript(1200);
    const { app, list, t } = await openLongTalk(backend);
    await app.user.type(searchBox(t), "line 1195");
    await waitFor(() => expect(screen.getByText(t("stt.searchMatches", { count: 1 }))).toBeTruthy());
    const field = within(list).getByRole("textbox", { name: `${t("stt.segment")} 1195` }) as HTMLTextAreaElement;
    await app.user.clear(field);
    await app.user.type(field, "Fresh words");
    // Still the one field, listed under its number, with every key in it.
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("Fresh words");
    expect(renderedNumbers(list)).toEqual([1]);

    await app.user.click(searchBox(t));
    await waitFor(() => expect(stored[1194].editedText).toBe("Fresh words"));
    expect(backend.callsOf("update_transcript_segment").map((c) => (c.args as { request: { editedText: string } }).request.editedText)).toEqual([
      "Fresh words",
    ]);
    // Left, it no longer matches: the search says so, never that the transcript is empty.
    await waitFor(() => expect(screen.getByText(t("stt.searchMatches", { count: 0 }))).toBeTruthy());
    expect(screen.queryByText(t("stt.emptyTranscript"))).toBeNull();
    await waitFor(() => expect(screen.getAllByText(t("stt.saved")).length).toBeGreaterThan(0));
  });

  it("the row being edited, selected and focused, is rendered once wherever the list scrolls", async () => {
    const { backend, stored } = longTranscript(60);
    const { app, list, scroller, t } = await openLongTalk(backend);
    const field = within(list).getByRole("textbox", { name: `${t("stt.segment")} 3` }) as HTMLTextAreaElement;
    await app.user.type(field, " alpha");
    expect(within(list).getByRole("listitem", { name: `${t("stt.segment")} 3` }).getAttribute("aria-current")).toBe("true");
    await scrollToEnd(list, scroller, 60);
    const away = renderedNumbers(list);
    expect(away.filter((n) => n === 3)).toHaveLength(1);
    expect(new Set(away).size).toBe(away.length);
    await app.user.type(field, " bravo");
    scrollTo(scroller, 0);
    scrollTo(scroller, 3000);
    expect(renderedNumbers(list).filter((n) => n === 3)).toHaveLength(1);
    await app.user.type(field, " charlie");
    expect(document.activeElement).toBe(field);

    await app.user.click(searchBox(t));
    await waitFor(() => expect(stored[2].editedText).toBe("line 3 alpha bravo charlie"));
    await waitFor(() => expect(screen.getAllByText(t("stt.saved")).length).toBeGreaterThan(0));
    expect(field.value).toBe("line 3 alpha bravo charlie");
    expect(renderedNumbers(list).filter((n) => n === 3)).toHaveLength(1);
  });

  it("the list is one tab stop the keys move through: arrows, pages, Home, End, Enter in and Escape out; the tools come next", async () => {
    const { backend } = longTranscript(5000);
    const { app, list, t } = await openLongTalk(backend);
    await waitFor(() => expect(screen.getAllByText(new RegExp(`^${t("stt.segmentCount", { count: 5000 })}`)).length).toBeGreaterThan(0));
    searchBox(t).focus();
    await app.user.tab();
    expect(document.activeElement?.textContent).toBe(t("stt.skipToTools"));
    await app.user.tab();
    expect(focusedRow()).toBe(1);
    expect(within(list).getAllByRole("listitem").filter((row) => row.tabIndex === 0)).toHaveLength(1);

    await app.user.keyboard("{ArrowDown}{ArrowDown}");
    expect(focusedRow()).toBe(3);
    await app.user.keyboard("{ArrowUp}");
    expect(focusedRow()).toBe(2);
    await app.user.keyboard("{PageDown}");
    expect(focusedRow()).toBeGreaterThan(4);
    await app.user.keyboard("{PageUp}");
    expect(focusedRow()).toBe(2);
    await app.user.keyboard("{End}");
    expect(focusedRow()).toBe(5000);
    await app.user.keyboard("{Home}");
    expect(focusedRow()).toBe(1);
    await app.user.keyboard("{Enter}");
    expect(document.activeElement).toBe(within(list).getByRole("textbox", { name: `${t("stt.segment")} 1` }));
    await app.user.keyboard("{Escape}");
    expect(focusedRow()).toBe(1);

    // One Tab leaves the list; the skip link goes to the tools.
    await app.user.tab();
    expect(list.contains(document.activeElement)).toBe(false);
    searchBox(t).focus();
    await app.user.tab();
    await app.user.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByRole("region", { name: t("stt.editTools") }));
  });

  it("Enter on a row puts the caret at the end of its text, where typing adds to it", async () => {
    const { backend, stored } = longTranscript(20);
    const { app, list, t } = await openLongTalk(backend);
    searchBox(t).focus();
    await app.user.tab();
    await app.user.tab();
    await app.user.keyboard("{End}");
    expect(focusedRow()).toBe(20);
    await app.user.keyboard("{Enter}");
    const field = within(list).getByRole("textbox", { name: `${t("stt.segment")} 20` }) as HTMLTextAreaElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([field.value.length, field.value.length]);
    await app.user.keyboard(" by keyboard");
    await app.user.click(searchBox(t));
    await waitFor(() => expect(stored[19].editedText).toBe("line 20 by keyboard"));
  });

  it("split, merge and restore leave the words in the transcript once", async () => {
    const { backend, stored } = longTranscript(8);
    const { app, list, t } = await openLongTalk(backend);
    const row = (n: number) => within(list).getByRole("listitem", { name: `${t("stt.segment")} ${n}` });
    const restoreButtons = () => screen.queryAllByRole("button", { name: new RegExp(`^${t("common.restore")}:`) });
    const liveText = () =>
      stored
        .filter((s) => !s.deleted)
        .map((s) => s.editedText)
        .join(" ");
    await app.user.click(row(5));
    await app.user.click(screen.getByRole("button", { name: t("stt.splitAtCursor") }));
    await waitFor(() => expect(stored[5].id).toBe("g4b"));
    await app.user.click(row(5));
    await app.user.click(screen.getByRole("button", { name: t("stt.mergeNext") }));
    await waitFor(() => expect(stored[5].deleted).toBe(true));
    expect(stored[4].editedText).toBe("lin e 5");
    // What the merge absorbed is not offered on its own.
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(8));
    expect(restoreButtons()).toEqual([]);

    // The merged segment deleted, its restore brings the words back once.
    await app.user.click(within(row(5)).getByRole("button", { name: t("common.delete") }));
    await waitFor(() => expect(stored[4].deleted).toBe(true));
    await waitFor(() => expect(restoreButtons()).toHaveLength(2));
    await app.user.click(screen.getByRole("button", { name: `${t("common.restore")}: lin e 5` }));
    await waitFor(() => expect(stored[4].deleted).toBe(false));
    await waitFor(() => expect(restoreButtons()).toEqual([]));
    expect(liveText()).toBe("line 1 line 2 line 3 line 4 lin e 5 line 6 line 7 line 8");
  });

  it("a restore refused as already in the transcript shows the transcript as stored, without a failure", async () => {
    const { backend, stored } = longTranscript(4);
    const { app, list, t } = await openLongTalk(backend);
    const row = (n: number) => within(list).getByRole("listitem", { name: `${t("stt.segment")} ${n}` });
    await app.user.click(within(row(3)).getByRole("button", { name: t("common.delete") }));
    const restore = await screen.findByRole("button", { name: `${t("common.restore")}: line 3` });
    // Another window merges the segment before it over the deleted one's time.
    stored[1] = { ...stored[1], endMs: stored[2].endMs, editedText: "line 2 line 3", revision: 2 };
    backend.reject("restore_transcript_segment", {
      ...errorObject("error.validation"),
      safeDetails: { field: "transcript_restore" },
    });
    const loads = backend.callsOf("load_stt_workspace").length;
    await app.user.click(restore);
    await waitFor(() => expect(backend.callsOf("load_stt_workspace").length).toBeGreaterThan(loads));
    await waitFor(() => expect((within(list).getByRole("textbox", { name: `${t("stt.segment")} 2` }) as HTMLTextAreaElement).value).toBe("line 2 line 3"));
    expect(screen.queryByRole("button", { name: new RegExp(`^${t("common.restore")}:`) })).toBeNull();
    expect(screen.queryByText(t("error.validation"))).toBeNull();
  });

  it("deleting the last segment puts the focus on the one before it", async () => {
    const { backend, stored } = longTranscript(4);
    const { app, list, t } = await openLongTalk(backend);
    const row = (n: number) => within(list).getByRole("listitem", { name: `${t("stt.segment")} ${n}` });
    await app.user.click(within(row(4)).getByRole("button", { name: t("common.delete") }));
    await waitFor(() => expect(stored[3].deleted).toBe(true));
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.id).toBe("g2"));
    expect(focusedRow()).toBe(3);
  });

  it("after a split, a merge or a delete the focus is on the segment that results", async () => {
    const { backend, stored } = longTranscript(20);
    const { app, list, t } = await openLongTalk(backend);
    const row = (n: number) => within(list).getByRole("listitem", { name: `${t("stt.segment")} ${n}` });
    await app.user.click(row(3));
    await app.user.click(screen.getByRole("button", { name: t("stt.splitAtCursor") }));
    await waitFor(() => expect(stored[3].id).toBe("g2b"));
    await waitFor(() => expect(document.activeElement).toBe(row(3)));
    expect((row(3) as HTMLElement).dataset.id).toBe("g2");

    await app.user.click(screen.getByRole("button", { name: t("stt.mergeNext") }));
    await waitFor(() => expect(stored[3].deleted).toBe(true));
    await waitFor(() => expect(document.activeElement).toBe(row(3)));
    expect((row(3) as HTMLElement).dataset.id).toBe("g2");

    await app.user.click(within(row(3)).getByRole("button", { name: t("common.delete") }));
    await waitFor(() => expect(stored[2].deleted).toBe(true));
    // The next segment takes its place and the focus.
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.id).toBe("g3"));
    expect(focusedRow()).toBe(3);
  });
});
