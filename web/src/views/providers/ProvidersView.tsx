import { useId, useRef, useState } from "react";
import { Check, Copy } from "lucide-react";
import type { EngineProfile } from "../../api/types";
import type { MessageKey } from "../../i18n/catalogue";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState, type ProvidersTab } from "../../state/AppStateProvider";
import { Notice, failed, type NoticeValue } from "../shared/Notice";
import "../shared/forms.css";
import { SttModelsPanel } from "./SttModelsPanel";
import {
  connectRequest,
  formFor,
  formProblems,
  refusedField,
  showsField,
  withoutSecrets,
  type CheckedField,
  type ConnectionForm,
  type FieldProblem,
} from "./connectRequest";
import { describeProvider, priceText } from "./providerCatalog";
import "./providers.css";

const tabs: ReadonlyArray<[ProvidersTab, MessageKey]> = [
  ["tts", "providers.textToSpeechTab"],
  ["stt", "providers.speechToTextTab"],
];

export function ProvidersView() {
  const { t } = useI18n();
  const { providersTab } = useAppState();
  const [tab, setTab] = useState<ProvidersTab>(providersTab);
  return (
    <section className="view providers">
      <header className="view-header">
        <div>
          <h1>{t("providers.title")}</h1>
          <p className="muted">{t("providers.pageDescription")}</p>
        </div>
      </header>
      <div className="segmented" role="tablist" aria-label={t("providers.serviceType")}>
        {tabs.map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="tab"
            aria-selected={tab === value}
            onClick={() => setTab(value)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {tab === "tts" ? <CloudProviders /> : <SttModelsPanel />}
    </section>
  );
}

function defaultProvider(providers: EngineProfile[]): string | null {
  if (providers.some((p) => p.provider === "azure")) return "azure";
  return providers[0]?.provider ?? null;
}

function CloudProviders() {
  const { t, formatDate } = useI18n();
  const { snapshot, backend, refresh } = useAppState();
  const providers = snapshot.providers.filter((p) => describeProvider(p.provider) !== undefined);
  const [chosen, setChosen] = useState<string | null>(null);
  const [filledFor, setFilledFor] = useState<string | null>(null);
  const [form, setForm] = useState<ConnectionForm>(() => formFor(undefined));
  const [notice, setNotice] = useState<NoticeValue>(null);
  const [copied, setCopied] = useState<"setup" | "pricing" | null>(null);
  const [busy, setBusy] = useState(false);
  // The field problems found at the last submit, each said under its field until it changes.
  const [problems, setProblems] = useState<Array<[CheckedField, FieldProblem]>>([]);
  const errorId = useId();
  const formRef = useRef<HTMLFormElement>(null);
  // Counts selections, so an answer that arrives after another choice leaves no notice.
  const selection = useRef(0);

  const selected =
    chosen !== null && providers.some((p) => p.provider === chosen) ? chosen : defaultProvider(providers);
  const profile = providers.find((p) => p.provider === selected);

  // The provider shown first, before any choice, fills the form from its profile too.
  if (selected !== null && filledFor !== selected) {
    setFilledFor(selected);
    setForm(formFor(profile));
  }

  const select = (provider: string) => {
    selection.current++;
    setChosen(provider);
    setFilledFor(provider);
    setForm(formFor(providers.find((p) => p.provider === provider)));
    setProblems([]);
    setNotice(null);
    setCopied(null);
  };

  if (selected === null || !profile) return null;
  const description = describeProvider(selected)!;
  const provider = profile.provider;

  const set = (field: keyof ConnectionForm) => (event: React.ChangeEvent<HTMLInputElement>) => {
    const value = field === "acknowledged" ? event.target.checked : event.target.value;
    setForm((f) => ({ ...f, [field]: value }));
    setProblems((shown) => shown.filter(([name]) => name !== field));
  };

  const copy = (which: "setup" | "pricing", url: string) => {
    const current = selection.current;
    setNotice(null);
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(url))
      .then(
        () => current === selection.current && setCopied(which),
        (reason) => current === selection.current && setNotice(failed(reason)),
      );
  };

  // One provider action at a time; its notice replaces the last one.
  const run = async (action: () => Promise<MessageKey>) => {
    const current = selection.current;
    setBusy(true);
    setNotice(null);
    try {
      const done = await action();
      if (current === selection.current) setNotice({ key: done });
      await refresh();
    } catch (reason) {
      if (current === selection.current) setNotice(failed(reason));
    } finally {
      setBusy(false);
    }
  };

  const connect = (event: React.FormEvent) => {
    event.preventDefault();
    if (!form.acknowledged || busy) return;
    const found = formProblems(provider, form);
    setProblems(found);
    if (found.length > 0) {
      formRef.current?.querySelector<HTMLElement>(`[data-field="${found[0][0]}"]`)?.focus();
      return;
    }
    const request = connectRequest(provider, form);
    const current = selection.current;
    void run(async () => {
      try {
        await backend.invoke("connect_provider", { request });
      } catch (reason) {
        // A field the service's checks refused is said under it, as the form's own are.
        const refused = refusedField(reason);
        if (refused !== null && current === selection.current) {
          setProblems([refused]);
          formRef.current?.querySelector<HTMLElement>(`[data-field="${refused[0]}"]`)?.focus();
        }
        throw reason;
      } finally {
        setForm(withoutSecrets);
      }
      return "common.connected";
    });
  };

  const testAgain = () =>
    void run(async () => {
      await backend.invoke("test_provider", { request: { provider } });
      return "providers.testSucceeded";
    });

  const disconnect = () =>
    void run(async () => {
      await backend.invoke("disconnect_provider", { request: { provider } });
      return "common.disconnected";
    });

  const amazon = provider === "amazon";
  const ibm = provider === "ibm";
  // A field's problem in words, and the attributes that tie them to it.
  const problemOf = (field: CheckedField, label: string) => {
    const problem = problems.find(([name]) => name === field)?.[1];
    if (problem === undefined) return undefined;
    if (typeof problem === "object") return t("common.hostNotAscii", { host: problem.asciiHost });
    const key = { required: "common.fieldRequired", url: "common.urlInvalid", refused: "common.fieldRefused" } as const;
    return t(key[problem], { field: label });
  };
  const checked = (field: CheckedField) => ({
    "data-field": field,
    ...(problems.some(([name]) => name === field)
      ? { "aria-invalid": true, "aria-describedby": `${errorId}-${field}` }
      : {}),
  });
  const credentialLabel = t(description.credentialLabel);
  const endpointLabel = t(ibm ? "providers.ibmEndpoint" : "providers.endpoint");

  return (
    <div className="provider-layout">
      <div className="provider-rail">
        <ul className="rows" aria-label={t("providers.chooseProvider")}>
          {providers.map((p) => {
            const item = describeProvider(p.provider)!;
            return (
              <li key={p.provider}>
                <button
                  type="button"
                  className="row row-button provider-choice"
                  aria-pressed={p.provider === selected}
                  onClick={() => select(p.provider)}
                >
                  <span className="provider-logo" aria-hidden="true">
                    {item.logo}
                  </span>
                  <span className="row-title">{t(item.name)}</span>
                  <span className={p.connected ? "chip chip-completed" : "chip chip-cancelled"}>
                    {t(p.connected ? "common.connected" : "common.disconnected")}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </div>
      <div className="provider-detail">
        <header className="provider-heading">
          <span className="provider-logo provider-logo-large" aria-hidden="true">
            {description.logo}
          </span>
          <div>
            <h2>{t(description.name)}</h2>
            <p className="muted">{t(description.description)}</p>
          </div>
        </header>

        <section className="panel" aria-labelledby="provider-setup">
          <h3 id="provider-setup">1. {t("providers.setupGuide")}</h3>
          <ol className="provider-steps">
            {description.steps.map((step) => (
              <li key={step}>{t(step)}</li>
            ))}
          </ol>
          <CopyLink
            url={description.setupUrl}
            label={t(copied === "setup" ? "providers.linkCopied" : "providers.copySetupLink")}
            copied={copied === "setup"}
            onCopy={() => copy("setup", description.setupUrl)}
          />
        </section>

        <section className="panel" aria-labelledby="provider-pricing">
          <h3 id="provider-pricing">2. {t("providers.pricing")}</h3>
          <p className="muted">{t("providers.pricingChecked")}</p>
          <table className="price-table">
            <thead>
              <tr>
                <th scope="col">{t("providers.model")}</th>
                <th scope="col">{t("providers.price")}</th>
                <th scope="col">{t("providers.billingUnit")}</th>
                <th scope="col">{t("providers.freeAllowance")}</th>
              </tr>
            </thead>
            <tbody>
              {description.prices.map((row) => (
                <tr key={row.model}>
                  <th scope="row">{row.model}</th>
                  <td>{priceText(row.price, t)}</td>
                  <td>{priceText(row.unit, t)}</td>
                  <td>{t(row.allowance)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="muted">{t("providers.pricingDisclaimer")}</p>
          <CopyLink
            url={description.pricingUrl}
            label={t(copied === "pricing" ? "providers.linkCopied" : "providers.copyPricingLink")}
            copied={copied === "pricing"}
            onCopy={() => copy("pricing", description.pricingUrl)}
          />
        </section>

        <section className="panel" aria-labelledby="provider-connection">
          <h3 id="provider-connection">3. {t("providers.connection")}</h3>
          <p className="muted">{t("providers.cost")}</p>
          {/* The fields carry no names and the page handles the submit, so nothing typed
              can reach the address bar; the browser is asked to keep none of it. */}
          <form ref={formRef} className="provider-form" autoComplete="off" noValidate onSubmit={connect}>
            <Field label={credentialLabel} error={problemOf("credential", credentialLabel)} errorId={`${errorId}-credential`}>
              <input
                className="text-input"
                type="password"
                autoComplete="off"
                required
                value={form.credential}
                onChange={set("credential")}
                {...checked("credential")}
              />
            </Field>
            {amazon && (
              <>
                <Field
                  label={t("providers.secretKey")}
                  error={problemOf("secret", t("providers.secretKey"))}
                  errorId={`${errorId}-secret`}
                >
                  <input
                    className="text-input"
                    type="password"
                    autoComplete="off"
                    required
                    value={form.secret}
                    onChange={set("secret")}
                    {...checked("secret")}
                  />
                </Field>
                <Field label={t("providers.sessionToken")} optional>
                  <input
                    className="text-input"
                    type="password"
                    autoComplete="off"
                    value={form.sessionToken}
                    onChange={set("sessionToken")}
                  />
                </Field>
                <p className="muted">{t("providers.amazonIamGuidance")}</p>
              </>
            )}
            {provider === "google" && <p className="muted">{t("providers.googleKeyGuidance")}</p>}
            {showsField(provider, "region") && (
              <Field
                label={t("providers.region")}
                error={problemOf("region", t("providers.region"))}
                errorId={`${errorId}-region`}
              >
                <input
                  className="text-input"
                  type="text"
                  autoComplete="off"
                  required
                  value={form.region}
                  onChange={set("region")}
                  {...checked("region")}
                />
              </Field>
            )}
            {showsField(provider, "endpoint") && (
              <Field
                label={endpointLabel}
                optional={!ibm}
                error={problemOf("endpoint", endpointLabel)}
                errorId={`${errorId}-endpoint`}
              >
                <input
                  className="text-input"
                  type="url"
                  autoComplete="off"
                  required={ibm}
                  value={form.endpoint}
                  onChange={set("endpoint")}
                  {...checked("endpoint")}
                />
              </Field>
            )}
            {ibm && <p className="muted">{t("providers.ibmEndpointGuidance")}</p>}
            {showsField(provider, "routingProject") && (
              <Field label={t("providers.projectRouting")} optional>
                <input
                  className="text-input"
                  type="text"
                  autoComplete="off"
                  value={form.routingProject}
                  onChange={set("routingProject")}
                />
              </Field>
            )}
            {showsField(provider, "routingOrganization") && (
              <Field label={t("providers.organizationRouting")} optional>
                <input
                  className="text-input"
                  type="text"
                  autoComplete="off"
                  value={form.routingOrganization}
                  onChange={set("routingOrganization")}
                />
              </Field>
            )}
            <label className="check-field">
              <input type="checkbox" required checked={form.acknowledged} onChange={set("acknowledged")} />
              <span>{t("providers.acknowledge")}</span>
            </label>
            <p className="muted">{t("providers.vault")}</p>
            <div className="form-actions">
              <button type="button" className="button" onClick={() => setForm(withoutSecrets)}>
                {t("common.cancel")}
              </button>
              <button type="submit" className="button button-primary" disabled={!form.acknowledged || busy}>
                {t(profile.connected ? "providers.replaceAndTest" : "providers.storeTest")}
              </button>
            </div>
          </form>
          <Notice value={notice} />
        </section>

        <section className="panel" aria-labelledby="provider-details">
          <h3 id="provider-details">{t("providers.connectionDetails")}</h3>
          <dl className="facts">
            <dt>{t("providers.status")}</dt>
            <dd>{t(profile.connected ? "common.connected" : "common.disconnected")}</dd>
            <dt>{t("providers.credentialHint")}</dt>
            <dd>{profile.credentialHint ?? "—"}</dd>
            <dt>{t("providers.lastTested")}</dt>
            <dd>{profile.lastTestedAt !== null ? formatDate(profile.lastTestedAt) : "—"}</dd>
          </dl>
          {profile.connected && (
            <div className="form-actions">
              <button type="button" className="button" disabled={busy} onClick={testAgain}>
                {t("providers.testAgain")}
              </button>
              <button type="button" className="button button-danger" disabled={busy} onClick={disconnect}>
                {t("providers.disconnect")}
              </button>
            </div>
          )}
        </section>
      </div>
    </div>
  );
}

// A labelled field; what is wrong with its value, when anything is, stands under it.
function Field({
  label,
  optional = false,
  error,
  errorId,
  children,
}: {
  label: string;
  optional?: boolean;
  error?: string;
  errorId?: string;
  children: React.ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div className="field-with-error">
      <label className="field">
        <span>
          {label}
          {optional && <span className="muted"> ({t("providers.optional")})</span>}
        </span>
        {children}
      </label>
      {error !== undefined && (
        <span id={errorId} className="field-error">
          {error}
        </span>
      )}
    </div>
  );
}

function CopyLink({ url, label, copied, onCopy }: { url: string; label: string; copied: boolean; onCopy: () => void }) {
  return (
    <div className="copy-link">
      <code>{url}</code>
      <button type="button" className="button button-small" onClick={onCopy}>
        {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
        {label}
      </button>
    </div>
  );
}
