import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { formatFileSize, translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

const categories = ["history", "logs", "raw_recordings", "recovery", "generated_audio", "cache"];

function retention(counts: Record<string, [number, number]>) {
  const items = categories.map((category) => ({
    category,
    itemCount: counts[category]?.[0] ?? 0,
    byteSize: counts[category]?.[1] ?? 0,
  }));
  const totalItems = items.reduce((sum, item) => sum + item.itemCount, 0);
  const totalBytes = items.reduce((sum, item) => sum + item.byteSize, 0);
  return { categories: items, totalItems, totalBytes, externalFilesAffected: false };
}

function pending() {
  let resolve!: (value: unknown) => void;
  const promise = new Promise((res) => (resolve = res));
  return { promise, resolve };
}

async function openSettings(backend: FakeBackend, locale: InterfaceLocale = "en") {
  const app = await renderApp(backend);
  await app.open(translate(locale, "nav.settings"));
  return app;
}

function main() {
  return within(screen.getByRole("main"));
}

function textField(label: string) {
  return main().getByRole("textbox", { name: label }) as HTMLInputElement;
}

describe("settings", () => {
  it("applies a retention period on leaving its field only for a whole number from 1 to its maximum, and keeps any other text said at the field", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("save_settings", null);
    await openSettings(backend);
    type Period = "historyRetentionDays" | "recoveryRetentionDays" | "cacheRetentionDays";
    const cases: Array<[string, Period, string, boolean]> = [
      ["History (days)", "historyRetentionDays", "0", false],
      ["History (days)", "historyRetentionDays", "-5", false],
      ["History (days)", "historyRetentionDays", "3651", false],
      ["History (days)", "historyRetentionDays", "99999999999", false],
      ["History (days)", "historyRetentionDays", "2.5", false],
      ["History (days)", "historyRetentionDays", "1e3", false],
      ["History (days)", "historyRetentionDays", "", false],
      ["History (days)", "historyRetentionDays", "3650", true],
      ["Recovery files (days)", "recoveryRetentionDays", "366", false],
      ["Recovery files (days)", "recoveryRetentionDays", "365", true],
      ["Cache (days)", "cacheRetentionDays", "1", true],
    ];
    let expected = defaultSettings();
    for (const [label, field, typed, kept] of cases) {
      const before = backend.callsOf("save_settings").length;
      fireEvent.change(textField(label), { target: { value: typed } });
      fireEvent.blur(textField(label));
      const calls = backend.callsOf("save_settings");
      // The field keeps what was typed, applied or not.
      expect(textField(label).value, `${label} ${typed}`).toBe(typed);
      if (kept) {
        expected = { ...expected, [field]: Number(typed) };
        expect(calls, `${label} ${typed}`).toHaveLength(before + 1);
        expect(calls[before].args).toEqual({ request: expected });
        await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Saved"));
        expect(screen.queryByRole("alert")).toBeNull();
        expect(textField(label).getAttribute("aria-invalid")).toBe("false");
      } else {
        expect(calls, `${label} ${typed}`).toHaveLength(before);
        const max = field === "recoveryRetentionDays" ? 365 : 3650;
        const alert = screen.getByRole("alert");
        expect(alert.textContent).toBe(`Enter a whole number of days from 1 to ${max}.`);
        expect(textField(label).getAttribute("aria-invalid")).toBe("true");
        expect(textField(label).getAttribute("aria-describedby")).toBe(alert.id);
      }
    }
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "stores nothing of a period typed key by key past its maximum, and says the range until the field is changed (%s)",
    async (locale) => {
      const stored = { ...defaultSettings(), locale };
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: stored }) });
      const saving: Array<(value: unknown) => void> = [];
      backend.answer("save_settings", () => new Promise((resolve) => saving.push(resolve)));
      const { user } = await openSettings(backend, locale);
      const field = textField(translate(locale, "settings.historyDays"));
      const refusal = translate(locale, "settings.retentionRange", { max: 3650 });
      const saved = () => screen.queryByText(translate(locale, "common.saved"));

      await user.clear(field);
      await user.type(field, "5000");
      await user.tab();
      expect(field.value).toBe("5000");
      expect(screen.getByRole("alert").textContent).toBe(refusal);
      expect(field.getAttribute("aria-invalid")).toBe("true");
      expect(backend.callsOf("save_settings")).toHaveLength(0);

      // A whole number in range is applied by Enter; the error goes with the change.
      await user.clear(field);
      await user.type(field, "120{Enter}");
      expect(screen.queryByRole("alert")).toBeNull();
      expect(backend.callsOf("save_settings")).toHaveLength(1);
      expect(backend.callsOf("save_settings")[0].args).toEqual({ request: { ...stored, historyRetentionDays: 120 } });
      await act(async () => saving[0](null));
      await waitFor(() => expect(saved()).not.toBeNull());

      // A save answered after a newer, refused value says nothing.
      fireEvent.change(field, { target: { value: "60" } });
      fireEvent.blur(field);
      fireEvent.change(field, { target: { value: "6000" } });
      await act(async () => saving[1](null));
      expect(saved()).toBeNull();
      expect(screen.getByRole("alert").textContent).toBe(refusal);
    },
  );

  it("saves language, theme and raw recordings as the whole record, and goes back when a save fails", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("save_settings", null);
    const { user } = await openSettings(backend);
    await user.click(main().getByRole("button", { name: "Dark" }));
    expect(backend.callsOf("save_settings")[0].args).toEqual({ request: { ...defaultSettings(), theme: "dark" } });
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(main().getByRole("button", { name: "Dark" }).getAttribute("aria-pressed")).toBe("true");
    await user.click(main().getByRole("switch", { name: "Keep the raw recording of live sessions" }));
    expect(backend.callsOf("save_settings")[1].args).toEqual({
      request: { ...defaultSettings(), theme: "dark", rawRecordingEnabled: true },
    });

    backend.reject("save_settings", errorObject("error.validation"));
    await user.selectOptions(main().getByRole("combobox", { name: "Language" }), "zh-CN");
    expect(backend.callsOf("save_settings")[2].args).toEqual({
      request: { ...defaultSettings(), theme: "dark", rawRecordingEnabled: true, locale: "zh-CN" },
    });
    await waitFor(() => expect(main().getByRole("alert").textContent).toBe("Check the highlighted values and try again."));
    expect((main().getByRole("combobox", { name: "Language" }) as HTMLSelectElement).value).toBe("en");
    expect((main().getByRole("switch") as HTMLInputElement).checked).toBe(true);
  });

  it("counts expired items in the cleanup dialog and deletes them", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("preview_retention", retention({ history: [1234, 1000000], cache: [2, 1572864] }));
    backend.answer("apply_retention", retention({ history: [1234, 1000000], cache: [2, 1572864] }));
    const { user } = await openSettings(backend);
    await user.click(main().getByRole("button", { name: "Preview cleanup" }));
    const dialog = within(await screen.findByRole("dialog", { name: "Clean up expired data" }));
    expect(dialog.getByText("This deletes only items older than the retention periods above.")).toBeTruthy();
    expect(dialog.getAllByRole("listitem").map((row) => row.textContent)).toEqual([
      "History1,234 items · 0.95 MB",
      "Logs0 items · 0 MB",
      "Raw recordings0 items · 0 MB",
      "Recovery files0 items · 0 MB",
      "Generated audio0 items · 0 MB",
      "Cache2 items · 1.5 MB",
    ]);
    expect(dialog.getByText("Linked external files are never changed or deleted.")).toBeTruthy();
    await user.click(dialog.getByRole("button", { name: "Delete expired items" }));
    expect(backend.callsOf("apply_retention")).toHaveLength(1);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(main().getByRole("status").textContent).toBe("Deleted 1,236 expired items.");
  });

  it("offers no deletion when nothing has expired, and shows a failed cleanup by its text", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("preview_retention", retention({}));
    const { user } = await openSettings(backend);
    await user.click(main().getByRole("button", { name: "Preview cleanup" }));
    let dialog = within(await screen.findByRole("dialog", { name: "Clean up expired data" }));
    expect(dialog.getByRole("button", { name: "Delete expired items" }).hasAttribute("disabled")).toBe(true);
    await user.click(dialog.getByRole("button", { name: "Cancel" }));

    backend.answer("preview_retention", retention({ logs: [3, 10] }));
    backend.reject("apply_retention", errorObject("error.activeWork", "active_work"));
    await user.click(main().getByRole("button", { name: "Preview cleanup" }));
    dialog = within(await screen.findByRole("dialog", { name: "Clean up expired data" }));
    await user.click(dialog.getByRole("button", { name: "Delete expired items" }));
    await waitFor(() =>
      expect(dialog.getByRole("alert").textContent).toBe(
        "Finish or cancel active recording and queued work before continuing.",
      ),
    );
  });

  it("backs up, inspects and stages a restore, one data action at a time", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ dataRoot: "/home/u/QuorlenData" }) });
    const backup = pending();
    backend.answer("create_backup", () => backup.promise);
    const { user } = await openSettings(backend);
    expect(main().getByText("/home/u/QuorlenData")).toBeTruthy();
    await user.click(main().getByRole("button", { name: "Create backup" }));
    for (const name of ["Create backup", "Restore a backup", "Preview cleanup"]) {
      expect(main().getByRole("button", { name }).hasAttribute("disabled"), name).toBe(true);
    }
    backup.resolve("/home/u/QuorlenData/backups/quorlen-backup-20260115-120000");
    await waitFor(() =>
      expect(main().getByRole("status").textContent).toBe(
        "Backup created at /home/u/QuorlenData/backups/quorlen-backup-20260115-120000",
      ),
    );
    expect(main().getByRole("button", { name: "Restore a backup" }).hasAttribute("disabled")).toBe(false);

    backend.answer("inspect_restore_backup", null);
    await user.click(main().getByRole("button", { name: "Restore a backup" }));
    await waitFor(() => expect(backend.callsOf("inspect_restore_backup")).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();

    backend.answer("inspect_restore_backup", {
      token: "restore-token-1",
      appVersion: "0.1.0",
      schemaVersion: 5,
      createdAt: 1,
      fileCount: 1204,
      totalBytes: 5767168,
      providerConnectionsWillDisconnect: true,
    });
    backend.answer("stage_restore_backup", { restartRequired: true, providerConnectionsDisconnected: true });
    await user.click(main().getByRole("button", { name: "Restore a backup" }));
    const dialog = within(await screen.findByRole("dialog", { name: "Restore this backup?" }));
    expect(dialog.getAllByRole("definition").map((d) => d.textContent)).toEqual([
      "0.1.0",
      "5",
      "1,204",
      "5.5 MB",
    ]);
    expect(dialog.getByText("Provider connections will be disconnected and must be configured again.")).toBeTruthy();
    await user.click(dialog.getByRole("button", { name: "Restore at next start" }));
    expect(backend.callsOf("stage_restore_backup")[0].args).toEqual({ request: { token: "restore-token-1" } });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(main().getByRole("status").textContent).toBe("Restore is ready. Close and reopen Quorlen to apply it.");

    backend.reject("create_backup", errorObject("error.activeWork", "active_work"));
    await user.click(main().getByRole("button", { name: "Create backup" }));
    await waitFor(() =>
      expect(main().getByRole("alert").textContent).toBe(
        "Finish or cancel active recording and queued work before continuing.",
      ),
    );
  });

  it("previews the diagnostics and exports them", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("preview_diagnostics", { includedFields: ["app", "generatedAt", "somethingNew"], excludedCategories: ["credentials"] });
    backend.answer("export_diagnostics", "/data/QuorlenData/logs/quorlen-diagnostics-20260115.json");
    const { user } = await openSettings(backend);
    await user.click(main().getByRole("button", { name: "Export diagnostics" }));
    const dialog = within(await screen.findByRole("dialog", { name: "Diagnostics preview" }));
    const list = (name: string) => within(dialog.getByRole("list", { name })).getAllByRole("listitem").map((li) => li.textContent);
    expect(list("Included")).toEqual(["Application name", "Time the file was made", "somethingNew"]);
    expect(list("Excluded")).toEqual(["Provider credentials"]);
    await user.click(dialog.getByRole("button", { name: "Export diagnostics" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(main().getByRole("status").textContent).toBe("/data/QuorlenData/logs/quorlen-diagnostics-20260115.json");
  });
});

describe("backup and restore answers", () => {
  function deferred() {
    let resolve!: (value: unknown) => void;
    let reject!: (reason: unknown) => void;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "say while a backup or restore runs that it runs, and name why a restore was refused (%s)",
    async (locale) => {
      const t = (key: string) => translate(locale, key);
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
      const backup = deferred();
      backend.answer("create_backup", () => backup.promise);
      const { user, open } = await renderApp(backend);
      await open(t("nav.settings"));
      await user.click(main().getByRole("button", { name: t("settings.backup") }));
      expect(main().getByRole("status").textContent).toBe(t("settings.backupRunning"));
      // While it runs the notice looks neither like a success nor like a failure.
      const pendingLook = () => main().getByRole("status").classList.contains("notice-pending");
      expect(pendingLook()).toBe(true);
      backup.resolve("/data/backups/b1");
      await waitFor(() =>
        expect(main().getByRole("status").textContent).toBe(
          translate(locale, "settings.backupCreated", { path: "/data/backups/b1" }),
        ),
      );
      expect(pendingLook()).toBe(false);

      // Chinese sentences follow one another without a space.
      const gap = locale === "zh-CN" ? "" : " ";
      const refusals: Array<[string, unknown, string]> = [
        [
          "no display",
          { ...errorObject("error.dialogUnavailable", "dialog_unavailable"), safeDetails: { cause: "no_display" } },
          `${t("error.dialogUnavailable")}${gap}${t("error.dialogNoDisplay")}`,
        ],
        [
          "no zenity",
          { ...errorObject("error.dialogUnavailable", "dialog_unavailable"), safeDetails: { cause: "zenity_missing" } },
          `${t("error.dialogUnavailable")}${gap}${t("error.dialogNoZenity")}`,
        ],
        [
          "a display that cannot be opened",
          {
            ...errorObject("error.dialogUnavailable", "dialog_unavailable"),
            safeDetails: { cause: "display_unreachable", display: "DISPLAY" },
          },
          `${t("error.dialogUnavailable")}${gap}${translate(locale, "error.dialogDisplayUnreachable", { variable: "DISPLAY" })}`,
        ],
        ["not a backup", errorObject("error.restoreNotBackup", "restore_not_backup"), t("error.restoreNotBackup")],
        ["missing path", errorObject("error.restorePathMissing", "restore_path_missing"), t("error.restorePathMissing")],
        [
          "a damaged backup",
          { ...errorObject("error.validation"), safeDetails: { field: "backup_checksum" } },
          t("settings.restoreBackupDamaged"),
        ],
        [
          "a file the manifest does not list",
          { ...errorObject("error.validation"), safeDetails: { field: "backup_extra_file", path: "projects/p1/x.txt", reason: "not_listed" } },
          `${translate(locale, "settings.restoreExtraFile", { path: "projects/p1/x.txt" })} ${t("settings.restoreExtraNotListed")}`,
        ],
        [
          "a log of the backup's store that holds changes",
          {
            ...errorObject("error.validation"),
            safeDetails: { field: "backup_extra_file", path: "quorlen.sqlite3-wal", reason: "store_log" },
          },
          `${translate(locale, "settings.restoreExtraFile", { path: "quorlen.sqlite3-wal" })} ${t("settings.restoreExtraStoreLog")}`,
        ],
      ];
      for (const [name, reason, text] of refusals) {
        const inspection = deferred();
        backend.answer("inspect_restore_backup", () => inspection.promise);
        await user.click(main().getByRole("button", { name: t("settings.restoreBackup") }));
        expect(main().getByRole("status").textContent, name).toBe(t("settings.restoreChecking"));
        expect(main().getByRole("button", { name: t("settings.backup") }).hasAttribute("disabled")).toBe(true);
        inspection.reject(reason);
        await waitFor(() => expect(main().getByRole("alert").textContent, name).toBe(text));
        expect(main().queryByRole("status"), name).toBeNull();
      }

      // Staging a large backup says so inside the restore dialog.
      backend.answer("inspect_restore_backup", {
        token: "tok",
        appVersion: "0.1.0",
        schemaVersion: 5,
        createdAt: 1,
        fileCount: 3,
        totalBytes: 6_227_702_579,
        providerConnectionsWillDisconnect: true,
      });
      const staging = deferred();
      backend.answer("stage_restore_backup", () => staging.promise);
      await user.click(main().getByRole("button", { name: t("settings.restoreBackup") }));
      const dialog = within(await screen.findByRole("dialog", { name: t("settings.restoreTitle") }));
      await user.click(dialog.getByRole("button", { name: t("settings.stageRestore") }));
      expect(dialog.getByRole("status").textContent).toBe(t("settings.restoreStaging"));
      staging.resolve({ restartRequired: true, providerConnectionsDisconnected: true });
      await waitFor(() => expect(main().getByRole("status").textContent).toBe(t("settings.restoreStaged")));
    },
  );

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "name the file a backup cannot store or the link it never follows, and why, never the highlighted values (%s)",
    async (locale) => {
      const t = (key: string) => translate(locale, key);
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
      const { user, open } = await renderApp(backend);
      await open(t("nav.settings"));
      const cases: Array<[string, string, string]> = [
        ["control_character", "projects/p1/source/take\\u0007.wav", "settings.backupNameControl"],
        ["backslash", "recovery/s1/a\\\\b.json", "settings.backupNameBackslash"],
        ["not_utf8", "projects/p2/\\xff.wav", "settings.backupNameNotUtf8"],
        ["link", "projects/p1/generated/my link.wav", "settings.backupLink"],
      ];
      for (const [why, path, reasonKey] of cases) {
        const details = why === "link" ? { field: "backup_symlink", path } : { field: "backup_path", path, reason: why };
        backend.answer("create_backup", () => Promise.reject({ ...errorObject("error.validation"), safeDetails: details }));
        await user.click(main().getByRole("button", { name: t("settings.backup") }));
        await waitFor(() =>
          expect(main().getByRole("alert").textContent, why).toBe(
            `${translate(locale, "settings.backupFileUnstorable", { path })} ${t(reasonKey)}`,
          ),
        );
        expect(main().getByRole("alert").textContent, why).not.toContain(t("error.validation"));
      }
    },
  );

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "say that the data folder's disk is full, and how much room a restore needs (%s)",
    async (locale) => {
      const t = (key: string) => translate(locale, key);
      const full = (details: Record<string, string>) => ({
        ...errorObject("error.storageFull", "storage_full"),
        retryable: true,
        safeDetails: { place: "data_folder", ...details },
      });
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
      const { user, open } = await renderApp(backend);
      await open(t("nav.settings"));
      backend.reject("create_backup", full({}));
      await user.click(main().getByRole("button", { name: t("settings.backup") }));
      await waitFor(() => expect(main().getByRole("alert").textContent).toBe(t("error.storageFullDataFolder")));

      backend.answer("inspect_restore_backup", {
        token: "tok",
        appVersion: "0.1.0",
        schemaVersion: 5,
        createdAt: 1,
        fileCount: 3,
        totalBytes: 60_817_408,
        providerConnectionsWillDisconnect: true,
      });
      backend.reject("stage_restore_backup", full({ neededBytes: "60817408", freeBytes: "12582912" }));
      await user.click(main().getByRole("button", { name: t("settings.restoreBackup") }));
      const dialog = within(await screen.findByRole("dialog", { name: t("settings.restoreTitle") }));
      await user.click(dialog.getByRole("button", { name: t("settings.stageRestore") }));
      const room = translate(locale, "settings.restoreNeedsRoom", {
        needed: formatFileSize(locale, 60_817_408),
        free: formatFileSize(locale, 12_582_912),
      });
      await waitFor(() =>
        expect(dialog.getByRole("alert").textContent).toBe(`${room} ${t("error.storageFullDataFolder")}`),
      );
    },
  );
});
