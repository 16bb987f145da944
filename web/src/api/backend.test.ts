import { afterEach, describe, expect, it } from "vitest";
import { translate, type InterfaceLocale } from "../i18n/catalogue";
import { createShellBackend } from "./backend";
import { failureText } from "./errors";

// The bridge script's invoke, answering every command with `result`.
function installBridge(result: () => Promise<unknown>) {
  window.__QUORLEN_BRIDGE__ = {
    key: "k",
    os: "linux",
    invoke: () => result() as Promise<never>,
    convertFileSrc: (p) => p,
    listen: () => Promise.resolve(() => {}),
    renew: () => Promise.resolve(false),
    reopenEvents: () => {},
  };
}

afterEach(() => {
  delete window.__QUORLEN_BRIDGE__;
});

describe("shell backend", () => {
  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "says in the page's own words that a command could not reach a stopped program (%s)",
    async (locale) => {
      const t = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
      // What fetch rejects with when nothing answers at the program's address.
      installBridge(() => Promise.reject(new TypeError("Failed to fetch")));
      const reason = await createShellBackend().invoke("save_document").catch((r: unknown) => r);
      const line = t("tts.saveFailed", { reason: failureText(reason, t) });
      expect(line).toBe(t("tts.saveFailed", { reason: t("error.programUnreachable") }));
      expect(line).not.toContain("Failed to fetch");
    },
  );

  it("passes the program's own refusals on as they are", async () => {
    const refusal = { code: "validation_failed", messageKey: "error.validation", remediation: null, retryable: false, safeDetails: null };
    installBridge(() => Promise.reject(refusal));
    await expect(createShellBackend().invoke("save_document")).rejects.toBe(refusal);
  });
});
