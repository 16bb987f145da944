// Typed access to the command bridge that the program injects into the page
// (/__quorlen__/bridge.js sets window.__QUORLEN_BRIDGE__ before the bundle runs).

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface QuorlenBridge {
  // Given to the first load after the launch only; later loads of the tab take it back
  // from sessionStorage ("quorlen.bridgeKey"). Null where neither has it.
  key: string | null;
  os: string;
  // Resolves with the command's JSON result; rejects with the failure JSON (an error
  // object, or a plain text such as "Command x not found").
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>;
  // The address under which the page may load a local file by its absolute path.
  convertFileSrc(path: string): string;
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

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke<T>(command, args);
}

export function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  return bridge().listen<T>(event, handler);
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}
