import { describe, expect, it } from "vitest";
import { failureText, isErrorObject } from "./errors";

const t = (key: string) => `text of ${key}`;

describe("rejection rule", () => {
  it("recognises an error object by its code, messageKey and retryable", () => {
    const cases: Array<[unknown, boolean]> = [
      [{ code: "validation_failed", messageKey: "error.validation", retryable: false }, true],
      [
        {
          code: "x",
          messageKey: "error.generic",
          remediation: "open_os_speech_settings",
          retryable: true,
          safeDetails: { field: "identifier" },
        },
        true,
      ],
      [{ code: "x", messageKey: "error.generic", retryable: "false" }, false],
      [{ code: "x", retryable: false }, false],
      [{ code: 1, messageKey: "error.generic", retryable: false }, false],
      [["x", "error.generic", false], false],
      ["UPDATE_CHECK_IN_PROGRESS", false],
      [null, false],
    ];
    for (const [value, expected] of cases) {
      expect(isErrorObject(value), JSON.stringify(value)).toBe(expected);
    }
  });

  it("shows each kind of rejection by its own text", () => {
    const cases: Array<[unknown, string]> = [
      [{ code: "provider_rate_limited", messageKey: "error.providerRateLimited", retryable: true }, "text of error.providerRateLimited"],
      [new Error("Backups require the desktop runtime."), "Backups require the desktop runtime."],
      ["Command create_project not found", "Command create_project not found"],
      ["UPDATE_CHECK_IN_PROGRESS", "UPDATE_CHECK_IN_PROGRESS"],
      [{ code: "x" }, '{"code":"x"}'],
      // No file dialog: its own text, then why, from the safe details.
      [
        { code: "dialog_unavailable", messageKey: "error.dialogUnavailable", retryable: false, safeDetails: { cause: "no_display" } },
        "text of error.dialogUnavailable text of error.dialogNoDisplay",
      ],
      [
        { code: "dialog_unavailable", messageKey: "error.dialogUnavailable", retryable: false, safeDetails: { cause: "zenity_missing" } },
        "text of error.dialogUnavailable text of error.dialogNoZenity",
      ],
      [
        { code: "dialog_unavailable", messageKey: "error.dialogUnavailable", retryable: false, safeDetails: { cause: "display_unreachable" } },
        "text of error.dialogUnavailable text of error.dialogDisplayUnreachable",
      ],
      [
        { code: "dialog_unavailable", messageKey: "error.dialogUnavailable", retryable: false, safeDetails: { cause: "later" } },
        "text of error.dialogUnavailable",
      ],
      [
        { code: "export_dialog_failed", messageKey: "error.generic", retryable: true, safeDetails: { cause: "no_display" } },
        "text of error.generic",
      ],
      [42, "42"],
    ];
    for (const [reason, text] of cases) {
      expect(failureText(reason, t)).toBe(text);
    }
  });
});
