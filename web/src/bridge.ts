// Typed access to the command bridge that the program injects into the page
// (/__quorlen__/bridge.js sets window.__QUORLEN_BRIDGE__ before the bundle runs).

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface InvokeOptions {
  // The request outlives the page (a flush at pagehide): sent with fetch's keepalive while
  // the keepalive bodies on their way stay within the browser's 64 KiB, plainly otherwise.
  keepalive?: boolean;
}

export interface QuorlenBridge {
  // Given to the first load after the launch only; later loads of the tab take it back
  // from sessionStorage ("quorlen.bridgeKey"). Null where neither has it.
  key: string | null;
  os: string;
  // Resolves with the command's JSON result; rejects with the failure JSON (an error
  // object, or a plain text such as "Command x not found").
  invoke<T>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>;
  // The address under which the page may load a local file by its absolute path.
  convertFileSrc(path: string): string;
  // Sets the session cookie again with the key (other pages' cookies may have pushed it out
  // of the browser); true once the program has.
  renew(): Promise<boolean>;
  // Opens the event stream again, a refused one being closed, with every listener it had.
  reopenEvents(): void;
}

declare global {
  interface Window {
    __QUORLEN_BRIDGE__?: QuorlenBridge;
  }
}

function bridge(): QuorlenBridge {
  const value = window.__QUORLEN_BRIDGE__;
  if (!value) throw new Error("command bridge unavailable");
  return value;
}

export function invoke<T>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  return options === undefined ? bridge().invoke<T>(command, args) : bridge().invoke<T>(command, args, options);
}

export function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  return bridge().listen<T>(event, handler);
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}

export function renewSession(): Promise<boolean> {
  return bridge().renew();
}

// Failed attempts of the event stream in a row after which the program counts as stopped.
export const streamAttempts = 3;

// The stream the bridge script opens on the first listen, kept so the page can close it.
let keptStream: EventSource | null = null;
let keeping = false;

// Makes the page keep the bridge's event stream; must run before the first listen.
export function keepEventStream(): void {
  if (keeping || typeof window.EventSource !== "function") return;
  keeping = true;
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(url: string | URL, init?: EventSourceInit) {
      super(url, init);
      keptStream = this;
    }
  };
}

// Calls onStopped once when the event stream is refused, or fails streamAttempts times
// without opening in between; the stream is then closed, so the browser stops retrying. A
// refusal may be only for want of the session cookie: the cookie is renewed and the stream
// opened again, once; a refused renewal, or a refusal again before the stream opened, stops.
export async function watchEventStream(onStopped: () => void): Promise<Unlisten> {
  let failures = 0;
  let stopped = false;
  let renewing = false;
  let renewed = false;
  let ended = false;
  const stop = (source: EventSource) => {
    stopped = true;
    source.close();
    onStopped();
  };
  const opened = await listen("open", () => {
    failures = 0;
    renewed = false;
  });
  const failed = await listen("error", () => {
    const source = keptStream;
    if (stopped || renewing || source === null) return;
    failures += 1;
    // 2: closed by the browser itself (a refused stream is not retried).
    if (source.readyState === 2 && !renewed) {
      renewing = true;
      void renewSession()
        .catch(() => false)
        .then((granted) => {
          renewing = false;
          if (ended || stopped) return;
          if (!granted) {
            stop(source);
            return;
          }
          renewed = true;
          bridge().reopenEvents();
        });
      return;
    }
    if (source.readyState === 2 || failures >= streamAttempts) stop(source);
  });
  return () => {
    ended = true;
    opened();
    failed();
  };
}
