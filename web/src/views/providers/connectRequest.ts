import { isErrorObject } from "../../api/errors";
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

export type CheckedField = "credential" | "secret" | "region" | "endpoint";

// What is wrong with a field of the form: empty though required, not a web address, refused
// by the service's checks, or an address whose host is typed outside ASCII (with the ASCII
// form to type instead).
export type FieldProblem = "required" | "url" | "refused" | { asciiHost: string };

const checkedFields: readonly CheckedField[] = ["credential", "secret", "region", "endpoint"];

// The field of the form a refused connection names, and what is wrong with it; null when
// the refusal names none of the form's checked fields.
export function refusedField(reason: unknown): [CheckedField, FieldProblem] | null {
  if (!isErrorObject(reason) || reason.code !== "validation_failed") return null;
  const field = checkedFields.find((name) => name === reason.safeDetails?.field);
  if (field === undefined) return null;
  const asciiHost = reason.safeDetails?.asciiHost;
  if (reason.safeDetails?.reason === "host_not_ascii" && asciiHost !== undefined) {
    return [field, { asciiHost }];
  }
  return [field, "refused"];
}

// The problems of the form's fields that the provider shows, in the form's order: the
// credential always, Amazon's secret, Azure's and Amazon's region and IBM's endpoint are
// required; an endpoint given must be an http or https address.
export function formProblems(provider: string, form: ConnectionForm): Array<[CheckedField, FieldProblem]> {
  const problems: Array<[CheckedField, FieldProblem]> = [];
  if (form.credential.trim() === "") problems.push(["credential", "required"]);
  if (showsField(provider, "secret") && form.secret.trim() === "") problems.push(["secret", "required"]);
  if (showsField(provider, "region") && form.region.trim() === "") problems.push(["region", "required"]);
  if (showsField(provider, "endpoint")) {
    const endpoint = form.endpoint.trim();
    if (endpoint === "") {
      if (provider === "ibm") problems.push(["endpoint", "required"]);
    } else if (!isWebAddress(endpoint)) {
      problems.push(["endpoint", "url"]);
    }
  }
  return problems;
}

function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === "https:" || url.protocol === "http:") && url.hostname !== "";
  } catch {
    return false;
  }
}
