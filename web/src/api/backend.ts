import * as bridge from "../bridge";
import type { InvokeOptions } from "../bridge";
import { createSampleBackend } from "./sampleBackend";

export type Unlisten = () => void;

// Everything the page asks of the native side. Inside the shell it goes over the command
// bridge; outside it a local sample backend answers.
export interface Backend {
  // True when the shell's bridge object is present.
  readonly inShell: boolean;
  // The operating system the shell reports ("linux"); absent outside the shell.
  readonly os?: string;
  // Inside the shell: false when this tab got no bridge key (the key goes only to the first
  // load after a launch), so no command of it is answered.
  readonly hasAccess?: boolean;
  invoke<T>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  // Subscribes to a named event; the handler receives the payload. Resolves with the
  // function that ends the subscription.
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  // The address under which the page may load a local file given by its absolute path.
  convertFileSrc(path: string): string;
  // Inside the shell: calls onStopped once the program can no longer be reached.
  watchConnection?(onStopped: () => void): Promise<Unlisten>;
  // Inside the shell: sets the session cookie again (other pages' cookies may have pushed it
  // out of the browser); true once the program has.
  renewSession?(): Promise<boolean>;
}

export function isInsideShell(): boolean {
  return typeof window !== "undefined" && window.__QUORLEN_BRIDGE__ !== undefined;
}

// A command that never reached the program (its fetch failed: the program has stopped) is
// refused in the page's own words rather than the browser's.
const unreachable = {
  code: "program_unreachable",
  messageKey: "error.programUnreachable",
  remediation: null,
  retryable: true,
  safeDetails: null,
};

export function createShellBackend(): Backend {
  bridge.keepEventStream();
  return {
    inShell: true,
    os: window.__QUORLEN_BRIDGE__?.os,
    hasAccess: typeof window.__QUORLEN_BRIDGE__?.key === "string",
    // Commands without arguments are called with an empty object.
    invoke: <T>(command: string, args?: Record<string, unknown>, options?: InvokeOptions) =>
      bridge.invoke<T>(command, args ?? {}, options).catch((reason: unknown) => {
        throw reason instanceof TypeError ? unreachable : reason;
      }),
    listen: <T>(event: string, handler: (payload: T) => void) =>
      bridge.listen<T>(event, (message) => handler(message.payload)),
    convertFileSrc: (path) => bridge.convertFileSrc(path),
    watchConnection: (onStopped) => bridge.watchEventStream(onStopped),
    renewSession: () => bridge.renewSession(),
  };
}

export function createBackend(): Backend {
  return isInsideShell() ? createShellBackend() : createSampleBackend();
}
