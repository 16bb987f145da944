import { afterEach, describe, expect, it, vi } from "vitest";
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

// The bridge script's listen: one shared stream, opened on the first subscription.
function installBridge() {
  let source: EventSource | null = null;
  window.__QUORLEN_BRIDGE__ = {
    key: "k",
    os: "linux",
    invoke: () => Promise.reject(new Error("unused")),
    convertFileSrc: (p) => p,
    listen: (event, handler) => {
      if (source === null) source = new window.EventSource("/__quorlen__/events?key=k");
      const deliver = () => handler({ event, payload: null as never });
      source.addEventListener(event, deliver);
      return Promise.resolve(() => source?.removeEventListener(event, deliver));
    },
  };
}

afterEach(() => {
  delete window.__QUORLEN_BRIDGE__;
});

describe("the event stream", () => {
  it("is closed after failed attempts in a row, once, and an opening starts the count again", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    keepEventStream();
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
});
