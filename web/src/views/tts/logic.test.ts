import { describe, expect, it } from "vitest";
import { characterCount, estimatedSeconds, formatDuration, WordCounter, wordCount, wordPieces } from "./counters";
import { addEffect, effectsWithin, moveEffects } from "./effects";
import { changedSpan, replaceAll, replaceNext } from "./findReplace";
import { highlightLines, highlightPieces, lineKeys, markedLines } from "./highlights";
import { defaultVoice } from "./defaultVoice";
import { menuPosition } from "./menuPosition";
import { toCodePoint, toUtf16 } from "./offsets";
import { previewRequest, requestSignature, synthesisRequest, type SpeechValues } from "./requests";
import type { EffectKind, TtsCapabilities, TtsTextEffect, VoiceSummary } from "../../api/types";

const fx = (start: number, end: number, kind: EffectKind = "mute", value: string | null = null): TtsTextEffect => ({
  start,
  end,
  kind,
  value,
  voiceLocale: null,
});

describe("code-point offsets", () => {
  it.each([
    ["abc", 2, 2],
    ["😀b", 2, 1],
    ["😀😀x", 4, 2],
    ["a😀", 3, 2],
  ])("%s: UTF-16 %i is code point %i and back", (text, utf16, point) => {
    expect(toCodePoint(text, utf16)).toBe(point);
    expect(toUtf16(text, point)).toBe(utf16);
  });
});

describe("moveEffects", () => {
  it.each<[string, string, string, TtsTextEffect[], TtsTextEffect[]]>([
    ["insert before", "hello world", "Xhello world", [fx(6, 11)], [fx(7, 12)]],
    ["insert inside", "hello world", "hello wXorld", [fx(6, 11)], [fx(6, 12)]],
    ["insert after", "hello world!", "hello world!!", [fx(6, 11)], [fx(6, 11)]],
    ["delete the span", "hello world", "hello ", [fx(6, 11)], []],
    ["delete across the start", "hello world", "helorld", [fx(6, 11)], [fx(3, 7)]],
    ["emoji text", "😀😀😀 hi", "😀😀😀😀 hi", [fx(4, 6)], [fx(5, 7)]],
    ["replace inside", "aaa bbb ccc", "aaa xx ccc", [fx(4, 7)], [fx(4, 6)]],
    // One text with surrogates and one without are compared by code point.
    ["emoji typed before", "hi there", "😀hi there", [fx(3, 8)], [fx(4, 9)]],
    ["emoji deleted before", "😀hi there", "hi there", [fx(4, 9)], [fx(3, 8)]],
    ["a pair that differs in its second unit", "\u{1F600}ab", "\u{1F601}ab", [fx(1, 3)], [fx(1, 3)]],
  ])("%s", (_name, before, after, effects, expected) => {
    expect(moveEffects(before, after, effects)).toEqual(expected);
  });
});

describe("addEffect", () => {
  it.each<[string, TtsTextEffect[], EffectKind, string | null, { start: number; end: number } | null, unknown]>([
    ["no span", [], "mute", null, null, { kind: "noSelection" }],
    ["empty span", [], "mute", null, { start: 2, end: 2 }, { kind: "noSelection" }],
    ["partial overlap", [fx(0, 5)], "beep", null, { start: 3, end: 8 }, { kind: "overlap" }],
    ["beep replaces mute", [fx(0, 5, "mute")], "beep", null, { start: 0, end: 5 }, { kind: "added", effects: [fx(0, 5, "beep")] }],
    ["same kind replaces the value", [fx(0, 5, "rate", "1.5")], "rate", "0.8", { start: 0, end: 5 }, { kind: "added", effects: [fx(0, 5, "rate", "0.8")] }],
    ["other kind on the span stays", [fx(0, 5, "rate", "1.5")], "mute", null, { start: 0, end: 5 }, { kind: "added", effects: [fx(0, 5, "rate", "1.5"), fx(0, 5, "mute")] }],
    ["sorted by start then end", [fx(6, 9)], "beep", null, { start: 1, end: 3 }, { kind: "added", effects: [fx(1, 3, "beep"), fx(6, 9)] }],
  ])("%s", (_name, effects, kind, value, span, expected) => {
    expect(addEffect(effects, kind, value, span)).toEqual(expected);
  });

  it("moves the effects inside a selection to start at 0", () => {
    expect(effectsWithin([fx(2, 4), fx(1, 9), fx(5, 6)], { start: 2, end: 7 })).toEqual([fx(0, 2), fx(3, 4)]);
  });
});

const capabilities = (over: Partial<TtsCapabilities>): TtsCapabilities => ({
  engineId: "system",
  location: "local",
  supportsRate: true,
  supportsPitch: true,
  supportsVolume: true,
  supportsSsml: false,
  supportsTiming: false,
  supportsStyles: false,
  supportsEmphasis: false,
  supportsSayAs: false,
  supportsTextEffects: false,
  supportsVoiceEffects: false,
  outputFormats: ["wav"],
  maxInputChars: 10000,
  ...over,
});

const voice = (language: string): VoiceSummary => ({
  id: "v1",
  displayName: "Voice",
  language,
  gender: null,
  engineId: "system",
  location: "local",
  quality: null,
  languages: [],
  styles: [],
  effects: [],
  supportsEmphasis: false,
  supportsSayAs: false,
  supportsTextEffects: false,
});

const values: SpeechValues = {
  engineId: "system",
  voiceId: "v1",
  rate: 1.5,
  pitch: 0.4,
  volume: 60,
  wordPauseMs: 0,
  style: "",
  styleDegree: 1,
  emphasis: "none",
  voiceEffect: "",
  textEffects: [],
};

describe("requests", () => {
  it.each<[string, Partial<TtsCapabilities>, { rate: number; pitch: number; volume: number }]>([
    ["all supported", {}, { rate: 1.5, pitch: 0.4, volume: 0.6 }],
    ["no rate", { supportsRate: false }, { rate: 1, pitch: 0.4, volume: 0.6 }],
    ["no pitch or volume", { supportsPitch: false, supportsVolume: false }, { rate: 1.5, pitch: 0, volume: 1 }],
  ])("controls: %s", (_name, over, expected) => {
    const request = synthesisRequest(" hi ", values, {
      projectId: "p1",
      projectLocale: "en-US",
      voice: voice("en-GB"),
      capabilities: capabilities(over),
      cloudAcknowledged: false,
    });
    expect({ rate: request.rate, pitch: request.pitch, volume: request.volume }).toEqual(expected);
    expect(request).toMatchObject({ text: "hi", selectionMode: "entire_document", outputFormat: "wav", style: null, voiceEffect: null });
  });

  it.each<[string, string | null, string, string]>([
    ["multilingual with a project", "fr-FR", "multilingual", "fr-FR"],
    ["multilingual without a project", null, "multilingual", "en-US"],
    ["own language", "fr-FR", "de-DE", "de-DE"],
  ])("locale: %s", (_name, projectLocale, language, expected) => {
    const context = { projectId: null, projectLocale, voice: voice(language), capabilities: null, cloudAcknowledged: true };
    expect(previewRequest("x", [], values, context).locale).toBe(expected);
  });

  it("the signature has its members in order and changes with the text", () => {
    const signature = requestSignature(" a ", null, values);
    expect(Object.keys(JSON.parse(signature))).toEqual([
      "text", "locale", "engineId", "voiceId", "rate", "pitch", "volume", "wordPauseMs",
      "style", "styleDegree", "emphasis", "voiceEffect", "textEffects",
    ]);
    expect(JSON.parse(signature)).toMatchObject({ text: "a", locale: "en-US", volume: 60 });
    expect(requestSignature("b", null, values)).not.toBe(signature);
  });
});

describe("counters", () => {
  it.each<[string, string, number, number]>([
    ["", "en-US", 0, 0],
    ["  one two\nthree ", "en-US", 3, 16],
    // Words as the locale's word breaks find them: no blanks between Chinese words, and
    // marks, emoji and joiners are no words.
    ["今天天气很好，我们一起去公园散步吧，好吗？", "zh-CN", 10, 21],
    ["東京は晴れです", "ja-JP", 4, 7],
    ["Saya suka makan nasi lemak.", "ms-MY", 5, 27],
    ["It's 3.5 o'clock — e-mail me!", "en-US", 6, 29],
    ["😀 — !", "en-US", 0, 6],
    ["a\u00a0b\u2003c\u3000d\u2028f\u000bg", "en-US", 6, 11],
  ])("%j (%s)", (text, locale, words, characters) => {
    expect(wordCount(text, locale)).toBe(words);
    expect(characterCount(text)).toBe(characters);
  });

  // Counted in pieces, a text counts as it does whole, and one edited counts as it reads.
  it("counts a long text in pieces as the word breaks count it whole", () => {
    const whole = (text: string) => [...new Intl.Segmenter("zh-CN", { granularity: "word" }).segment(text)].filter((s) => s.isWordLike).length;
    const texts = [
      "The quick brown fox jumps over the lazy dog. Then it rests!\n\n".repeat(40),
      "今天天气很好。我们一起去公园散步吧！好吗？\n".repeat(40),
      "word ".repeat(600),
      "Satu dua tiga. Empat lima? ".repeat(40),
    ];
    const counter = new WordCounter("zh-CN");
    for (const text of texts) {
      expect(wordPieces(text).length).toBeGreaterThan(1);
      expect(wordPieces(text).join("")).toBe(text);
      expect(counter.count(text)).toBe(whole(text));
      const edited = text.slice(0, 300) + "新 words" + text.slice(300);
      expect(counter.count(edited)).toBe(whole(edited));
    }
  });

  // A 20-character Chinese sentence (6.7 s spoken) is ten words, not one.
  it("estimates Chinese from its words", () => {
    expect(estimatedSeconds(wordCount("今天天气很好，我们一起去公园散步吧，好吗？", "zh-CN"), 1, 0)).toBe(3);
  });

  it.each<[number, number, number, number]>([
    [0, 1, 0, 0],
    [1, 1, 0, 1],
    [360, 1, 0, 120],
    [360, 2, 0, 60],
    [11, 1, 500, 9],
  ])("%i words at rate %d with %i ms pause last %i s", (words, rate, pause, seconds) => {
    expect(estimatedSeconds(words, rate, pause)).toBe(seconds);
  });

  it("formats minutes and seconds", () => {
    expect(formatDuration(125.7)).toBe("02:05");
  });
});

describe("find and replace", () => {
  it.each<[string, number, number, string, number]>([
    ["selected occurrence", 4, 7, "cat dog cat", 4],
    ["next after the selection", 0, 1, "cat dog cat", 4],
    ["wraps to the first", 9, 11, "dog cat cat", 0],
  ])("replace next: %s", (_name, selStart, selEnd, text, at) => {
    const result = replaceNext("cat cat cat", [], "cat", "dog", selStart, selEnd);
    expect(result?.text).toBe(text);
    expect(result?.selectionStart).toBe(at);
    expect(result?.selectionEnd).toBe(at + 3);
  });

  it("gives nothing without a match or a search text", () => {
    expect(replaceNext("abc", [], "x", "y", 0, 0)).toBeNull();
    expect(replaceNext("abc", [], "", "y", 0, 0)).toBeNull();
    expect(replaceAll("abc", [], "x", "y")).toBeNull();
  });

  it("replaces all without rescanning the inserted text and moves the effects", () => {
    const result = replaceAll("a a b", [fx(4, 5)], "a", "aa");
    expect(result?.text).toBe("aa aa b");
    expect(result?.effects).toEqual([fx(6, 7)]);
  });
});

describe("highlights", () => {
  it("marks spans with one colour or a gradient and numbers them", () => {
    const pieces = highlightPieces("ab cd\n", [fx(0, 2, "mute"), fx(3, 5, "beep"), fx(3, 5, "rate", "1")]);
    expect(pieces).toEqual([
      { kind: "mark", text: "ab", background: "#64748b38", label: "1" },
      { kind: "text", text: " " },
      {
        kind: "mark",
        text: "cd",
        background: "linear-gradient(135deg, #dc262645 0.00% 50.00%, #2563eb45 50.00% 100.00%)",
        label: "2 · 3",
      },
      { kind: "text", text: "\n\u200b" },
    ]);
  });

  it("counts emoji as one character", () => {
    expect(highlightPieces("😀x", [fx(1, 2)])[1]).toMatchObject({ text: "x" });
  });

  it("lays the pieces out by line, a mark across a line break in both lines", () => {
    const lines = highlightLines(highlightPieces("ab\ncd\n\nef\n", [fx(1, 4, "mute")]));
    const mark = { kind: "mark", background: "#64748b38", label: "1" };
    expect(lines).toEqual([
      [{ kind: "text", text: "a" }, { ...mark, text: "b" }],
      [{ ...mark, text: "c" }, { kind: "text", text: "d" }],
      [],
      [{ kind: "text", text: "ef" }],
      [{ kind: "text", text: "\u200b" }],
    ]);
  });

  it("draws the lines only up to the end of the last mark, and nothing without marks", () => {
    const mark = { kind: "mark", background: "#64748b38", label: "1" };
    expect(markedLines(highlightLines(highlightPieces("ab\ncd ef\n\ngh", [fx(4, 5, "mute")])))).toEqual([
      [{ kind: "text", text: "ab" }],
      [{ kind: "text", text: "c" }, { ...mark, text: "d" }],
    ]);
    expect(markedLines(highlightLines(highlightPieces("a long line".repeat(1000), [])))).toEqual([]);
  });

  it("keys lines by what they hold: Enter near the start keys only the new line anew", () => {
    const before = highlightLines(highlightPieces("one\ntwo\nthree\nfour", [fx(0, 3, "mute")]));
    let next = 10;
    const keys = lineKeys([], [], before, () => next++);
    expect(keys).toEqual([10, 11, 12, 13]);
    // "two" split by Enter: the lines after it keep their keys.
    const split = highlightLines(highlightPieces("one\ntw\no\nthree\nfour", [fx(0, 3, "mute")]));
    expect(lineKeys(before, keys, split, () => next++)).toEqual([10, 11, 14, 12, 13]);
    // A key typed in a line keeps every key; a line removed drops only its own.
    const typed = highlightLines(highlightPieces("one\ntwo!\nthree\nfour", [fx(0, 3, "mute")]));
    expect(lineKeys(before, keys, typed, () => next++)).toEqual([10, 11, 12, 13]);
    const joined = highlightLines(highlightPieces("one\ntwothree\nfour", [fx(0, 3, "mute")]));
    expect(lineKeys(before, keys, joined, () => next++)).toEqual([10, 11, 13]);
  });
});

describe("menu position", () => {
  it.each<[string, { x: number; y: number } | null, number, number, { x: number; y: number; side: string }]>([
    ["unknown pointer", null, 1200, 900, { x: 12, y: 12, side: "right" }],
    ["near the right edge", { x: 900, y: 800 }, 1200, 900, { x: 878, y: 440, side: "left" }],
    ["narrow window", { x: 600, y: 100 }, 650, 900, { x: 328, y: 100, side: "right" }],
    ["left side minimum", { x: 600, y: 5 }, 1000, 900, { x: 600, y: 12, side: "left" }],
  ])("%s", (_name, pointer, width, height, expected) => {
    expect(menuPosition(pointer, width, height)).toEqual(expected);
  });
});

describe("default voice", () => {
  const tagged = (id: string, language: string, languages: string[] = []): VoiceSummary => ({
    id,
    displayName: id,
    language,
    gender: null,
    engineId: "system",
    location: "local",
    quality: null,
    languages,
    styles: [],
    effects: [],
    supportsEmphasis: false,
    supportsSayAs: false,
    supportsTextEffects: false,
  });
  const af = tagged("af", "af-ZA");
  const enGb = tagged("en-gb", "en-GB");
  const enUs = tagged("en-us", "en-US");
  const ms = tagged("ms", "ms-MY");
  const zh = tagged("zh", "cmn-CN");
  const multi = tagged("multi", "multilingual", ["fr-FR", "en-US"]);

  it.each([
    ["project locale exactly", [af, enGb, enUs, ms], "en-GB", "ms-MY", "en-gb"],
    ["the same list in another order", [ms, enUs, af, enGb], "en-GB", "ms-MY", "en-gb"],
    ["a new project's locale on an English page", [af, enGb, enUs, ms], "en-US", "en", "en-us"],
    ["a new project's locale gives way to the Malay page", [af, enUs, ms], "en-US", "ms-MY", "ms"],
    ["a new project's locale gives way to the Chinese page", [enUs, zh], "en-US", "zh-CN", "zh"],
    ["a new project's locale when the page's has no voice", [af, enGb, enUs], "en-US", "ms-MY", "en-us"],
    ["project language when its region has no voice", [af, enGb, ms], "en-AU", "ms-MY", "en-gb"],
    ["project locale before the page's", [af, ms, enUs], "ms-MY", "en", "ms"],
    ["page locale without a project", [af, enUs, ms], null, "ms-MY", "ms"],
    ["page language without a project", [af, enGb, enUs], null, "en", "en-gb"],
    ["Chinese page on a Mandarin voice", [af, enUs, zh], null, "zh-CN", "zh"],
    ["page locale when the project's has no voice", [af, enUs, ms], "de-DE", "ms-MY", "ms"],
    ["a voice listing several languages", [af, multi], "fr-CA", "en", "multi"],
    ["the first voice when nothing matches", [af, ms], "de-DE", "en", "af"],
  ])("%s", (_name, voices, projectLocale, pageLocale, expected) => {
    expect(defaultVoice(voices, projectLocale, pageLocale)?.id).toBe(expected);
  });

  it("chooses nothing from an empty list", () => {
    expect(defaultVoice([], "en-US", "en")).toBeNull();
  });
});

describe("the span a replacement changes", () => {
  it.each<[string, string, { start: number; end: number; inserted: string }]>([
    ["a cat, a cat!", "a dog, a dog!", { start: 2, end: 12, inserted: "dog, a dog" }],
    ["same", "same", { start: 4, end: 4, inserted: "" }],
    ["say it", "say", { start: 3, end: 6, inserted: "" }],
    ["x😀y", "x😃y", { start: 1, end: 3, inserted: "😃" }],
  ])("%s → %s", (before, after, span) => {
    expect(changedSpan(before, after)).toEqual(span);
    expect(before.slice(0, span.start) + span.inserted + before.slice(span.end)).toBe(after);
  });
});
