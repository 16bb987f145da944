import { useEffect, useRef } from "react";
import type { InvokeOptions } from "../../bridge";
import { useOnUnmount } from "../tts/useTtsSaving";

// Sends what is typed and not stored yet when the view closes, and when the page is hidden or
// goes (reload, tab or window closed) without the view closing first: then the requests are
// kept alive, so they reach the program after the page is gone. While `unsaved` says that
// something is still not stored (a save waiting, running or failed), a reload or a close asks
// first.
export function useFlushOnLeave(flushPending: (options?: InvokeOptions) => void, unsaved?: () => boolean) {
  const latest = useRef({ flushPending, unsaved });
  latest.current = { flushPending, unsaved };
  useEffect(() => {
    const flush = () => latest.current.flushPending({ keepalive: true });
    const onVisibility = () => {
      if (document.visibilityState === "hidden") flush();
    };
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (latest.current.unsaved?.() !== true) return;
      flush();
      event.preventDefault();
      // Older engines ask only when a return value is set.
      event.returnValue = "";
    };
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", onBeforeUnload);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", onBeforeUnload);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
  useOnUnmount(() => latest.current.flushPending());
}
