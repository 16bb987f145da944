// How a rejected command is shown: an error object by the catalogue text of its messageKey,
// an error raised in the page by its message, anything else by its text form.

export interface ErrorObject {
  code: string;
  messageKey: string;
  remediation: string | null;
  retryable: boolean;
  safeDetails: Record<string, string> | null;
}

export function isErrorObject(value: unknown): value is ErrorObject {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.code === "string" &&
    typeof record.messageKey === "string" &&
    typeof record.retryable === "boolean"
  );
}

// Why the dialog layer could not show a file dialog, as its safe details name it.
const dialogCauses: Record<string, string> = {
  no_display: "error.dialogNoDisplay",
  zenity_missing: "error.dialogNoZenity",
  display_unreachable: "error.dialogDisplayUnreachable",
};

// The cause's text of a "no dialog can be shown" rejection; null for any other rejection.
export function dialogUnavailableCause(reason: unknown): string | null {
  if (!isErrorObject(reason) || reason.code !== "dialog_unavailable") return null;
  const cause = reason.safeDetails?.cause;
  return cause !== undefined && Object.prototype.hasOwnProperty.call(dialogCauses, cause)
    ? dialogCauses[cause]
    : null;
}

// The display variables a display that cannot be opened was named by, as the native side
// lists them ("WAYLAND_DISPLAY,DISPLAY"); only these two names are ever shown.
const displayVariables = ["WAYLAND_DISPLAY", "DISPLAY"];

function displayNamedBy(reason: ErrorObject): string {
  const listed = (reason.safeDetails?.display ?? "").split(",");
  const named = displayVariables.filter((name) => listed.includes(name));
  return named.length === 0 ? "DISPLAY" : named.join(" / ");
}

// Sentences ending in a full-width stop (Chinese) are joined without a space.
function joinSentences(first: string, second: string): string {
  return /[。！？]$/.test(first) ? `${first}${second}` : `${first} ${second}`;
}

// Which disk is full, by the place a storage_full answer names.
const storagePlaces: Record<string, string> = {
  data_folder: "error.storageFullDataFolder",
  chosen_folder: "error.storageFullChosenFolder",
};

// A write met a full disk (or quota).
export function isStorageFull(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "storage_full";
}

// The key of a full disk's text, naming the disk by its place; null for any other rejection.
export function storageFullText(reason: unknown): string | null {
  if (!isErrorObject(reason) || reason.code !== "storage_full") return null;
  const place = reason.safeDetails?.place;
  return place !== undefined && Object.prototype.hasOwnProperty.call(storagePlaces, place)
    ? storagePlaces[place]
    : reason.messageKey;
}

// A rejection for no file dialog says why, and what to do, after its own text; one for a
// full disk says which disk it is.
export function failureText(
  reason: unknown,
  t: (key: string, values?: Record<string, string | number>) => string,
): string {
  if (isErrorObject(reason)) {
    const full = storageFullText(reason);
    if (full !== null) return t(full);
    const cause = dialogUnavailableCause(reason);
    if (cause === null) return t(reason.messageKey);
    return joinSentences(t(reason.messageKey), t(cause, { variable: displayNamedBy(reason) }));
  }
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  if (typeof reason === "object" && reason !== null) {
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

// The export target chosen in the save dialog was refused (a wrong extension, a missing
// folder): the view names the extension its format needs.
export function isRefusedExportPath(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field === "export_path";
}

// The store holds no project of the id asked for: it was deleted (here or elsewhere).
export function isProjectGone(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "validation_failed" && reason.safeDetails?.field === "project";
}
