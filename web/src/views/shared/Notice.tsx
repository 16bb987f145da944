import { failureText } from "../../api/errors";
import type { MessageKey, MessageValues } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";

// What a view last reports about a user action: a catalogue text, a text shown as it
// stands (a path), or a failure shown through the failure-text rule, after a text naming
// what failed when one is given. Kept as data so the text follows the active locale.
export type NoticeValue =
  | null
  | { key: MessageKey; values?: MessageValues }
  | { plain: string }
  | { failure: unknown; subject?: { key: MessageKey; values?: MessageValues } };

export function failed(reason: unknown, subject?: { key: MessageKey; values?: MessageValues }): NoticeValue {
  return subject ? { failure: reason ?? "null", subject } : { failure: reason ?? "null" };
}

export function Notice({ value }: { value: NoticeValue }) {
  const { t } = useI18n();
  if (value === null) return null;
  if ("failure" in value) {
    return (
      <div className="alert" role="alert">
        {value.subject && `${t(value.subject.key, value.subject.values)} `}
        {failureText(value.failure, t)}
      </div>
    );
  }
  return (
    <p className="notice" role="status">
      {"plain" in value ? value.plain : t(value.key, value.values)}
    </p>
  );
}
