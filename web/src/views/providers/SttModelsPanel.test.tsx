import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../api/sampleData";
import { formatFileSize, translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";
import type { SttModel } from "./sttModelCatalog";

function models(changes: Record<string, Partial<SttModel>> = {}): SttModel[] {
  return [
    { id: "base-en-q5", fileName: "ggml-base.en-q5_1.bin", byteSize: 59721011, multilingual: false },
    { id: "small-multilingual-q5", fileName: "ggml-small-q5_1.bin", byteSize: 190085487, multilingual: true },
    { id: "medium-multilingual-q5", fileName: "ggml-medium-q5_0.bin", byteSize: 539212467, multilingual: true },
  ].map((model) => ({ installed: false, active: false, damaged: false, ...model, ...changes[model.id] }));
}

async function openModels(backend: FakeBackend, locale: InterfaceLocale = "en") {
  const app = await renderApp(backend);
  await app.open(translate(locale, "nav.providers"));
  await app.user.click(screen.getByRole("tab", { name: translate(locale, "providers.speechToTextTab") }));
  await within(await screen.findByRole("list", { name: translate(locale, "sttModels.title") })).findAllByRole("listitem");
  return app;
}

function card(id: string) {
  const item = screen.getAllByRole("listitem").find((li) => li.dataset.modelId === id);
  if (!item) throw new Error(`no card ${id}`);
  return within(item);
}

function pending() {
  let resolve!: (value: unknown) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("transcription models", () => {
  it("shows each model's facts and the actions its state allows", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer(
      "list_stt_models",
      models({ "base-en-q5": { installed: true, active: true }, "small-multilingual-q5": { installed: true } }),
    );
    await openModels(backend);
    expect(backend.callsOf("list_stt_models")).toEqual([{ command: "list_stt_models", args: undefined }]);
    const base = card("base-en-q5");
    expect(base.getByRole("heading", { name: "Base (English)" })).toBeTruthy();
    expect(base.getByText("Active")).toBeTruthy();
    expect(base.getByText("57 MB")).toBeTruthy();
    expect(base.getByText("English only")).toBeTruthy();
    expect(base.getByText("Fast")).toBeTruthy();
    expect(base.getByRole("button", { name: "In use" }).hasAttribute("disabled")).toBe(true);
    const small = card("small-multilingual-q5");
    expect(small.getByText("Multilingual")).toBeTruthy();
    expect(small.getByText("Balanced")).toBeTruthy();
    expect(small.getByRole("button", { name: "Use this model" }).hasAttribute("disabled")).toBe(false);
    expect(small.getByRole("button", { name: "Remove Small (multilingual)" })).toBeTruthy();
    const medium = card("medium-multilingual-q5");
    expect(medium.getByText("Highest accuracy")).toBeTruthy();
    expect(medium.getByText("514.2 MB")).toBeTruthy();
    expect(medium.getByRole("button", { name: "Download Medium (multilingual)" }).hasAttribute("disabled")).toBe(false);
    expect(medium.queryByRole("button", { name: /^Remove/ })).toBeNull();
  });

  it("shows download progress only on the card the payload names, and one action at a time", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("list_stt_models", models({ "base-en-q5": { installed: true } }));
    const download = pending();
    backend.answer("download_stt_model", () => download.promise);
    backend.answer("cancel_stt_model_download", () => Promise.reject(errorObject("error.generic")));
    const { user } = await openModels(backend);
    await user.click(card("small-multilingual-q5").getByRole("button", { name: "Download Small (multilingual)" }));
    expect(backend.callsOf("download_stt_model")[0].args).toEqual({ request: { modelId: "small-multilingual-q5" } });
    expect(card("medium-multilingual-q5").getByRole("button", { name: "Download Medium (multilingual)" }).hasAttribute("disabled")).toBe(true);
    expect(card("base-en-q5").getByRole("button", { name: "Use this model" }).hasAttribute("disabled")).toBe(true);
    expect(card("base-en-q5").getByRole("button", { name: "Remove Base (English)" }).hasAttribute("disabled")).toBe(true);

    act(() => backend.emit("stt-model-download", { modelId: "medium-multilingual-q5", downloadedBytes: 10, totalBytes: 20 }));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.queryByText(/Downloading/)).toBeNull();

    act(() =>
      backend.emit("stt-model-download", {
        modelId: "small-multilingual-q5",
        downloadedBytes: 95042744,
        totalBytes: 190085487,
      }),
    );
    const small = card("small-multilingual-q5");
    expect(small.getByText("Downloading… 50%")).toBeTruthy();
    expect(small.getByRole("progressbar").getAttribute("value")).toBe("50");
    expect(small.getByText("90.6 MB / 181.3 MB")).toBeTruthy();
    expect(card("medium-multilingual-q5").queryByRole("progressbar")).toBeNull();

    await user.click(small.getByRole("button", { name: "Cancel" }));
    expect(backend.callsOf("cancel_stt_model_download")[0].args).toEqual({ request: { modelId: "small-multilingual-q5" } });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Something went wrong. Your data was not discarded."));

    await act(async () => download.resolve(models({ "small-multilingual-q5": { installed: true } })));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Model downloaded and ready."));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(card("small-multilingual-q5").getByRole("button", { name: "Use this model" })).toBeTruthy();
    expect(card("medium-multilingual-q5").getByRole("button", { name: "Download Medium (multilingual)" }).hasAttribute("disabled")).toBe(false);
  });

  it.each<[string, string, string, boolean]>([
    // name, the failure's code, the text shown, whether a retry is offered
    ["the network", "whisper_download_failed", "Base (English) could not be downloaded from huggingface.co. Check your internet connection, then retry.", true],
    ["a damaged download", "whisper_download_integrity_failed", "Something went wrong. Your data was not discarded.", false],
  ])("a download failed by %s says so, with a retry only where one can help", async (_name, code, text, retry) => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("list_stt_models", models());
    let attempts = 0;
    backend.answer("download_stt_model", () =>
      ++attempts === 1 ? Promise.reject(errorObject("error.generic", code)) : models({ "base-en-q5": { installed: true } }),
    );
    const { user } = await openModels(backend);
    await user.click(card("base-en-q5").getByRole("button", { name: "Download Base (English)" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(text);
    const again = within(alert).queryByRole("button", { name: "Retry downloading Base (English)" });
    expect(again !== null).toBe(retry);
    if (!again) return;
    await user.click(again);
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Model downloaded and ready."));
    expect(backend.callsOf("download_stt_model").map((c) => c.args)).toEqual([
      { request: { modelId: "base-en-q5" } },
      { request: { modelId: "base-en-q5" } },
    ]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])("names each model on its download button and in its failure (%s)", async (locale) => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
    backend.answer("list_stt_models", models());
    backend.reject("download_stt_model", errorObject("error.generic", "whisper_download_failed"));
    const { user } = await openModels(backend, locale);
    const name = (key: string) => translate(locale, key);
    const download = (model: string) => translate(locale, "sttModels.downloadModel", { model: name(model) });
    expect(card("base-en-q5").getByRole("button", { name: download("sttModels.baseEnglish") })).toBeTruthy();
    expect(card("medium-multilingual-q5").getByRole("button", { name: download("sttModels.mediumMultilingual") })).toBeTruthy();
    await user.click(card("small-multilingual-q5").getByRole("button", { name: download("sttModels.smallMultilingual") }));
    const alert = await screen.findByRole("alert");
    const small = name("sttModels.smallMultilingual");
    expect(alert.textContent).toContain(translate(locale, "sttModels.downloadNetworkFailed", { model: small }));
    expect(within(alert).getByRole("button", { name: translate(locale, "sttModels.retryDownload", { model: small }) })).toBeTruthy();

    // A failure other than the network's names its model before its own text.
    backend.reject("download_stt_model", errorObject("error.generic", "whisper_download_integrity_failed"));
    await user.click(card("base-en-q5").getByRole("button", { name: download("sttModels.baseEnglish") }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe(
        `${translate(locale, "sttModels.downloadFailedFor", { model: name("sttModels.baseEnglish") })} ${translate(locale, "error.generic")}`,
      ),
    );
  });

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])("a download that met a full disk says how much room the model needs (%s)", async (locale) => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
    backend.answer("list_stt_models", models());
    backend.reject("download_stt_model", {
      code: "storage_full",
      messageKey: "error.storageFull",
      remediation: null,
      retryable: true,
      safeDetails: { place: "data_folder", neededBytes: "59721011" },
    });
    const { user } = await openModels(backend, locale);
    const base = translate(locale, "sttModels.baseEnglish");
    await user.click(card("base-en-q5").getByRole("button", { name: translate(locale, "sttModels.downloadModel", { model: base }) }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(
      `${translate(locale, "sttModels.downloadNeedsRoom", { model: base, size: formatFileSize(locale, 59721011) })} ${translate(locale, "error.storageFullDataFolder")}`,
    );
  });

  it("listens for download progress only while the panel is shown", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("list_stt_models", models());
    const { user, open } = await openModels(backend);
    expect(backend.listenerCount("stt-model-download")).toBe(1);
    await user.click(screen.getByRole("tab", { name: "Text to speech" }));
    expect(backend.listenerCount("stt-model-download")).toBe(0);
    await user.click(screen.getByRole("tab", { name: "Speech to text" }));
    expect(backend.listenerCount("stt-model-download")).toBe(1);
    await open("Settings");
    expect(backend.listenerCount("stt-model-download")).toBe(0);
  });

  it("asks before removing, and shows a failed choice by its text", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({}) });
    backend.answer("list_stt_models", models({ "base-en-q5": { installed: true } }));
    backend.answer("remove_stt_model", models());
    backend.reject("select_stt_model", errorObject("error.validation"));
    const { user } = await openModels(backend);

    await user.click(card("base-en-q5").getByRole("button", { name: "Use this model" }));
    expect(backend.callsOf("select_stt_model")[0].args).toEqual({ request: { modelId: "base-en-q5" } });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Check the highlighted values and try again."));

    await user.click(card("base-en-q5").getByRole("button", { name: "Remove Base (English)" }));
    let dialog = within(screen.getByRole("dialog", { name: "Remove this model?" }));
    expect(dialog.getByText("Remove Base (English) from this computer? Existing transcripts will not be deleted.")).toBeTruthy();
    await user.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.callsOf("remove_stt_model")).toHaveLength(0);

    await user.click(card("base-en-q5").getByRole("button", { name: "Remove Base (English)" }));
    dialog = within(screen.getByRole("dialog", { name: "Remove this model?" }));
    await user.click(dialog.getByRole("button", { name: "Remove" }));
    expect(backend.callsOf("remove_stt_model")[0].args).toEqual({ request: { modelId: "base-en-q5" } });
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Model removed."));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(card("base-en-q5").getByRole("button", { name: "Download Base (English)" })).toBeTruthy();
  });

  it("offers no download outside the shell", async () => {
    const backend = new FakeBackend({ inShell: false, snapshot: snapshotWith({}) });
    backend.answer("list_stt_models", models());
    await openModels(backend);
    for (const id of ["base-en-q5", "small-multilingual-q5", "medium-multilingual-q5"]) {
      expect(card(id).getByRole("button", { name: /^Download / }).hasAttribute("disabled")).toBe(true);
    }
    expect(backend.listenerCount("stt-model-download")).toBe(0);
  });
});

describe("a damaged model", () => {
  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "shows the active model's damaged file as damaged, with Download again and Remove (%s)",
    async (locale) => {
      const t = (key: string) => translate(locale, key);
      const backend = new FakeBackend({ snapshot: snapshotWith({ settings: { ...defaultSettings(), locale } }) });
      // The list the native side answers for a marked model whose file fails its digest.
      backend.answer("list_stt_models", models({ "base-en-q5": { installed: true, damaged: true } }));
      const order: string[] = [];
      backend.answer("remove_stt_model", () => {
        order.push("remove");
        return models();
      });
      backend.answer("download_stt_model", () => {
        order.push("download");
        return models({ "base-en-q5": { installed: true, active: true } });
      });
      const { user, open } = await renderApp(backend);
      await open(t("nav.providers"));
      await user.click(screen.getByRole("tab", { name: t("providers.speechToTextTab") }));
      await within(await screen.findByRole("list", { name: t("sttModels.title") })).findAllByRole("listitem");

      const base = card("base-en-q5");
      expect(base.getByText(t("sttModels.damaged"))).toBeTruthy();
      expect(base.queryByText(t("sttModels.active"))).toBeNull();
      expect(base.getByRole("alert").textContent).toBe(t("sttModels.damagedDescription"));
      expect(base.queryByRole("button", { name: t("sttModels.inUse") })).toBeNull();
      expect(base.queryByRole("button", { name: t("sttModels.useModel") })).toBeNull();
      // Both buttons name their model; their visible texts stay short.
      const named = (key: string) => translate(locale, key, { model: t("sttModels.baseEnglish") });
      const remove = base.getByRole("button", { name: named("sttModels.removeModel") });
      expect(remove.hasAttribute("disabled")).toBe(false);
      expect(remove.textContent).toBe(t("sttModels.remove"));
      const again = base.getByRole("button", { name: named("sttModels.downloadAgainModel") });
      expect(again.textContent).toBe(t("sttModels.downloadAgain"));
      // The other cards are as they were.
      expect(card("small-multilingual-q5").queryByText(t("sttModels.damaged"))).toBeNull();

      await user.click(again);
      await waitFor(() => expect(screen.getByRole("status").textContent).toBe(t("sttModels.downloaded")));
      expect(order).toEqual(["remove", "download"]);
      expect(backend.callsOf("remove_stt_model")[0].args).toEqual({ request: { modelId: "base-en-q5" } });
      expect(backend.callsOf("download_stt_model")[0].args).toEqual({ request: { modelId: "base-en-q5" } });
      expect(card("base-en-q5").getByText(t("sttModels.active"))).toBeTruthy();
      expect(card("base-en-q5").queryByText(t("sttModels.damaged"))).toBeNull();
    },
  );
});
