import { useEffect, useRef } from "react";
import type { InvokeOptions } from "../../bridge";
import { useOnUnmount } from "../tts/useTtsSaving";

// Sends what is typed and not stored yet when the view closes, and when the page is hidden or
// goes (reload, tab or window closed) without the view closing first: then the requests are
// kept alive, so they reach the program after the page is gone. While `unsaved` says that
// something is still not stored (a save waiting, running or failed), a reload or a close asks
// first. `moment` says why it is called: "asking" as the page asks whether to go (the user may
// stay), "gone" as the page goes, "hidden" as it is hidden, none as the view closes.
export type LeaveMoment = "asking" | "gone" | "hidden";
export function useFlushOnLeave(
  flushPending: (options?: InvokeOptions, moment?: LeaveMoment) => void,
  unsaved?: () => boolean,
) {
  const latest = useRef({ flushPending, unsaved });
  latest.current = { flushPending, unsaved };
  useEffect(() => {
    const flush = (moment: LeaveMoment) => latest.current.flushPending({ keepalive: true }, moment);
    const onPageHide = () => flush("gone");
    const onVisibility = () => {
      if (document.visibilityState === "hidden") flush("hidden");
    };
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (latest.current.unsaved?.() !== true) return;
      flush("asking");
      event.preventDefault();
      // Older engines ask only when a return value is set.
      event.returnValue = "";
    };
    window.addEventListener("pagehide", onPageHide);
    window.addEventListener("beforeunload", onBeforeUnload);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("pagehide", onPageHide);
      window.removeEventListener("beforeunload", onBeforeUnload);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
  useOnUnmount(() => latest.current.flushPending());
}
