import { useEffect, useRef } from "react";
import { failureText } from "../../api/errors";
import type { MessageKey, MessageValues } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";

// What a view last reports about a user action: a catalogue text (`pending` while the action
// still runs), a text shown as it stands (a path), or a failure shown through the failure-text
// rule, after a text naming what failed when one is given. Kept as data so the text follows
// the active locale.
export type NoticeValue =
  | null
  | { key: MessageKey; values?: MessageValues; pending?: boolean }
  | { plain: string }
  | { failure: unknown; subject?: { key: MessageKey; values?: MessageValues } };

export function failed(reason: unknown, subject?: { key: MessageKey; values?: MessageValues }): NoticeValue {
  return subject ? { failure: reason ?? "null", subject } : { failure: reason ?? "null" };
}

// Brings a notice into view whenever what it shows (`shown`, compared by identity) appears or
// changes: the control that caused it may be far down the view, or the view scrolled away
// from the notice's place. Notices with the class "action-notice" also stay at the top of the
// scrolling view while it scrolls under them.
export function useKeptInView<T extends HTMLElement>(shown: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (shown === null || shown === undefined || shown === false) return;
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown]);
  return ref;
}

export function Notice({ value }: { value: NoticeValue }) {
  const { t } = useI18n();
  const kept = useKeptInView<HTMLDivElement>(value);
  if (value === null) return null;
  if ("failure" in value) {
    return (
      <div ref={kept} className="alert action-notice" role="alert">
        {value.subject && `${t(value.subject.key, value.subject.values)} `}
        {failureText(value.failure, t)}
      </div>
    );
  }
  const pending = "key" in value && value.pending === true;
  return (
    <div ref={kept} className={`notice action-notice${pending ? " notice-pending" : ""}`} role="status">
      {"plain" in value ? value.plain : t(value.key, value.values)}
    </div>
  );
}
