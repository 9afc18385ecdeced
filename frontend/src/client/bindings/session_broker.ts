// Session broker and service client: sign-in, session, account commands and the authenticated request path.

import { invoke } from "../../window";
import { isObject } from "./shared";

export interface ApplicationSummary {
  version: string;
  environment: string;
  server_origin: string;
}

export class ServerFailure extends Error {
  code: string;
  status?: number;
  constructor(code: string, message: string) {
    super(message);
    this.name = "ServerFailure";
    this.code = code;
  }
}

/** The service reading: {code, message} becomes a ServerFailure; anything else the broker's default. */
export function serviceReading(failure: unknown): ServerFailure {
  if (failure instanceof ServerFailure) return failure;
  if (isObject(failure) && typeof failure.code === "string" && typeof failure.message === "string") return new ServerFailure(failure.code, failure.message);
  return new ServerFailure("identity_broker_failure", "The native identity broker could not complete the request.");
}

async function service<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (failure) {
    throw serviceReading(failure);
  }
}

export interface Session {
  session_id: string;
  user: { id: string; display_name: string };
  device: { id: string; label: string };
}

/** A session counts only when it has a session_id. */
const isSession = (value: unknown): value is Session => isObject(value) && typeof value.session_id === "string";

export function asSession(value: unknown): Session | null {
  return isSession(value) ? value : null;
}

export const productionIdentityProviders = () => service<{ provider_key: string; display_name: string }[]>("production_identity_providers");
export const startProductionSignIn = (providerKey: string) => service<unknown>("start_production_sign_in", { providerKey });
export const productionRecoverAccount = (providerKey: string) => service<unknown>("production_recover_account", { providerKey });
export const productionSessionSummary = () => service<unknown>("production_session_summary");
export const productionSignOut = () => service<null>("production_sign_out");
export const productionApplicationSummary = () => service<ApplicationSummary>("production_application_summary");
export const productionReauthenticate = (providerKey: string, action: string) => service<string>("production_reauthenticate", { providerKey, action });
export const productionLinkIdentity = (providerKey: string) => service<unknown>("production_link_identity", { providerKey });

/** One request to the service through the gateway; it needs a session. */
export async function serviceRequest<T = unknown>(
  session: Session | null,
  path: string,
  method: "GET" | "POST" | "PUT" | "DELETE" = "GET",
  body: unknown = null,
): Promise<T> {
  if (!session?.session_id) throw new ServerFailure("interactive_login_required", "Sign in again in the system browser.");
  return service<T>("production_authenticated_request", { method, path, body: body ?? null });
}

export function accountReading(failure: unknown): string {
  return failure instanceof Error ? failure.message : "The account action could not be completed.";
}
