import { useI18n } from "../../i18n/I18nProvider";
import { codePointLength } from "../tts/offsets";

// The longest project title the store keeps, in characters.
export const maxTitleLength = 200;

// The length of a title longer than the store keeps, or null when it fits.
export function titleOverflow(title: string): number | null {
  const count = codePointLength(title.trim());
  return count > maxTitleLength ? count : null;
}

// Says under a title field that its title is too long (and is not saved until shorter).
export function TitleTooLong({ id, count }: { id: string; count: number }) {
  const { t } = useI18n();
  return (
    <span id={id} className="field-error" role="alert">
      {t("common.titleTooLong", { max: maxTitleLength, count })}
    </span>
  );
}
