import { useEffect, useRef } from "react";

// A place in the page: a view and, in a view that opens one, the project open in it.
export interface Route<View extends string> {
  view: View;
  projectId: string | null;
}

function sameRoute<View extends string>(a: Route<View>, b: Route<View>): boolean {
  return a.view === b.view && a.projectId === b.projectId;
}

// The place an address's hash names: "#tts" a view, "#tts/ID" a project open in a view of
// `withProject`; an address without a hash is the first view's. Any other hash names none.
export function routeOfHash<View extends string>(
  hash: string,
  views: readonly View[],
  withProject: readonly View[] = [],
): Route<View> | null {
  const name = hash.startsWith("#") ? hash.slice(1) : hash;
  if (name === "") return views[0] === undefined ? null : { view: views[0], projectId: null };
  const slash = name.indexOf("/");
  const view = (slash < 0 ? name : name.slice(0, slash)) as View;
  if (!views.includes(view)) return null;
  if (slash < 0) return { view, projectId: null };
  if (!withProject.includes(view)) return null;
  let projectId: string;
  try {
    projectId = decodeURIComponent(name.slice(slash + 1));
  } catch {
    return null;
  }
  return projectId === "" ? null : { view, projectId };
}

export function hashOfRoute<View extends string>(route: Route<View>): string {
  return route.projectId === null ? route.view : `${route.view}/${encodeURIComponent(route.projectId)}`;
}

// Keeps the place shown in the address, so that a reload, Back and Forward and a bookmark come
// back to it: each view shown is a history entry of its own, and going back or forward to one
// shows it again. A project opened, closed or replaced within a view replaces its entry. An
// address without a hash is the first view's, and stays as it is while that view is shown; any
// other hash (a link to a place in the page) changes nothing. While `ready` is false (what the
// address names is still being checked) the address is left as it is.
export function useViewRoute<View extends string>(
  route: Route<View>,
  views: readonly View[],
  withProject: readonly View[],
  show: (route: Route<View>) => void,
  ready = true,
): void {
  // The place shown, as the address's own changes find it: the change this hook makes to
  // follow a place already shown shows nothing again.
  const shown = useRef(route);
  shown.current = route;
  const { view, projectId } = route;
  useEffect(() => {
    if (!ready) return;
    const current = { view, projectId };
    const named = routeOfHash(window.location.hash, views, withProject);
    if (named !== null && sameRoute(named, current)) return;
    const hash = hashOfRoute(current);
    if (named !== null && named.view === view) window.history.replaceState(window.history.state, "", `#${hash}`);
    else window.location.hash = hash;
  }, [view, projectId, views, withProject, ready]);
  useEffect(() => {
    const followAddress = () => {
      const named = routeOfHash(window.location.hash, views, withProject);
      if (named !== null && !sameRoute(named, shown.current)) show(named);
    };
    window.addEventListener("hashchange", followAddress);
    return () => window.removeEventListener("hashchange", followAddress);
  }, [views, withProject, show]);
}
