// Records of the People and Account views, the service requests they send and the checks on
// account identifiers before they reach a path or a re-authentication action.

import { ServerFailure, serviceRequest, type Session } from "../bindings";

export interface Person {
  id: string;
  display_name: string;
}

export interface AcceptedCollaborator {
  relationship_id: string;
  person: Person;
  availability: "available" | "account_unavailable" | string;
  connected_at?: string | null;
  device_count: number;
  capability_count: number;
  status?: string;
}

export interface PendingRequest {
  relationship_id: string;
  person: Person;
  created_at?: string | null;
}

export interface PeopleDirectory {
  accepted: AcceptedCollaborator[];
  incoming: PendingRequest[];
  outgoing: PendingRequest[];
}

export const emptyDirectory = (): PeopleDirectory => ({ accepted: [], incoming: [], outgoing: [] });

export interface AccountSummary {
  display_name?: string | null;
  people_code?: string | null;
  deletion_due_at?: string | null;
}

export interface Identity {
  id: string;
  provider_key: string;
  provider_display_name?: string;
  linked_at?: string | null;
  last_authenticated_at?: string | null;
}

export interface AccountSession {
  id: string;
  device_label: string;
  current: boolean;
  status: string;
  last_seen_at?: string | null;
}

export interface AccountDevice {
  id: string;
  label: string;
  status: string;
  session_count: number;
}

export interface IdentityProvider {
  provider_key: string;
  display_name: string;
}

export interface CompatibilityResult {
  overall_status: string;
  summary: { exact: number; compatible: number; unknown: number; missing: number };
  daw: { name: string; available_version?: string | null; status: string; reason?: string | null };
  plugins: { event_index: number; product_name?: string | null; status: string; reason?: string | null }[];
}

const accountIdPattern = /^[A-Za-z0-9_-]{1,128}$/;

/** Identifiers of account items may only be 1 to 128 letters, digits, "_" and "-". */
export function isAccountId(value: unknown): value is string {
  return typeof value === "string" && accountIdPattern.test(value);
}

/** A path segment of an account item, refused before any request when it is not an identifier. */
export function accountSegment(id: unknown): string {
  if (!isAccountId(id)) throw new ServerFailure("invalid_account_coordinate", "The selected account item is invalid.");
  return encodeURIComponent(id);
}

export type ReauthAction = "revoke_all" | "request_deletion" | `link:${string}` | `unlink:${string}` | `revoke_device:${string}`;

/** The re-authentication action text for an account change; the identifier must be valid. */
export function reauthAction(kind: "revoke_all" | "request_deletion"): ReauthAction;
export function reauthAction(kind: "link" | "unlink" | "revoke_device", id: string): ReauthAction;
export function reauthAction(kind: string, id?: string): ReauthAction {
  if (kind === "revoke_all" || kind === "request_deletion") return kind;
  if (!isAccountId(id)) throw new Error("Invalid account coordinate.");
  return `${kind}:${id}` as ReauthAction;
}

/** The first letters of the first two words, upper-cased; "B" when there are none. */
export function initials(displayName: string | null | undefined): string {
  const words = (displayName ?? "").trim().split(/\s+/).filter(Boolean);
  const letters = words
    .slice(0, 2)
    .map((w) => w.charAt(0))
    .join("")
    .toUpperCase();
  return letters || "B";
}

const dataOf = <T>(reply: unknown): T | undefined => (reply as { data?: T } | null)?.data;

/** The name shown for a person: the service's, or a placeholder when it sent none. */
export const personName = (person: Person | null | undefined): string =>
  (typeof person?.display_name === "string" && person.display_name.trim()) || "Unknown collaborator";
/** The avatar's letter: the name's first, or "?" when the service sent no name. */
export const personInitial = (person: Person | null | undefined): string =>
  ((typeof person?.display_name === "string" && person.display_name.trim().charAt(0)) || "?").toUpperCase();

/**
 * The directory from the service's reply, row by row: a row without a person id is left out (it
 * could be neither selected nor acted on), and every kept person's name is a text (empty when the
 * service sent none; personName and personInitial show it).
 */
function rowsOf<T extends { person: Person }>(rows: unknown): T[] {
  if (!Array.isArray(rows)) return [];
  return rows
    .filter((row): row is T => {
      const person = (row as { person?: unknown } | null)?.person as Person | null | undefined;
      return typeof person?.id === "string" && person.id !== "";
    })
    .map((row) => ({
      ...row,
      person: { ...row.person, display_name: typeof row.person.display_name === "string" ? row.person.display_name : "" },
    }));
}

export function readDirectory(reply: unknown): PeopleDirectory {
  const data = dataOf<Partial<Record<keyof PeopleDirectory, unknown>>>(reply);
  return {
    accepted: rowsOf<AcceptedCollaborator>(data?.accepted),
    incoming: rowsOf<PendingRequest>(data?.incoming),
    outgoing: rowsOf<PendingRequest>(data?.outgoing),
  };
}

// ---- the service requests of these views --------------------------------------------------

export const loadDirectory = async (session: Session | null) => readDirectory(await serviceRequest(session, "/v1/people"));
export const loadAccount = async (session: Session | null) =>
  dataOf<{ account?: AccountSummary }>(await serviceRequest(session, "/v1/account"))?.account ?? null;
export const loadIdentities = async (session: Session | null) =>
  dataOf<{ identities?: Identity[] }>(await serviceRequest(session, "/v1/account/identity-links"))?.identities ?? [];
export const loadSessions = async (session: Session | null) =>
  dataOf<{ sessions?: AccountSession[] }>(await serviceRequest(session, "/v1/auth/sessions"))?.sessions ?? [];
export const loadDevices = async (session: Session | null) =>
  dataOf<{ devices?: AccountDevice[] }>(await serviceRequest(session, "/v1/devices"))?.devices ?? [];

export const unlinkIdentity = (session: Session | null, id: string) => serviceRequest(session, `/v1/account/identity-links/${accountSegment(id)}`, "DELETE");
export const revokeSession = (session: Session | null, id: string) => serviceRequest(session, `/v1/auth/sessions/${accountSegment(id)}`, "DELETE");
export const revokeAllSessions = (session: Session | null) => serviceRequest(session, "/v1/auth/sessions/revoke-all", "POST");
export const revokeDevice = (session: Session | null, id: string) => serviceRequest(session, `/v1/devices/${accountSegment(id)}/revoke`, "POST");
export const requestDeletion = async (session: Session | null) =>
  dataOf<{ account?: AccountSummary }>(await serviceRequest(session, "/v1/account/deletion", "POST"))?.account ?? null;

export const sendPeopleRequest = (session: Session | null, peopleCode: string) =>
  serviceRequest(session, "/v1/people", "POST", { people_code: peopleCode.trim() });
export const answerPeopleRequest = (session: Session | null, relationshipId: string, answer: "accept" | "reject") =>
  serviceRequest(session, `/v1/people/requests/${encodeURIComponent(relationshipId)}/${answer}`, "POST");
export const latestCapability = async (session: Session | null, personId: string) =>
  dataOf<{ device?: unknown; snapshot?: unknown }>(await serviceRequest(session, `/v1/people/${encodeURIComponent(personId)}/capabilities/latest`)) ?? null;
