import { useCallback, useEffect, useMemo, useRef } from "react";
import type { InvokeOptions } from "../../bridge";

export const saveDelayMs = 650;

// A delayed save; a flush as the page goes asks it to keep its requests alive.
type Task = (options?: InvokeOptions) => void;

// One timer that runs its latest task after the delay, or at once through flush().
export function useDelayedTask() {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const task = useRef<Task | null>(null);

  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    task.current = null;
  }, []);

  const run = useCallback(
    (options?: InvokeOptions) => {
      const pending = task.current;
      cancel();
      pending?.(options);
    },
    [cancel],
  );

  const schedule = useCallback(
    (next: Task) => {
      if (timer.current !== null) clearTimeout(timer.current);
      task.current = next;
      timer.current = setTimeout(() => run(), saveDelayMs);
    },
    [run],
  );

  const pending = useCallback(() => task.current !== null, []);

  return useMemo(() => ({ schedule, flush: run, cancel, pending }), [schedule, run, cancel, pending]);
}

// Runs saves strictly one after another; `done` and `failed` are told whether the save that
// answered is still of the newest requested text.
export function useChainedSaves() {
  const chain = useRef<Promise<void>>(Promise.resolve());
  const latest = useRef<string | null>(null);

  const enqueue = useCallback(
    (json: string, save: () => Promise<unknown>, done: (latestSaved: boolean) => void, failed: (reason: unknown, latestFailed: boolean) => void) => {
      latest.current = json;
      chain.current = chain.current.then(() =>
        save().then(
          () => done(latest.current === json),
          (reason) => failed(reason, latest.current === json),
        ),
      );
    },
    [],
  );

  return useMemo(() => ({ enqueue }), [enqueue]);
}

// Calls `callback` on unmount with its latest version.
export function useOnUnmount(callback: () => void) {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => () => latest.current(), []);
}
