import { render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n } from "./I18nProvider";

// Noon of 15 January in the local time zone, which dates are shown in.
const midJanuary = new Date(2026, 0, 15, 12).getTime();

function Sample() {
  const { locale, t, formatNumber, formatDate, formatFileSize } = useI18n();
  return (
    <p>
      {[locale, t("nav.queue"), formatNumber(12345.5), formatDate(midJanuary), formatFileSize(2048)].join(
        " | ",
      )}
    </p>
  );
}

describe("I18nProvider", () => {
  it("formats with the active locale", () => {
    const cases: Array<[string, string]> = [
      ["en", "en | Queue | 12,345.5 | Jan 15, 2026 | 2 kB"],
      ["zh-CN", "zh-CN | 队列 | 12,345.5 | 2026年1月15日 | 2 kB"],
      ["xx", "en | Queue | 12,345.5 | Jan 15, 2026 | 2 kB"],
    ];
    for (const [locale, text] of cases) {
      const { unmount } = render(
        <I18nProvider locale={locale}>
          <Sample />
        </I18nProvider>,
      );
      expect(screen.getByRole("paragraph").textContent).toBe(text);
      unmount();
    }
  });

  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useI18n())).toThrow("useI18n must be used within I18nProvider");
  });
});
