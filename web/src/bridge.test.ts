import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { keepEventStream, streamAttempts, watchEventStream } from "./bridge";

// Stands in for the browser's EventSource: the test fires its events and sets its state.
class FakeEventSource extends EventTarget {
  static made: FakeEventSource[] = [];
  readyState = 0;
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeEventSource.made.push(this);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

// The bridge script's listen: one shared stream, opened on the first subscription and again,
// with every listener, by reopenEvents. renew answers as the test says.
function installBridge(renew: () => Promise<boolean> = () => Promise.resolve(false)) {
  let source: EventSource | null = null;
  const listeners: { event: string; deliver: () => void }[] = [];
  const stream = () => {
    if (source === null) {
      const made = new window.EventSource("/__quorlen__/events?key=k");
      for (const l of listeners) made.addEventListener(l.event, l.deliver);
      source = made;
    }
    return source;
  };
  window.__QUORLEN_BRIDGE__ = {
    key: "k",
    os: "linux",
    invoke: () => Promise.reject(new Error("unused")),
    convertFileSrc: (p) => p,
    listen: (event, handler) => {
      const deliver = () => handler({ event, payload: null as never });
      stream().addEventListener(event, deliver);
      listeners.push({ event, deliver });
      return Promise.resolve(() => source?.removeEventListener(event, deliver));
    },
    renew,
    reopenEvents: () => {
      source?.close();
      source = null;
      stream();
    },
  };
}

afterEach(() => {
  delete window.__QUORLEN_BRIDGE__;
});

// A renewal the test answers when it likes.
function answerLater() {
  let answer: (granted: boolean) => void = () => {};
  const renew = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
  return { renew, answer: (granted: boolean) => answer(granted) };
}

// The browser refuses a stream: it closes it and says so once.
function refuse(source: FakeEventSource) {
  source.readyState = 2;
  source.dispatchEvent(new Event("error"));
}

// Every promise callback pending now has run (they all run before the next task).
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the event stream", () => {
  // The page keeps the stream from its start: once for the file.
  beforeAll(() => {
    vi.stubGlobal("EventSource", FakeEventSource);
    keepEventStream();
  });
  beforeEach(() => {
    FakeEventSource.made = [];
  });

  it("is closed after failed attempts in a row, once, and an opening starts the count again", async () => {
    installBridge();
    const stopped = vi.fn();
    await watchEventStream(stopped);
    const [source] = FakeEventSource.made;
    const fail = () => source.dispatchEvent(new Event("error"));

    for (let i = 1; i < streamAttempts; ++i) fail();
    source.dispatchEvent(new Event("open"));
    for (let i = 1; i < streamAttempts; ++i) fail();
    expect(stopped).not.toHaveBeenCalled();
    expect(source.closed).toBe(false);

    fail();
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(source.closed).toBe(true);
    fail();
    expect(stopped).toHaveBeenCalledTimes(1);
  });

  it("refused, renews the cookie and opens again with every listener, once per refusal", async () => {
    const { renew, answer } = answerLater();
    installBridge(renew);
    const stopped = vi.fn();
    await watchEventStream(stopped);
    const heard = vi.fn();
    await window.__QUORLEN_BRIDGE__!.listen("job-progress", heard);
    const [first] = FakeEventSource.made;

    refuse(first);
    expect(renew).toHaveBeenCalledTimes(1);
    expect(FakeEventSource.made).toHaveLength(1);
    answer(true);
    await settled();
    expect(FakeEventSource.made).toHaveLength(2);
    const second = FakeEventSource.made[1];
    second.dispatchEvent(new Event("job-progress"));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(stopped).not.toHaveBeenCalled();

    // Open again, a later refusal renews again; refused again before opening, it stops.
    second.dispatchEvent(new Event("open"));
    refuse(second);
    expect(renew).toHaveBeenCalledTimes(2);
    answer(true);
    await settled();
    const third = FakeEventSource.made[2];
    refuse(third);
    expect(renew).toHaveBeenCalledTimes(2);
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(third.closed).toBe(true);
    expect(FakeEventSource.made).toHaveLength(3);
  });

  it("refused, with the renewal refused too, counts as stopped", async () => {
    const { renew, answer } = answerLater();
    installBridge(renew);
    const stopped = vi.fn();
    await watchEventStream(stopped);
    refuse(FakeEventSource.made[0]);
    expect(stopped).not.toHaveBeenCalled();
    answer(false);
    await settled();
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(FakeEventSource.made).toHaveLength(1);
  });

  it("opens nothing when the renewal answers after the watch ended", async () => {
    const { renew, answer } = answerLater();
    installBridge(renew);
    const stopped = vi.fn();
    const unwatch = await watchEventStream(stopped);
    refuse(FakeEventSource.made[0]);
    unwatch();
    answer(true);
    await settled();
    expect(FakeEventSource.made).toHaveLength(1);
    expect(stopped).not.toHaveBeenCalled();
  });
});
