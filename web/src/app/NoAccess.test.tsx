import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { en } from "../i18n/messages/en";
import { FakeBackend } from "../testing/fakeBackend";
import { App } from "./App";
import { browserLocale } from "./NoAccess";

describe("a tab without the bridge key", () => {
  it("says it has no access and how to open Quorlen again, and shows no views", () => {
    const backend = new FakeBackend({ hasAccess: false });
    render(<App backend={backend} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(en["app.noAccess.title"]);
    expect(screen.getByText(en["app.noAccess.body"])).toBeTruthy();
    expect(document.body.textContent).not.toContain(en["app.stopped"]);
    // No empty Dashboard, no navigation, and nothing asked of the program.
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.queryByText("Dashboard")).toBeNull();
    expect(backend.calls).toEqual([]);
  });

  it.each([
    [["zh-TW", "en"], "zh-CN"],
    [["ms"], "ms-MY"],
    [["en-GB"], "en"],
    [["de-DE", "ms-MY"], "ms-MY"],
    [["fr"], "en"],
    [[], "en"],
  ])("speaks the first interface language of %j: %s", (languages, locale) => {
    expect(browserLocale(languages)).toBe(locale);
  });
});
