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

// Another program held the store's write lock for longer than the program waits for it;
// the same step can be tried again once it lets go.
export function isStoreBusy(reason: unknown): boolean {
  return isErrorObject(reason) && reason.code === "database_busy";
}

// How long a write refused that way waits before it goes again; the program itself has
// waited for the store's lock before it answered so.
export const storeBusyRetryMs = 1000;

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
    if (cause === null) return withWait(reason, t(reason.messageKey), t);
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

// A project action refused because the row is not as this page shows it: gone, or moved to
// another status (by another window) so the action no longer applies.
export function isProjectChangedElsewhere(reason: unknown): boolean {
  return isProjectGone(reason) || (isErrorObject(reason) && reason.code === "invalid_project_transition");
}

// A busy or limiting service may say how long to wait (at most an hour, in whole seconds).
function waitText(reason: ErrorObject, t: (key: string, values?: Record<string, string | number>) => string): string | null {
  const raw = reason.safeDetails?.retryAfterSeconds;
  if (raw === undefined || !/^\d+$/.test(raw) || Number(raw) === 0) return null;
  const seconds = Number(raw);
  return seconds < 120
    ? t("error.retryAfterSeconds", { seconds })
    : t("error.retryAfterMinutes", { minutes: Math.ceil(seconds / 60) });
}

// The text of a rejection that said how long to wait: its own text, then the wait.
export function withWait(
  reason: unknown,
  text: string,
  t: (key: string, values?: Record<string, string | number>) => string,
): string {
  const wait = isErrorObject(reason) ? waitText(reason, t) : null;
  return wait === null ? text : joinSentences(text, wait);
}

// The words of each code a failed job can hold; a code not named here has the generic text.
const jobErrorKeys: Record<string, string> = {
  app_interrupted: "queue.interrupted",
  storage_full: "error.storageFullDataFolder",
  audio_conversion_failed: "error.audioConversionFailed",
  audio_conversion_pcm_required: "error.audioConversionSource",
  audio_conversion_source_size: "error.audioConversionSource",
  cloud_acknowledgement_required: "error.cloudAcknowledgement",
  compressed_format_chunking_unsupported: "error.compressedFormatLongText",
  credential_vault_unavailable: "error.credentialVault",
  database_busy: "error.databaseBusy",
  network_answer_unusable: "error.networkAnswerUnusable",
  network_redirected: "error.networkRedirected",
  network_sign_in_required: "error.networkSignIn",
  provider_authentication_failed: "error.providerAuthentication",
  provider_network_failed: "error.providerNetwork",
  provider_timeout: "error.providerNetwork",
  provider_not_connected: "error.providerNotConnected",
  provider_rate_limited: "error.providerRateLimited",
  provider_request_rejected: "error.providerRejected",
  provider_response_invalid: "error.providerResponseInvalid",
  provider_service_unavailable: "error.providerUnavailable",
  text_effect_range_too_large: "error.ttsEffectTooLarge",
  validation_failed: "error.validation",
  voice_not_installed: "error.nativeUnavailable",
  whisper_model_integrity_failed: "error.nativeUnavailable",
  whisper_model_load_failed: "error.nativeUnavailable",
  whisper_model_not_installed: "error.nativeUnavailable",
  whisper_recognition_failed: "error.nativeUnavailable",
  whisper_state_failed: "error.nativeUnavailable",
};

// The catalogue key of a failed job's code, as the Queue shows it: never the raw code.
export function jobErrorKey(code: string): string {
  return Object.prototype.hasOwnProperty.call(jobErrorKeys, code) ? jobErrorKeys[code] : "error.generic";
}
