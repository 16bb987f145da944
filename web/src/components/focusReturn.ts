// The element that last had the focus: a control disabled while its command runs may have
// lost it (to the page body) by the time the dialog that command opens takes it.
let lastFocused: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (event) => {
    if (event.target instanceof HTMLElement) lastFocused = event.target;
  });
}

// Gives the focus back to a control (a dialog's opener, a button disabled while its command
// runs): one disabled takes it once enabled again, unless the focus has gone elsewhere by then.
export function returnFocus(opener: HTMLElement | null) {
  if (opener === null || !opener.isConnected) return;
  if (!opener.matches(":disabled")) {
    opener.focus();
    return;
  }
  refocusWhenEnabled(opener);
}

// A control disabled while its command runs takes the focus back once enabled, when the focus
// fell to the page body meanwhile; an enabled one is left as it is.
export function refocusWhenEnabled(opener: HTMLElement | null) {
  if (opener === null || !opener.isConnected || !opener.matches(":disabled")) return;
  const watch = new MutationObserver(() => {
    if (opener.matches(":disabled")) return;
    watch.disconnect();
    const active = document.activeElement;
    if (opener.isConnected && (active === null || active === document.body)) opener.focus();
  });
  watch.observe(opener, { attributes: true, attributeFilter: ["disabled"] });
}

// The control that has the focus, or had it last when the focus fell to the page body.
export function focusedElement(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastFocused?.isConnected ? lastFocused : null;
}
