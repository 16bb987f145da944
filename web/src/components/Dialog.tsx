import { useEffect, useId, useRef, type ReactNode, type RefObject } from "react";
import { X } from "lucide-react";
import { useI18n } from "../i18n/I18nProvider";
import { focusedElement, returnFocus } from "./focusReturn";

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal dialog labelled by its title. The first enabled control, or `initialFocus` when
// given, takes the focus on opening; Tab cycles inside; Escape, the close button and the backdrop close it unless
// `dismissible` is false; the focus goes back to the opener on closing.
export function Dialog({
  title,
  onClose,
  dismissible = true,
  initialFocus,
  children,
}: {
  title: string;
  onClose: () => void;
  dismissible?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  const { t } = useI18n();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const dismissibleRef = useRef(dismissible);
  dismissibleRef.current = dismissible;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const opener = focusedElement();
    const first = initialFocus?.current ?? panel.current?.querySelector<HTMLElement>(focusable);
    (first ?? panel.current)?.focus();
    return () => returnFocus(opener);
    // The focus is placed once, on opening.
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      if (dismissibleRef.current) closeRef.current();
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    const items = Array.from(panel.current.querySelectorAll<HTMLElement>(focusable));
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !panel.current.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !panel.current.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className="dialog-backdrop"
      data-testid="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // Keeps the press from moving the focus, so it can go back to the opener.
        event.preventDefault();
        if (dismissibleRef.current) closeRef.current();
      }}
    >
      <div
        ref={panel}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId} className="dialog-title">
          {title}
        </h2>
        {children}
        {/* Last in order so the first control of the content takes the focus. */}
        <button
          type="button"
          className="icon-button dialog-close"
          aria-label={t("common.close")}
          disabled={!dismissible}
          onClick={() => closeRef.current()}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
