import { useEffect, useRef } from "react";

// The view named by an address's hash ("#tts"), the first of views for an address without
// one, none for any other hash.
export function viewOfHash<View extends string>(hash: string, views: readonly View[]): View | null {
  const name = hash.startsWith("#") ? hash.slice(1) : hash;
  if (name === "") return views[0] ?? null;
  return (views as readonly string[]).includes(name) ? (name as View) : null;
}

// Keeps the view in the address, so that a reload stays in it: each view shown is a history
// entry of its own, and going back or forward to one shows it again. An address without a
// hash is the first view's, and stays as it is while that view is shown; any other hash (a
// link to a place in the page) changes no view.
export function useViewRoute<View extends string>(
  view: View,
  views: readonly View[],
  show: (view: View) => void,
): void {
  // The view shown, as the address's own changes find it: the change this hook makes to
  // follow a view already shown shows nothing again.
  const shown = useRef(view);
  shown.current = view;
  useEffect(() => {
    if (viewOfHash(window.location.hash, views) !== view) window.location.hash = view;
  }, [view, views]);
  useEffect(() => {
    const followAddress = () => {
      const named = viewOfHash(window.location.hash, views);
      if (named !== null && named !== shown.current) show(named);
    };
    window.addEventListener("hashchange", followAddress);
    return () => window.removeEventListener("hashchange", followAddress);
  }, [views, show]);
}
