import { describe, expect, it } from "vitest";
import {
  catalogues,
  formatDuration,
  formatFileSize,
  placeholderPattern,
  pluralForms,
  pluralPattern,
  resolveLocale,
  translate,
  type InterfaceLocale,
} from "./catalogue";

const locales = Object.keys(catalogues) as InterfaceLocale[];

// The values a text is filled with: its counts and its plain placeholders, each once.
function placeholders(text: string): string[] {
  const counts = [...text.matchAll(pluralPattern)].map((m) => m[1]);
  const plain = [...text.replace(pluralPattern, "").matchAll(placeholderPattern)].map((m) => m[1]);
  return [...new Set([...counts, ...plain])].sort();
}

describe("message catalogue", () => {
  it("holds the three interface locales", () => {
    expect(locales.sort()).toEqual(["en", "ms-MY", "zh-CN"]);
  });

  it("has exactly the same keys and placeholders in every locale", () => {
    const reference = catalogues.en;
    expect(Object.keys(reference)).toHaveLength(685);
    for (const locale of locales) {
      const catalogue = catalogues[locale] as Record<string, string>;
      expect(Object.keys(catalogue).sort(), locale).toEqual(Object.keys(reference).sort());
      for (const [key, text] of Object.entries(reference)) {
        expect(catalogue[key].trim(), `${locale} ${key}`).not.toBe("");
        expect(placeholders(catalogue[key]), `${locale} ${key}`).toEqual(placeholders(text));
      }
    }
  });

  it("gives each count the forms of its locale's plural rules, and every text's braces a meaning", () => {
    for (const locale of locales) {
      const categories = new Intl.PluralRules(locale).resolvedOptions().pluralCategories as string[];
      for (const [key, text] of Object.entries(catalogues[locale] as Record<string, string>)) {
        for (const match of text.matchAll(pluralPattern)) {
          const forms = [...pluralForms(match[2]).keys()].filter((form) => !form.startsWith("="));
          expect(forms.sort(), `${locale} ${key}`).toEqual([...categories].sort());
        }
        // What is left once counts and placeholders are taken out holds no brace.
        expect(text.replace(pluralPattern, "").replace(placeholderPattern, ""), `${locale} ${key}`).not.toMatch(/[{}]/);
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
      // A new document's title names a thing, not the button's command.
      ["zh-CN", "tts.title", "新语音文档"],
    ];
    for (const [locale, key, text] of fixed) {
      expect(translate(locale, key)).toBe(text);
    }
  });
});

describe("translate", () => {
  it("fills named placeholders and leaves the others as written", () => {
    expect(translate("en", "settings.itemsAndSize", { count: 3, size: "1 MB" })).toBe("3 items · 1 MB");
    expect(translate("en", "stt.speakerTooLong")).toContain("{max}");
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

describe("counts", () => {
  it.each<[InterfaceLocale, number, string, string]>([
    ["en", 1, "1 segment", "1 segment matches"],
    ["en", 2, "2 segments", "2 segments match"],
    ["en", 0, "0 segments", "No segments match"],
    ["en", 20000, "20,000 segments", "20,000 segments match"],
    ["ms-MY", 1, "1 segmen", "1 segmen sepadan"],
    ["ms-MY", 0, "0 segmen", "Tiada segmen yang sepadan"],
    ["ms-MY", 20000, "20,000 segmen", "20,000 segmen sepadan"],
    ["zh-CN", 1, "1 个片段", "1 个片段匹配"],
    ["zh-CN", 0, "0 个片段", "没有匹配的片段"],
    ["zh-CN", 20000, "20,000 个片段", "20,000 个片段匹配"],
  ])("%s: %d reads as its locale counts", (locale, count, segments, matches) => {
    expect(translate(locale, "stt.segmentCount", { count })).toBe(segments);
    expect(translate(locale, "stt.searchMatches", { count })).toBe(matches);
  });

  it("fills a count beside other values", () => {
    expect(translate("en", "settings.itemsAndSize", { count: 1, size: "2 kB" })).toBe("1 item · 2 kB");
    expect(translate("en", "error.retryAfterSeconds", { seconds: 1 })).toBe("The service asks to wait 1 second before trying again.");
    expect(translate("zh-CN", "error.retryAfterSeconds", { seconds: 1500 })).toBe("该服务要求等待 1,500 秒后再重试。");
  });
});

describe("Chinese spacing", () => {
  it("puts a space between Han characters and a Latin value filled in beside them, and no second one", () => {
    expect(translate("zh-CN", "common.fieldRequired", { field: "API 密钥" })).toBe("请填写 API 密钥。");
    expect(translate("zh-CN", "common.fieldRequired", { field: "区域" })).toBe("请填写区域。");
    expect(translate("zh-CN", "common.urlInvalid", { field: "URL" })).toBe("请将 URL 填写为完整的网址，例如 https://example.com。");
    expect(translate("zh-CN", "stt.exported", { file: "talk.txt" })).toBe("已导出 talk.txt");
    expect(translate("en", "common.fieldRequired", { field: "API key" })).toBe("Enter API key.");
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
    expect(formatDuration(6763)).toBe("112:43");
    expect(formatDuration(0)).toBe("00:00");
    expect(formatDuration(59.9)).toBe("00:59");
  });
});
