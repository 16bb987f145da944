import { describe, expect, it } from "vitest";
import {
  catalogues,
  formatDuration,
  formatFileSize,
  placeholderPattern,
  resolveLocale,
  translate,
  type InterfaceLocale,
} from "./catalogue";

const locales = Object.keys(catalogues) as InterfaceLocale[];

function placeholders(text: string): string[] {
  return [...text.matchAll(placeholderPattern)].map((m) => m[1]).sort();
}

describe("message catalogue", () => {
  it("holds the three interface locales", () => {
    expect(locales.sort()).toEqual(["en", "ms-MY", "zh-CN"]);
  });

  it("has exactly the same keys and placeholders in every locale", () => {
    const reference = catalogues.en;
    expect(Object.keys(reference)).toHaveLength(641);
    for (const locale of locales) {
      const catalogue = catalogues[locale] as Record<string, string>;
      expect(Object.keys(catalogue).sort(), locale).toEqual(Object.keys(reference).sort());
      for (const [key, text] of Object.entries(reference)) {
        expect(catalogue[key].trim(), `${locale} ${key}`).not.toBe("");
        expect(placeholders(catalogue[key]), `${locale} ${key}`).toEqual(placeholders(text));
      }
    }
  });

  it("uses the fixed texts in every locale", () => {
    const fixed: Array<[InterfaceLocale, string, string]> = [
      ["en", "app.name", "Quorlen"],
      ["ms-MY", "app.name", "Quorlen"],
      ["zh-CN", "app.name", "Quorlen"],
      ["en", "tts.previewSample", "Hello from Quorlen. This is a short voice preview."],
      ["ms-MY", "tts.previewSample", "Helo daripada Quorlen. Ini ialah pratonton suara yang ringkas."],
      ["zh-CN", "tts.previewSample", "您好，这里是 Quorlen。这是一段简短的语音试听。"],
      ["en", "queue.interrupted", "The app closed while this job was running. You can retry it."],
      ["en", "common.loading", "Loading…"],
    ];
    for (const [locale, key, text] of fixed) {
      expect(translate(locale, key)).toBe(text);
    }
  });
});

describe("translate", () => {
  it("fills named placeholders and leaves the others as written", () => {
    expect(translate("en", "settings.itemsAndSize", { count: 3, size: "1 MB" })).toBe("3 items · 1 MB");
    expect(translate("en", "stt.segmentCount")).toBe("{count} segments");
    expect(translate("en", "settings.itemsAndSize", { count: 2 })).toBe("2 items · {size}");
    expect(translate("zh-CN", "update.published", { date: "x" })).toBe("发布于 x");
  });

  it("shows the key of a text it does not hold", () => {
    expect(translate("ms-MY", "error.fromALaterBuild")).toBe("error.fromALaterBuild");
  });

  it("shows English for a stored locale that is none of the three", () => {
    expect(resolveLocale("de-DE")).toBe("en");
    expect(resolveLocale("ms-MY")).toBe("ms-MY");
    expect(resolveLocale("zh-cn")).toBe("en");
  });
});

describe("formatting", () => {
  it("switches from kilobytes to megabytes at 1048576 bytes", () => {
    expect(formatFileSize("en", 1048575)).toBe("1,024 kB");
    expect(formatFileSize("en", 1048576)).toBe("1 MB");
    expect(formatFileSize("en", 1572864)).toBe("1.5 MB");
    expect(formatFileSize("en", 1536)).toBe("1.5 kB");
  });

  it("writes durations as minutes and seconds of two digits at least", () => {
    expect(formatDuration(3725)).toBe("62:05");
    expect(formatDuration(0)).toBe("00:00");
    expect(formatDuration(59.9)).toBe("00:59");
  });
});
