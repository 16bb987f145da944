import { describe, expect, it } from "vitest";
import { translate, type InterfaceLocale } from "../i18n/catalogue";
import { failureText, isErrorObject, jobErrorKey } from "./errors";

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

  it("says which disk is full, and what to do, in every locale", () => {
    const full = (safeDetails: Record<string, string> | null) => ({
      code: "storage_full",
      messageKey: "error.storageFull",
      remediation: null,
      retryable: true,
      safeDetails,
    });
    const cases: Array<[InterfaceLocale, Record<string, string> | null, string]> = [
      ["en", { place: "data_folder" }, "The disk that holds the Quorlen data folder is full. Free some space on it, then try again."],
      [
        "en",
        { place: "chosen_folder" },
        "The disk that holds the folder you chose is full. Free some space on it, or choose a folder on another disk, then try again.",
      ],
      ["en", null, "The disk is full. Free some space on it, then try again."],
      ["en", { place: "elsewhere" }, "The disk is full. Free some space on it, then try again."],
      [
        "ms-MY",
        { place: "data_folder" },
        "Cakera yang menyimpan folder data Quorlen sudah penuh. Kosongkan sedikit ruang padanya, kemudian cuba lagi.",
      ],
      [
        "ms-MY",
        { place: "chosen_folder" },
        "Cakera yang menyimpan folder yang anda pilih sudah penuh. Kosongkan sedikit ruang padanya, atau pilih folder pada cakera lain, kemudian cuba lagi.",
      ],
      ["zh-CN", { place: "data_folder" }, "存放 Quorlen 数据文件夹的磁盘已满。请释放该磁盘上的一些空间，然后重试。"],
      ["zh-CN", { place: "chosen_folder" }, "存放您所选文件夹的磁盘已满。请释放该磁盘上的一些空间，或选择其他磁盘上的文件夹，然后重试。"],
    ];
    for (const [locale, details, text] of cases) {
      expect(failureText(full(details), (key) => translate(locale, key)), `${locale} ${JSON.stringify(details)}`).toBe(text);
    }
  });
});

describe("no file dialog texts", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  const noDialog = (safeDetails: Record<string, string>) => ({
    code: "dialog_unavailable",
    messageKey: "error.dialogUnavailable",
    retryable: false,
    safeDetails,
  });

  it("names the display variable that is set, and only that, in every locale", () => {
    const cases: Array<[string | undefined, string]> = [
      // the native side's list, what the text names
      ["DISPLAY", "DISPLAY"],
      ["WAYLAND_DISPLAY", "WAYLAND_DISPLAY"],
      ["WAYLAND_DISPLAY,DISPLAY", "WAYLAND_DISPLAY / DISPLAY"],
      // an answer without the list, and one naming something else, name DISPLAY as before
      [undefined, "DISPLAY"],
      ["HOME,<b>x</b>", "DISPLAY"],
    ];
    for (const locale of locales) {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      for (const [display, named] of cases) {
        const details: Record<string, string> = { cause: "display_unreachable" };
        if (display !== undefined) details.display = display;
        const text = failureText(noDialog(details), t);
        const name = `${locale} ${display}`;
        expect(text, name).toMatch(new RegExp(`[:：] ?${named} `));
        expect(text.match(/DISPLAY/g)?.length, name).toBe(named.match(/DISPLAY/g)?.length);
        expect(text, name).not.toContain("{variable}");
        expect(text, name).not.toContain("<b>");
      }
    }
    const english = failureText(noDialog({ cause: "display_unreachable", display: "WAYLAND_DISPLAY" }), (key, values) =>
      translate("en", key, values),
    );
    expect(english).toContain(
      "No file dialog can be shown on this system. Quorlen cannot open the display it was started on: WAYLAND_DISPLAY names a display that is not running",
    );
  });

  it("joins its sentences as each language does: Chinese without a space", () => {
    const gaps: Record<InterfaceLocale, string> = { en: " ", "ms-MY": " ", "zh-CN": "" };
    const causes: Array<[string, string]> = [
      ["no_display", "error.dialogNoDisplay"],
      ["zenity_missing", "error.dialogNoZenity"],
      ["display_unreachable", "error.dialogDisplayUnreachable"],
    ];
    for (const locale of locales) {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      for (const [cause, key] of causes) {
        const text = failureText(noDialog({ cause, display: "DISPLAY" }), t);
        const second = translate(locale, key, { variable: "DISPLAY" });
        expect(text, `${locale} ${cause}`).toBe(`${translate(locale, "error.dialogUnavailable")}${gaps[locale]}${second}`);
      }
    }
    expect(failureText(noDialog({ cause: "no_display" }), (key) => translate("zh-CN", key))).not.toMatch(/。\s/);
  });
});

describe("service answers", () => {
  const locales: InterfaceLocale[] = ["en", "ms-MY", "zh-CN"];
  const failure = (code: string, messageKey: string, safeDetails: Record<string, string> | null = null) => ({
    code,
    messageKey,
    remediation: null,
    retryable: true,
    safeDetails,
  });

  it("says a service is down, or answered something else, and how long it asks to wait, in every locale", () => {
    const texts: Record<InterfaceLocale, Record<string, string>> = {
      en: {
        down: "The service is not available right now. Try again later.",
        other:
          "The service answered with something other than what was asked for (not the audio or the voice list), so nothing was kept. Try again later.",
        seconds: "The service asks to wait 30 seconds before trying again.",
        minutes: "The service asks to wait 3 minutes before trying again.",
      },
      "ms-MY": {
        down: "Perkhidmatan tidak tersedia buat masa ini. Cuba lagi kemudian.",
        other:
          "Perkhidmatan menjawab dengan sesuatu yang bukan seperti yang diminta (bukan audio atau senarai suara), jadi tiada apa-apa disimpan. Cuba lagi kemudian.",
        seconds: "Perkhidmatan meminta anda menunggu 30 saat sebelum mencuba lagi.",
        minutes: "Perkhidmatan meminta anda menunggu 3 minit sebelum mencuba lagi.",
      },
      "zh-CN": {
        down: "该服务目前不可用。请稍后重试。",
        other: "该服务返回的内容不是所请求的（不是音频或语音列表），因此未保留任何内容。请稍后重试。",
        seconds: "该服务要求等待 30 秒后再重试。",
        minutes: "该服务要求等待 3 分钟后再重试。",
      },
    };
    for (const locale of locales) {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      const gap = locale === "zh-CN" ? "" : " ";
      const words = texts[locale];
      const down = "provider_service_unavailable";
      const cases: Array<[unknown, string]> = [
        [failure(down, "error.providerUnavailable"), words.down],
        [failure("provider_response_invalid", "error.providerResponseInvalid"), words.other],
        [failure(down, "error.providerUnavailable", { retryAfterSeconds: "30" }), `${words.down}${gap}${words.seconds}`],
        // 121 to 180 seconds are said as three minutes
        [failure(down, "error.providerUnavailable", { retryAfterSeconds: "121" }), `${words.down}${gap}${words.minutes}`],
        [failure(down, "error.providerUnavailable", { retryAfterSeconds: "0" }), words.down],
        [failure(down, "error.providerUnavailable", { retryAfterSeconds: "soon" }), words.down],
        [
          failure("provider_rate_limited", "error.providerRateLimited", { retryAfterSeconds: "30" }),
          `${t("error.providerRateLimited")}${gap}${words.seconds}`,
        ],
      ];
      for (const [reason, text] of cases) {
        expect(failureText(reason, t), `${locale} ${JSON.stringify(reason)}`).toBe(text);
      }
      expect(t(jobErrorKey(down))).toBe(words.down);
      expect(t(jobErrorKey("provider_response_invalid"))).toBe(words.other);
    }
  });

  it("says a redirect not followed as the network answering, never as a rejection", () => {
    for (const locale of locales) {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      const words = t("error.networkRedirected");
      expect(failureText(failure("network_redirected", "error.networkRedirected"), t), locale).toBe(words);
      expect(t(jobErrorKey("network_redirected")), locale).toBe(words);
      expect(words, locale).not.toBe(t("error.providerRejected"));
    }
    expect(translate("en", "error.networkRedirected")).toMatch(/redirect.*sign-in page.*Check the connection/);
  });

  it("says a sign-in asked by the network or its proxy, and an answer meant for another request, as what they are", () => {
    const cases: Array<[string, string]> = [
      ["network_sign_in_required", "error.networkSignIn"],
      ["network_answer_unusable", "error.networkAnswerUnusable"],
    ];
    for (const locale of locales) {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      const shown = new Set<string>();
      for (const [code, key] of cases) {
        const words = t(key);
        expect(words, `${locale} ${code}`).not.toBe(key);
        expect(failureText(failure(code, key), t), `${locale} ${code}`).toBe(words);
        expect(t(jobErrorKey(code)), `${locale} ${code}`).toBe(words);
        for (const other of ["error.providerRejected", "error.providerUnavailable", "error.networkRedirected", "error.generic"]) {
          expect(words, `${locale} ${code}`).not.toBe(t(other));
        }
        shown.add(words);
      }
      expect(shown.size, locale).toBe(cases.length);
    }
    expect(translate("en", "error.networkSignIn")).toMatch(/proxy.*sign-in/);
  });

  it("gives every code a failed job can hold words of the catalogue, never the code", () => {
    const codes = [
      "app_interrupted",
      "storage_full",
      "provider_service_unavailable",
      "provider_response_invalid",
      "provider_rate_limited",
      "provider_request_rejected",
      "audio_invalid",
      "whisper_download_failed",
      "network_redirected",
      "network_sign_in_required",
      "network_answer_unusable",
      "a_code_added_later",
    ];
    for (const locale of locales) {
      for (const code of codes) {
        const text = translate(locale, jobErrorKey(code));
        expect(text, `${locale} ${code}`).not.toBe(jobErrorKey(code));
        expect(text, `${locale} ${code}`).not.toContain("_");
      }
    }
  });
});
