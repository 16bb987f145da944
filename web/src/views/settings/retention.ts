import type { AppSettings } from "../../api/types";
import type { InterfaceLocale, MessageKey } from "../../i18n/catalogue";

type RetentionSetting =
  | "historyRetentionDays"
  | "logsRetentionDays"
  | "rawRecordingsRetentionDays"
  | "recoveryRetentionDays"
  | "generatedAudioRetentionDays"
  | "cacheRetentionDays";

export const retentionFields: ReadonlyArray<{ field: RetentionSetting & keyof AppSettings; label: MessageKey; max: number }> = [
  { field: "historyRetentionDays", label: "settings.historyDays", max: 3650 },
  { field: "logsRetentionDays", label: "settings.logsDays", max: 3650 },
  { field: "rawRecordingsRetentionDays", label: "settings.rawRecordingsDays", max: 3650 },
  { field: "recoveryRetentionDays", label: "settings.recoveryDays", max: 365 },
  { field: "generatedAudioRetentionDays", label: "settings.generatedAudioDays", max: 3650 },
  { field: "cacheRetentionDays", label: "settings.cacheDays", max: 3650 },
];

export const categoryLabels: Record<string, MessageKey> = {
  history: "settings.categoryHistory",
  logs: "settings.categoryLogs",
  raw_recordings: "settings.categoryRawRecordings",
  recovery: "settings.categoryRecovery",
  generated_audio: "settings.categoryGeneratedAudio",
  cache: "settings.categoryCache",
};

// The period a typed text sets: a whole number from 1 to max, written in digits only;
// anything else sets nothing.
export function retentionValue(text: string, max: number): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const days = Number(text);
  return days >= 1 && days <= max ? days : null;
}

// A byte count in megabytes (1048576 bytes) with at most two decimals, whatever its size.
export function formatMegabytes(locale: InterfaceLocale, bytes: number): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", maximumFractionDigits: 2 }).format(
    bytes / 1048576,
  );
}
