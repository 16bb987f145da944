import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { defaultSettings, providerLabels } from "../../api/sampleData";
import type { EngineProfile } from "../../api/types";
import { translate, type InterfaceLocale } from "../../i18n/catalogue";
import { FakeBackend, errorObject, snapshotWith } from "../../testing/fakeBackend";
import { renderApp } from "../../testing/renderApp";

function profiles(changes: Record<string, Partial<EngineProfile>> = {}): EngineProfile[] {
  return providerLabels.map(([id, label]) => ({
    id,
    provider: id,
    label,
    region: null,
    connected: false,
    lastTestedAt: null,
    credentialHint: null,
    endpoint: null,
    routingProject: null,
    routingOrganization: null,
    acknowledged: false,
    ...changes[id],
  }));
}

async function openProviders(backend: FakeBackend) {
  const app = await renderApp(backend);
  await app.open("Providers");
  return app;
}

function main() {
  return within(screen.getByRole("main"));
}

function rail(name = "Choose a provider") {
  return within(screen.getByRole("list", { name }));
}

function field(label: string | RegExp) {
  return main().getByLabelText(label) as HTMLInputElement;
}

// Puts a whole value into a field at once (typing key by key is slow on a busy machine).
async function fill(user: { click(e: Element): Promise<void>; paste(text: string): Promise<void> }, element: Element, value: string) {
  await user.click(element);
  await user.paste(value);
}

const connectCases: Array<[string, Array<[string | RegExp, string]>, Record<string, unknown>]> = [
  [
    "Azure AI Speech",
    [["API key", "az-key"], ["Region", "westeurope"]],
    { provider: "azure", credential: "az-key", region: "westeurope", acknowledged: true },
  ],
  [
    "Azure AI Speech",
    [["API key", "az-key"], ["Region", "westeurope"], [/^Endpoint/, "https://speech.example.com"]],
    {
      provider: "azure",
      credential: "az-key",
      region: "westeurope",
      endpoint: "https://speech.example.com",
      acknowledged: true,
    },
  ],
  [
    "Amazon Polly",
    [["Access key ID", "AKIA1"], ["Secret access key", "s3cret"], ["Region", "us-east-1"]],
    { provider: "amazon", credential: "AKIA1", secret: "s3cret", region: "us-east-1", acknowledged: true },
  ],
  [
    "Amazon Polly",
    [["Access key ID", "AKIA1"], ["Secret access key", "s3cret"], [/^Session token/, "tok"], ["Region", "us-east-1"]],
    {
      provider: "amazon",
      credential: "AKIA1",
      secret: "s3cret",
      region: "us-east-1",
      sessionToken: "tok",
      acknowledged: true,
    },
  ],
  [
    "OpenAI Text to Speech",
    [["API key", "sk-1"], [/^Project ID/, "proj_1"]],
    { provider: "openai", credential: "sk-1", routingProject: "proj_1", acknowledged: true },
  ],
  // The stored region of a provider that shows no region field is not sent.
  ["Google Cloud Text-to-Speech", [["API key", "g-key"]], { provider: "google", credential: "g-key", acknowledged: true }],
  [
    "IBM Watson Text to Speech",
    [["API key", "ibm-key"], ["Service URL", "https://api.eu-de.text-to-speech.watson.cloud.ibm.com"]],
    {
      provider: "ibm",
      credential: "ibm-key",
      endpoint: "https://api.eu-de.text-to-speech.watson.cloud.ibm.com",
      acknowledged: true,
    },
  ],
];

describe("providers", () => {
  // Each provider in a test of its own: a whole-app render per case.
  for (const [name, fields, request] of connectCases) {
    it(`connects ${name} sending ${Object.keys(request).join(", ")}`, async () => {
      const backend = new FakeBackend({ snapshot: snapshotWith({ providers: profiles({ google: { region: "eu" } }) }) });
      backend.answer("connect_provider", {});
      const { user } = await openProviders(backend);
      await user.click(rail().getByRole("button", { name: new RegExp(name) }));
      for (const [label, value] of fields) await fill(user, field(label), value);
      await user.click(main().getByRole("checkbox", { name: /I understand/ }));
      await user.click(main().getByRole("button", { name: "Store and test" }));
      await waitFor(() => expect(backend.callsOf("connect_provider")).toHaveLength(1));
      expect(backend.callsOf("connect_provider")[0].args).toEqual({ request });
    });
  }

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "says at each field what is missing or not a web address, in the page's own words, and sends nothing (%s)",
    async (locale) => {
      const t = (key: string, values?: Record<string, string>) => translate(locale, key, values);
      const backend = new FakeBackend({
        snapshot: snapshotWith({ providers: profiles(), settings: { ...defaultSettings(), locale } }),
      });
      backend.answer("connect_provider", {});
      const app = await renderApp(backend);
      await app.open(t("nav.providers"));
      const { user } = app;
      const said = (input: HTMLElement) =>
        input.getAttribute("aria-invalid") === "true"
          ? document.getElementById(input.getAttribute("aria-describedby") ?? "")?.textContent ?? "no message"
          : null;
      const missing = (label: string) => t("common.fieldRequired", { field: t(label) });
      const submit = async () => {
        await user.click(main().getByRole("button", { name: t("providers.storeTest") }));
      };

      await user.click(rail(t("providers.chooseProvider")).getByRole("button", { name: new RegExp(t("providers.amazon")) }));
      expect(main().getByRole("button", { name: t("providers.storeTest") }).closest("form")!.noValidate).toBe(true);
      await user.click(main().getByRole("checkbox", { name: t("providers.acknowledge") }));
      await submit();
      expect(said(field(t("providers.accessKey")))).toBe(missing("providers.accessKey"));
      expect(said(field(t("providers.secretKey")))).toBe(missing("providers.secretKey"));
      expect(said(field(t("providers.region")))).toBe(missing("providers.region"));
      expect(document.activeElement).toBe(field(t("providers.accessKey")));
      // A field filled says nothing more; the others still do.
      await fill(user, field(t("providers.accessKey")), "AKIA1");
      expect(said(field(t("providers.accessKey")))).toBeNull();
      expect(said(field(t("providers.secretKey")))).toBe(missing("providers.secretKey"));

      await user.click(rail(t("providers.chooseProvider")).getByRole("button", { name: new RegExp(t("providers.ibm")) }));
      await user.click(main().getByRole("checkbox", { name: t("providers.acknowledge") }));
      await fill(user, field(t("providers.ibmApiKey")), "ibm-key");
      await fill(user, field(t("providers.ibmEndpoint")), "not an address");
      await submit();
      expect(said(field(t("providers.ibmEndpoint")))).toBe(
        t("common.urlInvalid", { field: t("providers.ibmEndpoint") }),
      );
      expect(said(field(t("providers.ibmApiKey")))).toBeNull();
      expect(backend.callsOf("connect_provider")).toHaveLength(0);

      await user.clear(field(t("providers.ibmEndpoint")));
      await fill(user, field(t("providers.ibmEndpoint")), "https://api.eu-de.text-to-speech.watson.cloud.ibm.com");
      await submit();
      await waitFor(() => expect(backend.callsOf("connect_provider")).toHaveLength(1));
    },
  );

  it.each<InterfaceLocale>(["en", "ms-MY", "zh-CN"])(
    "highlights the field the service's checks refused and says what to type there (%s)",
    async (locale) => {
      const t = (key: string, values?: Record<string, string>) => translate(locale, key, values);
      const backend = new FakeBackend({
        snapshot: snapshotWith({ providers: profiles(), settings: { ...defaultSettings(), locale } }),
      });
      const refusal = (details: Record<string, string>) => ({ ...errorObject("error.validation"), safeDetails: details });
      const app = await renderApp(backend);
      await app.open(t("nav.providers"));
      const { user } = app;
      const said = (input: HTMLElement) =>
        input.getAttribute("aria-invalid") === "true"
          ? document.getElementById(input.getAttribute("aria-describedby") ?? "")?.textContent ?? "no message"
          : null;
      const submit = async () => {
        await user.click(main().getByRole("button", { name: t("providers.storeTest") }));
        await waitFor(() => expect(main().getByRole("alert").textContent).toBe(t("error.validation")));
      };

      const asciiHost = "api.us-south.text-to-speech.watson.cloud.xn--bm-xja.com";
      backend.reject("connect_provider", refusal({ field: "endpoint", reason: "host_not_ascii", asciiHost }));
      await user.click(rail(t("providers.chooseProvider")).getByRole("button", { name: new RegExp(t("providers.ibm")) }));
      await user.click(main().getByRole("checkbox", { name: t("providers.acknowledge") }));
      await fill(user, field(t("providers.ibmApiKey")), "ibm-key");
      await fill(user, field(t("providers.ibmEndpoint")), "https://api.us-south.text-to-speech.watson.cloud.ıbm.com");
      await submit();
      expect(said(field(t("providers.ibmEndpoint")))).toBe(t("common.hostNotAscii", { host: asciiHost }));
      expect(said(field(t("providers.ibmApiKey")))).toBeNull();
      expect(document.activeElement).toBe(field(t("providers.ibmEndpoint")));
      // Typing in the field takes its problem away.
      await fill(user, field(t("providers.ibmEndpoint")), "/");
      expect(said(field(t("providers.ibmEndpoint")))).toBeNull();

      backend.reject("connect_provider", refusal({ field: "region" }));
      await user.click(rail(t("providers.chooseProvider")).getByRole("button", { name: new RegExp(t("providers.azure")) }));
      await user.click(main().getByRole("checkbox", { name: t("providers.acknowledge") }));
      await fill(user, field(t("providers.credential")), "az-key");
      await fill(user, field(t("providers.region")), "west-europe-9");
      await submit();
      expect(said(field(t("providers.region")))).toBe(t("common.fieldRefused", { field: t("providers.region") }));

      // A refusal that names no field of the form highlights none.
      backend.reject("connect_provider", refusal({ field: "provider_routing" }));
      await fill(user, field(t("providers.credential")), "az-key");
      await submit();
      expect(main().queryAllByRole("textbox").filter((input) => input.getAttribute("aria-invalid") === "true")).toEqual([]);
    },
  );

  it("empties the secret fields after a connection succeeds and after it fails", async () => {
    const backend = new FakeBackend({ snapshot: snapshotWith({ providers: profiles() }) });
    const { user } = await openProviders(backend);
    await user.click(rail().getByRole("button", { name: /Amazon Polly/ }));
    const fillAll = async () => {
      await fill(user, field("Access key ID"), "AKIA1");
      await fill(user, field("Secret access key"), "s3cret");
      await fill(user, field(/^Session token/), "tok");
      await fill(user, field("Region"), "us-east-1");
    };
    const secrets = () => [field("Access key ID"), field("Secret access key"), field(/^Session token/)].map((f) => f.value);

    backend.answer("connect_provider", {});
    await fillAll();
    await user.click(main().getByRole("checkbox", { name: /I understand/ }));
    await user.click(main().getByRole("button", { name: "Store and test" }));
    await waitFor(() => expect(main().getByRole("status").textContent).toBe("Connected"));
    expect(secrets()).toEqual(["", "", ""]);
    expect(field("Region").value).toBe("us-east-1");
    await waitFor(() => expect(backend.callsOf("bootstrap_app")).toHaveLength(2));

    backend.reject("connect_provider", errorObject("error.providerNetwork", "provider_network"));
    await user.clear(field("Region"));
    await fillAll();
    await user.click(main().getByRole("button", { name: "Store and test" }));
    await waitFor(() =>
      expect(main().getByRole("alert").textContent).toBe(
        "The provider could not be reached securely. Check the connection and try again.",
      ),
    );
    expect(secrets()).toEqual(["", "", ""]);
    expect(backend.callsOf("bootstrap_app")).toHaveLength(2);
  });

  it("starts on Azure, and a new choice resets the form from the chosen profile", async () => {
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        providers: profiles({ openai: { routingProject: "proj_9", routingOrganization: "org_9" } }),
      }),
    });
    const { user } = await openProviders(backend);
    expect(rail().getByRole("button", { pressed: true }).textContent).toContain("Azure AI Speech");
    expect(rail().getAllByRole("button").map((b) => b.textContent)).toEqual(
      providerLabels.map(([, label]) => expect.stringContaining(label)),
    );
    expect(main().getByRole("heading", { level: 2, name: "Azure AI Speech" })).toBeTruthy();
    expect(main().getByRole("button", { name: "Store and test" }).hasAttribute("disabled")).toBe(true);

    await user.click(main().getByRole("button", { name: "Copy setup link" }));
    await waitFor(() => expect(main().getByRole("button", { name: "Link copied" })).toBeTruthy());
    expect(await navigator.clipboard.readText()).toMatch(/^https:\/\/learn\.microsoft\.com\//);
    await fill(user, field("API key"), "az-key");
    await fill(user, field("Region"), "westeurope");
    await user.click(main().getByRole("checkbox", { name: /I understand/ }));
    backend.reject("connect_provider", errorObject("error.providerAuthentication"));
    await user.click(main().getByRole("button", { name: "Store and test" }));
    await waitFor(() => expect(main().getByRole("alert")).toBeTruthy());

    await fill(user, field("API key"), "typed-but-not-sent");
    await user.click(rail().getByRole("button", { name: /OpenAI/ }));
    expect(main().queryByRole("alert")).toBeNull();
    expect(main().queryByRole("button", { name: "Link copied" })).toBeNull();
    expect(field("API key").value).toBe("");
    expect((main().getByRole("checkbox", { name: /I understand/ }) as HTMLInputElement).checked).toBe(false);
    expect(field(/^Project ID/).value).toBe("proj_9");
    expect(field(/^Organization ID/).value).toBe("org_9");
    expect(main().queryByLabelText("Region")).toBeNull();
    const prices = within(main().getByRole("table"));
    expect(prices.getAllByRole("row").map((row) => row.textContent)).toEqual([
      "ModelPriceBilling unitFree allowance",
      "gpt-4o-mini-tts$0.60 text / $12 audioper 1 million tokens eachNo free API tier",
      "tts-1$15.00per 1 million charactersNo free API tier",
      "tts-1-hd$30.00per 1 million charactersNo free API tier",
    ]);

    await fill(user, field("API key"), "sk-1");
    await user.click(main().getByRole("button", { name: "Cancel" }));
    expect(field("API key").value).toBe("");
  });

  it("tests and disconnects a connected provider, one action at a time", async () => {
    const tested = new Date(2026, 0, 15, 12).getTime();
    const backend = new FakeBackend({
      snapshot: snapshotWith({
        providers: profiles({ azure: { connected: true, credentialHint: "••••", lastTestedAt: tested, region: "westeurope" } }),
      }),
    });
    let finishTest!: (value: unknown) => void;
    backend.answer("test_provider", () => new Promise((resolve) => (finishTest = resolve)));
    backend.answer("disconnect_provider", null);
    const { user } = await openProviders(backend);
    expect(rail().getByRole("button", { name: /Azure/ }).textContent).toContain("Connected");
    const details = main().getByRole("heading", { name: "Connection details" }).parentElement!;
    expect(details.textContent).toContain("Stored credential••••");
    expect(details.textContent).toContain("Last testedJan 15, 2026");
    expect(field("Region").value).toBe("westeurope");
    expect(main().getByRole("button", { name: "Replace and test" })).toBeTruthy();

    await user.click(main().getByRole("button", { name: "Test again" }));
    expect(backend.callsOf("test_provider")[0].args).toEqual({ request: { provider: "azure" } });
    expect(main().getByRole("button", { name: "Disconnect" }).hasAttribute("disabled")).toBe(true);
    expect(main().getByRole("button", { name: "Test again" }).hasAttribute("disabled")).toBe(true);
    finishTest({});
    await waitFor(() => expect(main().getByRole("status").textContent).toBe("Connection test succeeded."));
    await waitFor(() => expect(backend.callsOf("bootstrap_app")).toHaveLength(2));

    backend.answer("bootstrap_app", snapshotWith({ providers: profiles() }));
    await user.click(main().getByRole("button", { name: "Disconnect" }));
    expect(backend.callsOf("disconnect_provider")[0].args).toEqual({ request: { provider: "azure" } });
    await waitFor(() => expect(main().getByRole("status").textContent).toBe("Disconnected"));
    await waitFor(() => expect(main().queryByRole("button", { name: "Disconnect" })).toBeNull());
    expect(main().getByRole("button", { name: "Store and test" })).toBeTruthy();
  });

  it("starts on the first provider without an Azure profile and shows none without profiles", async () => {
    const withoutAzure = profiles().filter((p) => p.provider !== "azure");
    const backend = new FakeBackend({ snapshot: snapshotWith({ providers: withoutAzure }) });
    const { unmount } = await openProviders(backend);
    expect(rail().getByRole("button", { pressed: true }).textContent).toContain("Amazon Polly");
    unmount();

    const empty = await renderApp(new FakeBackend({ snapshot: snapshotWith({ providers: [] }) }));
    await empty.open("Providers");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Providers");
    expect(screen.queryByRole("list", { name: "Choose a provider" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Store and test" })).toBeNull();
  });
});
