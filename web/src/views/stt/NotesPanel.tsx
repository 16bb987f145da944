import { useI18n } from "../../i18n/I18nProvider";
import { ChangedElsewhere } from "../shared/ChangedElsewhere";
import { putText, usePutText } from "../shared/putText";
import { codePointLength, sliceCodePoints } from "../tts/offsets";
import type { NotesConflict } from "./useWorkspace";

export const notesLimit = 10_000;

// The session's notes, cut at the limit as typed, with their length; leaving them saves. Notes
// refused as changed in another window stay as typed, the stored ones beside them.
export function NotesPanel({
  notes,
  readOnly = false,
  onType,
  onLeave,
  conflict = null,
  copiedTo = null,
  onTakeStored = () => {},
  onKeepMine = () => {},
  onCopyMine = () => {},
}: {
  notes: string;
  readOnly?: boolean;
  onType: (notes: string) => void;
  onLeave: () => void;
  conflict?: NotesConflict | null;
  copiedTo?: string | null;
  onTakeStored?: () => void;
  onKeepMine?: () => void;
  onCopyMine?: () => void;
}) {
  const { t } = useI18n();
  const field = usePutText<HTMLTextAreaElement>(notes);
  return (
    <div className="panel">
      <label className="field">
        <span>{t("stt.notes")}</span>
        <textarea
          dir="auto"
          rows={6}
          readOnly={readOnly}
          ref={field}
          onChange={(e) => {
            const kept = sliceCodePoints(e.target.value, 0, notesLimit);
            if (kept !== e.target.value) putText(e.target, kept);
            onType(kept);
          }}
          onBlur={onLeave}
        />
      </label>
      <span className="muted units">
        {codePointLength(notes)}/{notesLimit}
      </span>
      {conflict !== null && (
        <ChangedElsewhere
          message="stt.notesChanged"
          stored={conflict.stored}
          busy={false}
          field={field}
          onTakeStored={onTakeStored}
          onKeepMine={onKeepMine}
          onCopyMine={onCopyMine}
        />
      )}
      {copiedTo !== null && (
        <p className="notice" role="status">
          {t("stt.notesCopied", { title: copiedTo })}
        </p>
      )}
    </div>
  );
}
