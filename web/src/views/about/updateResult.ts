import type { UpdateStatus } from "../../api/types";
import type { InterfaceLocale, MessageKey, MessageValues } from "../../i18n/catalogue";

export interface UpdateResultLine {
  title: MessageKey;
  description: MessageKey;
  values?: MessageValues;
}

// Why the last check failed, by its code.
function failedCheckDescription(code: string | null | undefined): MessageKey {
  if (code === "UPDATE_NETWORK_UNAVAILABLE") return "update.networkFailedDescription";
  if (code === "UPDATE_NETWORK_REDIRECTED") return "error.networkRedirected";
  if (code === "UPDATE_NETWORK_SIGN_IN") return "error.networkSignIn";
  if (code === "UPDATE_ANSWER_UNUSABLE") return "error.networkAnswerUnusable";
  return "update.checkFailedDescription";
}

// The result line of the update section, by the status's state.
export function updateResultLine(status: UpdateStatus): UpdateResultLine {
  switch (status.state) {
    case "available":
      return {
        title: "update.available",
        description: "update.availableDescription",
        values: { version: status.latestVersion ?? "" },
      };
    case "up_to_date":
      return { title: "update.upToDate", description: "update.upToDateDescription" };
    case "error":
      return { title: "update.checkFailed", description: failedCheckDescription(status.errorCode) };
    default:
      return { title: "update.notChecked", description: "update.notCheckedDescription" };
  }
}

// An RFC 3339 time in the medium date and short time styles of the locale; null when it is
// missing or no date.
export function formatDateTime(locale: InterfaceLocale, time: string | null | undefined): string | null {
  if (typeof time !== "string" || time === "") return null;
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(date);
}
