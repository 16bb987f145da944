import type { MessageKey } from "../../i18n/catalogue";

export type ProviderId = "azure" | "amazon" | "openai" | "google" | "ibm";

export interface PriceRow {
  model: string;
  // A text that begins with "providers." is a catalogue key; any other is shown as written.
  price: string;
  unit: string;
  allowance: MessageKey;
}

export interface ProviderDescription {
  name: MessageKey;
  logo: string;
  description: MessageKey;
  steps: MessageKey[];
  credentialLabel: MessageKey;
  // Official pages of the service; the view only copies them to the clipboard.
  setupUrl: string;
  pricingUrl: string;
  prices: PriceRow[];
}

function steps(prefix: string, count: number): MessageKey[] {
  return Array.from({ length: count }, (_, i) => `providers.${prefix}Step${i + 1}` as MessageKey);
}

const perMillion = "providers.perMillionCharacters";

export const providerDescriptions: Record<ProviderId, ProviderDescription> = {
  azure: {
    name: "providers.azure",
    logo: "A",
    description: "providers.azureDescription",
    steps: steps("azure", 5),
    credentialLabel: "providers.credential",
    setupUrl: "https://learn.microsoft.com/azure/ai-services/speech-service/get-started-text-to-speech",
    pricingUrl: "https://azure.microsoft.com/pricing/details/cognitive-services/speech-services/",
    prices: [
      { model: "Neural / Neural HD Flash", price: "providers.seeRegionalRate", unit: perMillion, allowance: "providers.azureFreeAllowance" },
      { model: "Neural HD", price: "providers.seeRegionalRate", unit: perMillion, allowance: "providers.azureFreeAllowance" },
      { model: "Custom Neural Voice", price: "providers.seeRegionalRate", unit: "providers.charactersAndEndpoint", allowance: "providers.noStandardAllowance" },
    ],
  },
  amazon: {
    name: "providers.amazon",
    logo: "aws",
    description: "providers.amazonDescription",
    steps: steps("amazon", 6),
    credentialLabel: "providers.accessKey",
    setupUrl: "https://docs.aws.amazon.com/polly/latest/dg/getting-started.html",
    pricingUrl: "https://aws.amazon.com/polly/pricing/",
    prices: [
      { model: "Standard", price: "$4.00", unit: perMillion, allowance: "providers.awsStandardAllowance" },
      { model: "Neural", price: "$16.00", unit: perMillion, allowance: "providers.awsNeuralAllowance" },
      { model: "Generative", price: "$30.00", unit: perMillion, allowance: "providers.awsGenerativeAllowance" },
      { model: "Long-form", price: "$100.00", unit: perMillion, allowance: "providers.awsLongFormAllowance" },
    ],
  },
  openai: {
    name: "providers.openai",
    logo: "◎",
    description: "providers.openaiDescription",
    steps: steps("openai", 5),
    credentialLabel: "providers.credential",
    setupUrl: "https://platform.openai.com/docs/guides/text-to-speech",
    pricingUrl: "https://openai.com/api/pricing/",
    prices: [
      { model: "gpt-4o-mini-tts", price: "$0.60 text / $12 audio", unit: "providers.perMillionTokensEach", allowance: "providers.noFreeApiTier" },
      { model: "tts-1", price: "$15.00", unit: perMillion, allowance: "providers.noFreeApiTier" },
      { model: "tts-1-hd", price: "$30.00", unit: perMillion, allowance: "providers.noFreeApiTier" },
    ],
  },
  google: {
    name: "providers.google",
    logo: "G",
    description: "providers.googleDescription",
    steps: steps("google", 6),
    credentialLabel: "providers.googleApiKey",
    setupUrl: "https://cloud.google.com/text-to-speech/docs/before-you-begin",
    pricingUrl: "https://cloud.google.com/text-to-speech/pricing",
    prices: [
      { model: "Standard", price: "$4.00", unit: perMillion, allowance: "providers.googleStandardAllowance" },
      { model: "WaveNet", price: "$4.00", unit: perMillion, allowance: "providers.googleStandardAllowance" },
      { model: "Neural2 / Polyglot", price: "$16.00", unit: perMillion, allowance: "providers.googleNeuralAllowance" },
      { model: "Chirp 3: HD", price: "$30.00", unit: perMillion, allowance: "providers.googleNeuralAllowance" },
      { model: "Instant Custom Voice", price: "$60.00", unit: perMillion, allowance: "providers.noStandardAllowance" },
      { model: "Studio", price: "$160.00", unit: perMillion, allowance: "providers.googleNeuralAllowance" },
    ],
  },
  ibm: {
    name: "providers.ibm",
    logo: "IBM",
    description: "providers.ibmDescription",
    steps: steps("ibm", 5),
    credentialLabel: "providers.ibmApiKey",
    setupUrl: "https://cloud.ibm.com/docs/text-to-speech?topic=text-to-speech-gettingStarted",
    pricingUrl: "https://www.ibm.com/products/text-to-speech/pricing",
    prices: [
      { model: "Lite", price: "$0", unit: "providers.perMonth", allowance: "providers.ibmLiteAllowance" },
      { model: "Standard", price: "From $0.02", unit: "providers.perThousandCharacters", allowance: "providers.payAsYouGo" },
      { model: "Premium", price: "providers.contactSales", unit: "providers.customContract", allowance: "providers.customContract" },
      { model: "Deploy Anywhere", price: "providers.contactSales", unit: "providers.customContract", allowance: "providers.customContract" },
    ],
  },
};

export function describeProvider(provider: string): ProviderDescription | undefined {
  return Object.prototype.hasOwnProperty.call(providerDescriptions, provider)
    ? providerDescriptions[provider as ProviderId]
    : undefined;
}

// A price or unit that names a catalogue key shows its text; anything else stays verbatim.
export function priceText(value: string, t: (key: string) => string): string {
  return value.startsWith("providers.") ? t(value) : value;
}
