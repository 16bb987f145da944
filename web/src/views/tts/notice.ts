import type { I18n } from "../../i18n/I18nProvider";

export type Translate = I18n["t"];

// A notice is written in the catalogue at render time, so it follows a change of language.
// A job's notice names its project and reads the job's current state from the snapshot. A
// failure is an alert.
export interface Notice {
  say: (t: Translate) => string;
  jobId?: string;
  alert?: boolean;
}

export interface Notices {
  setNotice(notice: Notice | null): void;
  showFailure(reason: unknown): void;
  showGenericFailure(): void;
}
