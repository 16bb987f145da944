import { useI18n } from "../../i18n/I18nProvider";
import { codePointLength, sliceCodePoints } from "../tts/offsets";

export const notesLimit = 10_000;

// The session's notes, cut at the limit as typed, with their length; leaving them saves.
export function NotesPanel({
  notes,
  onType,
  onLeave,
}: {
  notes: string;
  onType: (notes: string) => void;
  onLeave: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="panel">
      <label className="field">
        <span>{t("stt.notes")}</span>
        <textarea
          dir="auto"
          rows={6}
          value={notes}
          onChange={(e) => onType(sliceCodePoints(e.target.value, 0, notesLimit))}
          onBlur={onLeave}
        />
      </label>
      <span className="muted units">
        {codePointLength(notes)}/{notesLimit}
      </span>
    </div>
  );
}
