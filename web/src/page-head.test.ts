import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const html = readFileSync(path.resolve(import.meta.dirname, "../index.html"), "utf8");
const doc = new DOMParser().parseFromString(html, "text/html");

describe("index.html", () => {
  it("declares the page head the program serves", () => {
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    const meta = (name: string) =>
      doc.querySelector(`meta[name="${name}"]`)?.getAttribute("content");
    expect(meta("viewport")).toBe("width=device-width, initial-scale=1.0");
    expect(meta("color-scheme")).toBe("light dark");
    expect(meta("description")).toBe("Quorlen local-first text-to-speech and speech-to-text");
    const icon = doc.querySelector('link[rel="icon"]');
    // Named from the page: the page lives under its session's path.
    expect(icon?.getAttribute("href")).toBe("./brand/icon.png");
    expect(icon?.getAttribute("type")).toBe("image/png");
    expect(doc.title).toBe("Quorlen");
  });

  it("has a body holding only an empty root besides the entry script", () => {
    const elements = Array.from(doc.body.children).filter((e) => e.tagName !== "SCRIPT");
    expect(elements.map((e) => e.id)).toEqual(["root"]);
    expect(elements[0].childNodes).toHaveLength(0);
    // no inline script: the page policy lists only the bundle's hash
    for (const script of Array.from(doc.querySelectorAll("script"))) {
      expect(script.getAttribute("src")).toBeTruthy();
    }
  });
});
