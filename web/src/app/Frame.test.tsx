import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../api/sampleData";
import { FakeBackend, errorObject, project, snapshotWith } from "../testing/fakeBackend";
import { renderApp } from "../testing/renderApp";

function navLabels() {
  return within(screen.getByRole("navigation"))
    .getAllByRole("button")
    .map((b) => b.textContent);
}

describe("frame", () => {
  it("lists the nine views in order and marks the current one", async () => {
    const { open } = await renderApp(new FakeBackend());
    expect(navLabels()).toEqual([
      "Dashboard",
      "Text to Speech",
      "Speech to Text",
      "Projects",
      "Queue",
      "Pronunciation",
      "Providers",
      "Settings",
      "About",
    ]);
    const current = () =>
      within(screen.getByRole("navigation"))
        .getAllByRole("button")
        .filter((b) => b.getAttribute("aria-current") === "page")
        .map((b) => b.textContent);
    expect(current()).toEqual(["Dashboard"]);
    await open("Providers");
    expect(current()).toEqual(["Providers"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Providers");
    expect(document.activeElement).toBe(screen.getByRole("main"));
  });

  // A new start listens on another port with a new one-time address: the notice says to start
  // again, never to reload this page.
  it.each([
    [
      "en",
      "Quorlen has stopped. Start it again: it opens a new window (or, when serving, prints a new address to open). This page cannot reconnect.",
    ],
    [
      "ms-MY",
      "Quorlen telah berhenti. Mulakannya semula: ia membuka tetingkap baharu (atau, semasa hanya melayan, mencetak alamat baharu untuk dibuka). Halaman ini tidak dapat bersambung semula.",
    ],
    [
      "zh-CN",
      "Quorlen 已停止运行。请重新启动它：它会打开一个新窗口（或在仅服务模式下输出一个新地址供打开）。此页面无法重新连接。",
    ],
  ] as const)("says in %s that the program has stopped once it cannot be reached", async (locale, text) => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
    await renderApp(backend);
    expect(screen.queryByText(text)).toBeNull();
    act(() => backend.stopProgram());
    const notice = screen.getByRole("alert");
    expect(notice.textContent).toBe(text);
    // Outside the main region, which scrolls: the notice stays in view however far it is scrolled.
    expect(screen.getByRole("main").contains(notice)).toBe(false);
  });

  it("switches every text at once when the language changes, open dialogs included", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ projects: [project({ id: "p", title: "Notes" })] }),
    });
    let saved: unknown;
    backend.answer("save_settings", (args: { request: unknown }) => {
      saved = args.request;
      return new Promise(() => {});
    });
    const { user, open } = await renderApp(backend);
    await open("Projects");
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(screen.getByRole("dialog", { name: "Move to Trash?" })).toBeTruthy();

    await user.selectOptions(screen.getByRole("combobox", { name: "Language" }), "ms-MY");
    expect(saved).toEqual({ ...defaultSettings(), locale: "ms-MY" });
    expect(screen.getByRole("dialog", { name: "Alihkan ke Tong Sampah?" })).toBeTruthy();
    expect(navLabels()[0]).toBe("Papan pemuka");
    expect(document.documentElement.lang).toBe("ms-MY");
    const options = within(screen.getByRole("combobox", { name: "Bahasa" }))
      .getAllByRole("option")
      .map((o) => o.textContent);
    expect(options).toEqual(["English", "简体中文", "Bahasa Melayu"]);
  });

  it("goes back to the stored language and shows why when saving fails", async () => {
    const backend = new FakeBackend().reject("save_settings", errorObject("error.validation"));
    const { user } = await renderApp(backend);
    await user.selectOptions(screen.getByRole("combobox", { name: "Language" }), "zh-CN");
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Check the highlighted values and try again."),
    );
    expect(navLabels()[0]).toBe("Dashboard");
    expect(document.documentElement.lang).toBe("en");
  });

  it("toggles the theme from system to dark and from dark to light", async () => {
    const backend = new FakeBackend().answer("save_settings", (args: { request: unknown }) => args.request);
    const { user } = await renderApp(backend);
    expect(document.documentElement.dataset.theme).toBe("system");
    await user.click(screen.getByRole("button", { name: "System" }));
    expect(document.documentElement.dataset.theme).toBe("dark");
    await user.click(screen.getByRole("button", { name: "Dark" }));
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(screen.getByRole("button", { name: "Light" })).toBeTruthy();
  });

  it("shows a failed bootstrap by its catalogue text in the active locale", async () => {
    let fail!: (reason: unknown) => void;
    const backend = new FakeBackend().answer("bootstrap_app", () => new Promise((_, r) => (fail = r)));
    const { container } = await renderApp(backend);
    const live = container.querySelector("[aria-live]")!;
    expect(live.textContent).toBe("Loading…");
    await act(async () => fail(errorObject("error.generic", "database_operation_failed")));
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong. Your data was not discarded.");
    expect(live.textContent).toBe("Something went wrong. Your data was not discarded.");
  });

  it("shows English for a stored locale that is not an interface locale", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({ settings: { ...defaultSettings(), locale: "fr-FR" } }),
    });
    await renderApp(backend);
    await waitFor(() => expect(document.documentElement.lang).toBe("en"));
    expect(navLabels()[0]).toBe("Dashboard");
  });
});
