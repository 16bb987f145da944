import type { EngineProfile } from "../../api/types";

export interface ConnectionForm {
  credential: string;
  secret: string;
  sessionToken: string;
  region: string;
  endpoint: string;
  routingProject: string;
  routingOrganization: string;
  acknowledged: boolean;
}

export type SecretField = "credential" | "secret" | "sessionToken";
type OptionalField = Exclude<keyof ConnectionForm, "credential" | "acknowledged">;

// The optional fields each provider shows, besides the credential and the acknowledgement.
const shownFields: Record<string, readonly OptionalField[]> = {
  azure: ["region", "endpoint"],
  amazon: ["secret", "sessionToken", "region"],
  openai: ["routingProject", "routingOrganization"],
  google: [],
  ibm: ["endpoint"],
};

export function showsField(provider: string, field: OptionalField): boolean {
  return shownFields[provider]?.includes(field) ?? false;
}

export function withoutSecrets(form: ConnectionForm): ConnectionForm {
  return { ...form, credential: "", secret: "", sessionToken: "" };
}

// A fresh form for a provider: no secrets, no acknowledgement, the rest from its profile.
export function formFor(profile: EngineProfile | undefined): ConnectionForm {
  return {
    credential: "",
    secret: "",
    sessionToken: "",
    region: profile?.region ?? "",
    endpoint: profile?.endpoint ?? "",
    routingProject: profile?.routingProject ?? "",
    routingOrganization: profile?.routingOrganization ?? "",
    acknowledged: false,
  };
}

// The request of connect_provider: only the fields the provider shows, each optional member
// left out when its field is empty.
export function connectRequest(provider: string, form: ConnectionForm): Record<string, unknown> {
  const request: Record<string, unknown> = { provider, credential: form.credential };
  for (const field of shownFields[provider] ?? []) {
    if (form[field] !== "") request[field] = form[field];
  }
  request.acknowledged = form.acknowledged;
  return request;
}
