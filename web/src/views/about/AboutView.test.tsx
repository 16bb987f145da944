import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { UpdateStatus } from "../../api/types";
import { defaultSettings, uncheckedUpdateStatus } from "../../api/sampleData";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import { updateResultLine } from "./updateResult";

function status(fields: Partial<UpdateStatus>): UpdateStatus {
  return { ...uncheckedUpdateStatus(), ...fields };
}

function pending() {
  let resolve!: (value: unknown) => void;
  const promise = new Promise((res) => (resolve = res));
  return { promise, resolve };
}

async function openAbout(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.open("About");
  return app;
}

function main() {
  return within(screen.getByRole("main"));
}

describe("update result line", () => {
  it("follows the state and the error code", () => {
    const cases: Array<[Partial<UpdateStatus>, string, string]> = [
      [{ state: "available", latestVersion: "0.2.0" }, "An update is available", "Quorlen 0.2.0 is ready to download."],
      [{ state: "available", latestVersion: null }, "An update is available", "Quorlen  is ready to download."],
      [{ state: "up_to_date" }, "Quorlen is up to date", "You have the latest version."],
      [
        { state: "error", errorCode: "UPDATE_NETWORK_UNAVAILABLE" },
        "The update check failed",
        "Check your internet connection, then try again.",
      ],
      [
        { state: "error", errorCode: "UPDATE_NETWORK_REDIRECTED" },
        "The update check failed",
        translate("en", "error.networkRedirected"),
      ],
      [
        { state: "error", errorCode: "UPDATE_NETWORK_SIGN_IN" },
        "The update check failed",
        translate("en", "error.networkSignIn"),
      ],
      [
        { state: "error", errorCode: "UPDATE_ANSWER_UNUSABLE" },
        "The update check failed",
        translate("en", "error.networkAnswerUnusable"),
      ],
      [
        { state: "error", errorCode: "UPDATE_SIGNATURE_INVALID" },
        "The update check failed",
        "The update service could not be verified. Try again later.",
      ],
      [{ state: "error", errorCode: null }, "The update check failed", "The update service could not be verified. Try again later."],
      [{ state: "not_checked" }, "Not checked yet", "Check now to find out whether a newer version exists."],
      [{ state: "checking" }, "Not checked yet", "Check now to find out whether a newer version exists."],
    ];
    for (const [fields, title, description] of cases) {
      const line = updateResultLine(status(fields));
      expect([translate("en", line.title), translate("en", line.description, line.values)], JSON.stringify(fields)).toEqual([
        title,
        description,
      ]);
    }
  });
});

describe("about", () => {
  it("shows the cached status with its times, and notes as plain text", async () => {
    // Local times, which the view shows.
    const checked = new Date(2026, 0, 15, 9, 30).toISOString();
    const published = new Date(2026, 0, 10, 18, 5).toISOString();
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer(
      "get_update_status",
      status({
        state: "available",
        currentVersion: "0.1.0",
        latestVersion: "0.2.0",
        updateAvailable: true,
        lastCheckedAt: checked,
        publishedAt: published,
        notes: "<b>Faster</b> exports\n<img src=x onerror=alert(1)>",
      }),
    );
    backend.answer("open_update_download", null);
    const { user } = await openAbout(backend);
    await waitFor(() => expect(main().getByText("v0.2.0")).toBeTruthy());
    expect(main().getByText("Version 0.1.0")).toBeTruthy();
    expect(main().getByText("v0.1.0")).toBeTruthy();
    expect(main().getByText("Jan 15, 2026, 9:30 AM")).toBeTruthy();
    expect(main().getByRole("status").textContent).toBe("An update is available" + "Quorlen 0.2.0 is ready to download.");
    const notes = main().getByText(/Faster/);
    expect(notes.textContent).toBe("<b>Faster</b> exports\n<img src=x onerror=alert(1)>");
    expect(notes.querySelector("b, img")).toBeNull();
    expect(main().getByText("Published Jan 10, 2026, 6:05 PM")).toBeTruthy();
    await user.click(main().getByRole("button", { name: "Open download page" }));
    expect(backend.callsOf("open_update_download")).toHaveLength(1);
    expect(main().queryByRole("alert")).toBeNull();
  });

  it("checks on request, and shows the fixed notice until the next action", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("get_update_status", status({ lastCheckedAt: "not a date" }));
    const check = pending();
    backend.answer("check_for_updates", (args: { manual: boolean }) =>
      args.manual ? check.promise : Promise.reject("UPDATE_CHECK_IN_PROGRESS"),
    );
    const { user } = await openAbout(backend);
    await waitFor(() => expect(backend.callsOf("get_update_status")).toHaveLength(1));
    expect(main().getByText("Never checked")).toBeTruthy();
    expect(main().getByText("Unavailable")).toBeTruthy();
    expect(main().queryByRole("button", { name: "Open download page" })).toBeNull();

    await user.click(main().getByRole("button", { name: "Check now" }));
    expect(backend.callsOf("check_for_updates")[0].args).toEqual({ manual: true });
    expect(main().getByRole("button", { name: "Checking…" }).hasAttribute("disabled")).toBe(true);
    check.resolve(status({ state: "error", errorCode: "UPDATE_NETWORK_UNAVAILABLE", lastCheckedAt: new Date().toISOString() }));
    await waitFor(() =>
      expect(main().getByRole("status").textContent).toBe(
        "The update check failed" + "Check your internet connection, then try again.",
      ),
    );
    expect(main().queryByText("Never checked")).toBeNull();

    backend.reject("open_about_link", "ABOUT_LINK_UNAVAILABLE");
    await user.click(main().getByRole("button", { name: "Chat on WhatsApp" }));
    await waitFor(() => expect(main().getByRole("alert").textContent).toBe("Chat on WhatsApp could not be opened. Try again."));
    backend.answer("open_about_link", null);
    await user.click(main().getByRole("button", { name: "User guide" }));
    await waitFor(() => expect(main().queryByRole("alert")).toBeNull());
    await user.click(main().getByRole("button", { name: "Send feedback" }));
    expect(backend.callsOf("open_about_link").map((c) => c.args)).toEqual([
      { kind: "whatsapp" },
      { kind: "guide" },
      { kind: "feedback" },
    ]);
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "names the help link that could not be opened, and the download page keeps its own text (%s)",
    async (locale) => {
      const t = (key: string, values?: Record<string, string>) => translate(locale, key, values);
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
      backend.answer("get_update_status", status({ state: "available", latestVersion: "0.2.0", updateAvailable: true }));
      backend.reject("open_about_link", "ABOUT_LINK_UNAVAILABLE");
      backend.reject("open_update_download", "UPDATE_DOWNLOAD_UNAVAILABLE");
      const app = await renderApp(backend);
      await app.open(t("nav.about"));
      for (const label of ["help.whatsapp", "help.userGuide", "help.feedback"]) {
        await app.user.click(main().getByRole("button", { name: t(label) }));
        await waitFor(() => expect(main().getByRole("alert").textContent).toBe(t("help.linkFailed", { link: t(label) })));
      }
      await app.user.click(await main().findByRole("button", { name: t("update.openDownload") }));
      await waitFor(() => expect(main().getByRole("alert").textContent).toBe(t("update.actionFailed")));
    },
  );
});
