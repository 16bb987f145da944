import type { Backend } from "./backend";

// An element loading its address again after a renewal, and what it does once it has.
interface Reload {
  address: string;
  loaded: () => void;
}

const reloads = new WeakMap<HTMLMediaElement, Reload>();

// On a media element's error. Its asset address may have been refused only for want of the
// session cookie, which other pages' cookies can push out of the browser: the cookie is
// renewed and the same address loaded again, at the position it was playing from. onFailed
// runs when that cannot help: no renewal here, the renewal refused, or the address failed
// again before it loaded. An address the element no longer holds is left to its own load.
export function recoverMedia(element: HTMLMediaElement, backend: Pick<Backend, "renewSession">, onFailed: () => void): void {
  const address = element.src;
  const earlier = reloads.get(element);
  if (earlier !== undefined) {
    element.removeEventListener("loadedmetadata", earlier.loaded);
    reloads.delete(element);
  }
  if (backend.renewSession === undefined || address === "" || earlier?.address === address) {
    onFailed();
    return;
  }
  const at = element.currentTime;
  const resume = !element.paused;
  const reload: Reload = {
    address,
    loaded: () => {
      reloads.delete(element);
      if (element.src !== address) return;
      if (at > 0) element.currentTime = at;
      if (resume) void element.play().catch(() => {});
    },
  };
  reloads.set(element, reload);
  void backend
    .renewSession()
    .catch(() => false)
    .then((renewed) => {
      if (reloads.get(element) !== reload) return;
      if (!renewed || element.src !== address) reloads.delete(element);
      if (element.src !== address) return;
      if (!renewed) {
        onFailed();
        return;
      }
      element.addEventListener("loadedmetadata", reload.loaded, { once: true });
      element.load();
    });
}
