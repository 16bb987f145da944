import { useEffect, useRef } from "react";

// Calls `callback` whenever the page is shown again or takes the focus: another window may
// have changed what it shows meanwhile.
export function useWhenInFront(callback: () => void) {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const run = () => {
      if (document.visibilityState !== "hidden") latest.current();
    };
    window.addEventListener("focus", run);
    document.addEventListener("visibilitychange", run);
    return () => {
      window.removeEventListener("focus", run);
      document.removeEventListener("visibilitychange", run);
    };
  }, []);
}
