import { useCallback, useEffect, useRef, type RefObject } from "react";

const focusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled])';

interface Held {
  element: HTMLElement;
  rowId: string;
  action: string | null;
  // The rows' ids in order when the focus came to the row.
  order: string[];
  // The row's action was refused as changed elsewhere: once the row goes, the focus goes to
  // the list itself, never to a control of another row that a repeated key would act on.
  toList?: boolean;
}

function rowsOf(list: HTMLElement): HTMLElement[] {
  return Array.from(list.querySelectorAll<HTMLElement>("[data-row-id]"));
}

function controlIn(row: HTMLElement, action: string | null): HTMLElement | null {
  const same = action === null ? null : row.querySelector<HTMLElement>(`[data-action="${action}"]:not([disabled])`);
  return same ?? row.querySelector<HTMLElement>(focusable);
}

// Keeps the keyboard focus in a list whose rows (`data-row-id`) an action may remove or
// whose focused control it may disable or move: the focus then goes to another control of the same
// row, else to the same control (`data-action`) of the row now in its place (the next one,
// else the one before), else to `heading`. A focus the user moved elsewhere is left alone.
// After `refused()` (the row's action was refused as changed elsewhere) a row that goes takes
// the focus to the list itself (it needs tabIndex -1), else to `heading`.
export function useFocusKept(list: RefObject<HTMLElement | null>, heading: RefObject<HTMLElement | null>) {
  const held = useRef<Held | null>(null);
  const refused = useCallback(() => {
    if (held.current !== null) held.current.toList = true;
  }, []);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target instanceof HTMLElement ? event.target : null;
      const row = target?.closest<HTMLElement>("[data-row-id]");
      if (target && row && list.current?.contains(row)) {
        held.current = {
          element: target,
          rowId: row.dataset.rowId!,
          action: target.dataset.action ?? null,
          order: rowsOf(list.current).map((r) => r.dataset.rowId!),
        };
      } else if (!target?.closest('[role="dialog"]')) {
        // A dialog opened from the row gives the focus back to it, or to what stands there.
        held.current = null;
      }
    };
    // A press elsewhere is the user's own move of the focus.
    const onPointerDown = () => {
      held.current = null;
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown, true);
    };
  }, [list]);

  useEffect(() => {
    const last = held.current;
    if (last === null) return;
    const active = document.activeElement;
    const gone = !last.element.isConnected || last.element.matches(":disabled");
    if (!(active === null || active === document.body || (gone && active === last.element))) return;
    // A row moved in the list loses the focus without losing its control.
    if (!gone) {
      last.element.focus();
      return;
    }
    const rows = list.current ? rowsOf(list.current) : [];
    const byId = new Map(rows.map((row) => [row.dataset.rowId!, row]));
    const own = byId.get(last.rowId);
    if (last.toList && !own) {
      held.current = null;
      (list.current?.isConnected ? list.current : heading.current)?.focus();
      return;
    }
    let target: HTMLElement | null = own ? controlIn(own, null) : null;
    if (target === null && !own) {
      const at = last.order.indexOf(last.rowId);
      const after = last.order.slice(at + 1);
      const before = last.order.slice(0, Math.max(at, 0)).reverse();
      for (const id of [...after, ...before]) {
        const row = byId.get(id);
        target = row ? controlIn(row, last.action) : null;
        if (target) break;
      }
    }
    held.current = null;
    (target ?? heading.current)?.focus();
  });

  return refused;
}
