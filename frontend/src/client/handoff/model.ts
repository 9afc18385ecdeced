// The Handoff view's pure parts: invites and their states, countdowns and share links, the
// recipient choices with their availability and authorization, the recovery failure text,
// sizes, the send progress figures, the review's sendability and the page's own failures; and
// the service requests of Quick Handoff invites.

import {
  localFreezeCodeKeys,
  localFreezeCodeReading,
  remoteRenderCodeKeys,
  remoteRenderPhaseKeys,
  remoteRenderCodeReading,
  remoteRenderEnded,
  serviceRequest,
  transferCodeKeys,
  transferCodeReading,
  type CodeReading,
  type RemoteRenderSummary,
  type Session,
  type TransferAuthorization,
  type TransferProgress,
} from "../bindings";
import type { ResolutionOverrideInput } from "../bindings/local_freeze";
import { isObject, keptCode, parsedIfText } from "../bindings/shared";
import type { AcceptedCollaborator, Person } from "../people/model";

declare const __BRISEL_PUBLIC_WEB_ORIGIN__: string | undefined;

/** The product's public web origin used in share links (a setting of the build). */
export const publicWebOrigin: string =
  typeof __BRISEL_PUBLIC_WEB_ORIGIN__ === "string" && __BRISEL_PUBLIC_WEB_ORIGIN__ ? __BRISEL_PUBLIC_WEB_ORIGIN__ : "https://brisel.invalid";

// ---- invites ----------------------------------------------------------------------------------

export type InviteTtl = "5m" | "10m" | "30m" | "1h";
export type ClaimLimit = 1 | 3 | 5 | "unlimited";

export interface InviteClaim {
  claim_id: string;
  recipient: Person;
  claimed_at: string;
}

export interface Invite {
  id: string;
  ttl: string;
  max_claims: number | "unlimited";
  successful_claims: number;
  status: string;
  expires_at: string;
  revoked_at: string | null;
  claims: InviteClaim[];
}

/** "<ttl> Quick Handoff"; an invite read without its ttl is titled "Quick Handoff". */
export const inviteTitle = (invite: Invite) => (typeof invite.ttl === "string" && invite.ttl ? `${invite.ttl} Quick Handoff` : "Quick Handoff");

/** "<successful>/<limit> successful claims", "?" for a count the reply did not carry. */
export function inviteClaims(invite: Invite): string {
  const made = typeof invite.successful_claims === "number" ? String(invite.successful_claims) : "?";
  const limit = typeof invite.max_claims === "number" ? String(invite.max_claims) : invite.max_claims === "unlimited" ? "unlimited" : "?";
  return `${made}/${limit} successful claims`;
}

export interface CreatedInvite {
  invite: Invite;
  code: string;
}

export interface HandoffPreview {
  owner: { display_name: string };
  expires_at: string;
}

export interface ClaimReceipt extends HandoffPreview {
  claimed_at: string;
}

export type InviteState = "revoked" | "expired" | "exhausted" | "active";

const timeOf = (value: string | null | undefined) => (value ? new Date(value).getTime() : Number.NaN);

export function inviteState(invite: Invite, nowMs: number): InviteState {
  if (invite.revoked_at) return "revoked";
  const expires = timeOf(invite.expires_at);
  if (!(expires > nowMs)) return "expired";
  if (invite.status === "exhausted") return "exhausted";
  return "active";
}

/** An invite whose claims may still be sent to: neither revoked nor expired, active or exhausted. */
export const inviteUsable = (invite: Invite, nowMs: number) => {
  const state = inviteState(invite, nowMs);
  return state === "active" || state === "exhausted";
};

/** Seconds left until the time, rounded up and never below 0; null when the time is absent or unreadable. */
export function secondsLeft(expiresAt: string | null | undefined, nowMs: number): number | null {
  const at = timeOf(expiresAt);
  if (!Number.isFinite(at)) return null;
  return Math.max(0, Math.ceil((at - nowMs) / 1000));
}

const two = (n: number) => String(n).padStart(2, "0");

/** "Expired" at 0, h:mm:ss from one hour on, else m:ss; `unknown` when the time is not known. */
export function formatCountdown(seconds: number | null, unknown = "Unknown"): string {
  if (seconds === null) return unknown;
  if (seconds <= 0) return "Expired";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** Elapsed time of a running action as m:ss. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

export const shareLink = (code: string, origin = publicWebOrigin) => `${origin.replace(/\/+$/, "")}/handoff/${code.trim().toUpperCase()}`;

/** The invite put first in the list, replacing one with the same id. */
export const withInviteFirst = (invites: readonly Invite[], invite: Invite) => [invite, ...invites.filter((i) => i.id !== invite.id)];

// ---- recipients -------------------------------------------------------------------------------

export type RecipientChoice =
  | { kind: "friend"; id: string; person: Person; relationship: AcceptedCollaborator }
  | { kind: "temporary"; id: string; person: Person; invite: Invite; claim: InviteClaim };

export const temporaryId = (inviteId: string, claimId: string) => `temporary:${inviteId}:${claimId}`;

/** Friends first, then the claims of invites that are neither revoked nor expired and active or exhausted. */
export function recipientChoices(accepted: readonly AcceptedCollaborator[], invites: readonly Invite[], nowMs: number): RecipientChoice[] {
  const friends: RecipientChoice[] = accepted
    .filter((a) => a.person)
    .map((a) => ({ kind: "friend", id: `friend:${a.relationship_id}`, person: a.person, relationship: a }));
  const temporary: RecipientChoice[] = [];
  for (const invite of invites) {
    if (!inviteUsable(invite, nowMs)) continue;
    for (const claim of invite.claims ?? [])
      temporary.push({ kind: "temporary", id: temporaryId(invite.id, claim.claim_id), person: claim.recipient, invite, claim });
  }
  return [...friends, ...temporary];
}

export interface RecipientAvailability {
  available: boolean;
  message: string;
}

export function recipientAvailability(choice: RecipientChoice, nowMs: number): RecipientAvailability {
  if (choice.kind === "friend") {
    if (choice.relationship.availability !== "available") return { available: false, message: "This collaborator account is unavailable." };
    if (!((choice.relationship.capability_count ?? 0) > 0)) return { available: false, message: "This collaborator has not published a capability yet." };
    return { available: true, message: "Accepted collaborator capability available." };
  }
  return inviteUsable(choice.invite, nowMs)
    ? { available: true, message: "Temporary claim authorization active." }
    : { available: false, message: "This temporary claim is expired or revoked." };
}

export function authorizationFor(choice: RecipientChoice, deviceId: string): TransferAuthorization {
  if (choice.kind === "friend") return { kind: "friend", recipient_user_id: choice.person.id, recipient_device_id: deviceId };
  return {
    kind: "quick_handoff",
    invite_id: choice.invite.id,
    claim_id: choice.claim.claim_id,
    recipient_user_id: choice.person.id,
    recipient_device_id: deviceId,
  };
}

/** A recipient's published capability: the device it belongs to and its snapshot. */
export interface RecipientCapability {
  deviceId: string;
  snapshot: unknown;
}

export function readCapability(reply: unknown): RecipientCapability | null {
  const data = (reply as { data?: { device?: { id?: unknown }; snapshot?: unknown } } | null)?.data;
  const id = data?.device?.id;
  if (typeof id !== "string" || data?.snapshot === undefined || data.snapshot === null) return null;
  return { deviceId: id, snapshot: data.snapshot };
}

// ---- the service requests of Quick Handoff ----------------------------------------------------

const dataOf = <T>(reply: unknown): T | undefined => (reply as { data?: T } | null)?.data;
const segment = (id: string) => encodeURIComponent(id);

export const listInvites = async (session: Session | null) =>
  dataOf<{ invites?: Invite[] }>(await serviceRequest(session, "/v1/handoff-invites"))?.invites ?? [];
export const createInvite = async (session: Session | null, ttl: InviteTtl, maxClaims: ClaimLimit) =>
  dataOf<CreatedInvite>(await serviceRequest(session, "/v1/handoff-invites", "POST", { ttl, max_claims: maxClaims })) as CreatedInvite;
export const revokeInvite = (session: Session | null, id: string) => serviceRequest(session, `/v1/handoff-invites/${segment(id)}/revoke`, "POST");
export const deleteInvite = (session: Session | null, id: string) => serviceRequest(session, `/v1/handoff-invites/${segment(id)}`, "DELETE");
export const previewCode = async (session: Session | null, code: string) =>
  dataOf<HandoffPreview>(await serviceRequest(session, "/v1/handoff-preview", "POST", { code })) as HandoffPreview;
export const claimCode = async (session: Session | null, code: string) =>
  dataOf<ClaimReceipt>(await serviceRequest(session, "/v1/handoff-claims", "POST", { code })) as ClaimReceipt;
export const friendCapability = async (session: Session | null, personId: string) =>
  readCapability(await serviceRequest(session, `/v1/people/${segment(personId)}/capabilities/latest`));
export const inviteRecipientCapability = async (session: Session | null, inviteId: string, recipientId: string) =>
  readCapability(await serviceRequest(session, `/v1/handoff-invites/${segment(inviteId)}/recipients/${segment(recipientId)}/capabilities/latest`));

// ---- failure texts ----------------------------------------------------------------------------

Object.assign(transferCodeKeys, {
  transfer_expired: "incoming.transferExpired",
  transfer_revoked: "incoming.transferRevoked",
  transfer_artifact_failed: "incoming.transferArtifactFailed",
  p2p_send_cancelled: "incoming.cancelled",
  transfer_input_missing: "incoming.inputMissing",
  transfer_ciphertext_missing: "incoming.ciphertextMissing",
  transfer_recovery_unavailable: "incoming.recoveryUnavailable",
  remote_render_recovery_required: "incoming.remoteInputRecovery",
  outgoing_transfer_pending: "handoff.transferFailed",
  transfer_session_mismatch: "incoming.recoverySession",
  transport_key_unavailable: "remoteFailure.key",
  recipient_key_unavailable: "remoteFailure.key",
  recipient_transport_key_unavailable: "remoteFailure.key",
  recipient_device_inactive: "handoff.recipientInactive",
  server_unavailable: "remoteFailure.network",
  artifact_storage_unavailable: "remoteFailure.network",
  identity_request_failed: "remoteFailure.authorization",
  package_integrity_mismatch: "remoteFailure.integrity",
  ciphertext_changed: "remoteFailure.integrity",
  unsafe_archive_entry: "remoteFailure.archive",
  handoff_claim_required: "handoff.claimRefused",
  relationship_required: "handoff.relationshipRefused",
});

/** The service's refusals of a send's authorization: the send stopped before anything left. */
const authorizationRefusals = ["handoff_claim_required", "relationship_required"];

/** Whether a send stopped because the service refused its recipient's authorization. */
export function authorizationRefused(failure: unknown): boolean {
  const value = parsedIfText(failure instanceof HandoffFailure ? failure.failure : failure);
  if (!isObject(value)) return false;
  return [value.cause_code, value.code].some((c) => typeof c === "string" && authorizationRefusals.includes(c));
}

Object.assign(localFreezeCodeKeys, {
  render_blocked: "resolution.renderBlocked",
  render_plugin_load_failed: "resolution.renderPluginLoadFailed",
  render_timed_out: "resolution.renderTimedOut",
  render_failed: "resolution.renderFailed",
  source_changed: "resolution.sourceChanged",
});

Object.assign(remoteRenderCodeKeys, {
  execution_node_offline: "remoteFailure.offline",
  authorization_unavailable: "remoteFailure.authorization",
  state_conflict: "remoteFailure.conflict",
  outgoing_transfer_pending: "remoteFailure.conflict",
  server_unavailable: "remoteFailure.network",
  outcome_unknown: "remoteFailure.network",
  cancelled: "remoteFailure.cancelled",
  authority_mismatch: "remoteFailure.integrity",
  package_integrity_mismatch: "remoteFailure.integrity",
  contract_mismatch: "remoteFailure.contract",
  private_workspace_unavailable: "remoteFailure.storage",
  transport_key_unavailable: "remoteFailure.key",
  recipient_key_unavailable: "remoteFailure.key",
  recipient_transport_key_unavailable: "remoteFailure.key",
  unsafe_archive_entry: "remoteFailure.archive",
  remote_render_limit: "remoteFailure.renderLimit",
  remote_render_open: "remoteFailure.renderOpen",
  remote_render_exists: "remoteFailure.renderExists",
  destination_exists: "remoteFailure.destinationExists",
  destination_folder_unavailable: "remoteFailure.destinationFolder",
  destination_name_invalid: "remoteFailure.destinationName",
});

// A refusal because another action holds the runtime, and the recovery marker, are not network
// or disk-space problems.
Object.assign(remoteRenderPhaseKeys, {
  "outcome_unknown/concurrency": "remoteFailure.busy",
  "private_workspace_unavailable/journal_recovery": "remoteFailure.recoveryMarker",
  "invalid_request/destination": "remoteFailure.destination",
});

/** Why a render row stopped: the text of its failure code, or a general text for other codes. */
const remoteReasonKeys: Record<string, string> = {
  owner_rejected: "remoteReason.ownerRejected",
  approval_expired: "remoteReason.approvalExpired",
  requester_cancelled: "remoteReason.cancelled",
  lease_expired: "remoteReason.leaseExpired",
  lease_expired_recoverable: "remoteReason.leaseRecoverable",
  startup_interrupted: "remoteReason.nodeRestarted",
  local_completion_abandoned: "remoteReason.completionAbandoned",
  output_integrity_failed: "remoteReason.outputIntegrity",
  output_authority_failed: "remoteReason.outputAuthority",
  server_job_contract_failed: "remoteReason.jobContract",
};

export type Translate = (key: string, params?: Record<string, string | number>) => string;

/** A code reading as shown: the key's text, then the diagnostic in parentheses when there is one. */
export const readingText = (t: Translate, reading: CodeReading) => (reading.diagnostic ? `${t(reading.key)} (${reading.diagnostic})` : t(reading.key));

/** The recovery failure text of a transfer failure, or of a failure's JSON text. */
export const recoveryText = (t: Translate, failure: unknown) => readingText(t, transferCodeReading(failure));

/** The hint under an interrupted transfer that cannot restart: its blocked reason read as a code. */
export const blockedReasonText = (t: Translate, reason: string | null) => (reason ? recoveryText(t, { code: reason }) : null);

// A render failure whose step names the cause reads as that cause.
const localFreezePhaseKeys: Record<string, string> = { "render_failed/fl_discovery": "resolution.flNotFound" };

/** The sentence of a local render failure; its codes are `localFreezeDetail`. A cancel is the user's own: said plainly. */
export function localFreezeText(t: Translate, failure: unknown): string {
  if (isCancelled(failure)) return t("resolution.localFreezeCancelled");
  const f = failure as { code?: unknown; phase?: unknown } | null;
  const phaseKey = typeof f?.code === "string" && typeof f?.phase === "string" ? localFreezePhaseKeys[`${f.code}/${f.phase}`] : undefined;
  return t(phaseKey ?? localFreezeCodeReading(failure).key);
}

/** The codes of a local render failure, shown under its sentence; none for a cancel. */
export const localFreezeDetail = (failure: unknown) => (isCancelled(failure) ? null : (localFreezeCodeReading(failure).diagnostic ?? null));
const isCancelled = (failure: unknown) => typeof failure === "object" && failure !== null && (failure as { code?: unknown }).code === "cancelled";

/** The remote failure text of a remote render action's failure. */
export const remoteFailureText = (t: Translate, failure: unknown) => readingText(t, remoteRenderCodeReading(failure));

/** The failure of the background check of a render that keeps trying, or null without one. */
export function remoteSweepFailureText(t: Translate, failure: unknown): string | null {
  if (!failure) return null;
  return `${t("remoteFailure.sweepRetrying")} ${remoteFailureText(t, failure)}`;
}

/** The text of a render row's failure code followed by the code, or null without one. */
export function remoteRowFailureText(t: Translate, code: string | null | undefined): string | null {
  if (!code) return null;
  if (!/^[a-z_][a-z0-9_]{0,63}$/.test(code)) return t("remoteReason.other");
  return `${t(remoteReasonKeys[code] ?? "remoteReason.other")} (${code})`;
}

/** A failure of the page's own checks that shows one of its texts. */
export class PageTextFailure extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = "PageTextFailure";
  }
}

/** The page's own failures of a Handoff send. */
export class HandoffFailure extends Error {
  constructor(
    readonly code: "handoff_changed" | "handoff_transfer_interrupted" | "resolution_action_not_allowed",
    readonly failure?: unknown,
  ) {
    super(code);
    this.name = "HandoffFailure";
  }
}
export const changed = () => new HandoffFailure("handoff_changed");
export const interrupted = (failure: unknown) => new HandoffFailure("handoff_transfer_interrupted", failure);

// ---- sizes and progress -----------------------------------------------------------------------

/** A size in the unit that fits, as file managers show it: bytes, then KB, MB and GB of 1024 with one decimal. */
export function formatSize(bytes: number): string {
  const n = Math.max(0, Math.floor(Number(bytes) || 0));
  if (n < 1024) return n === 1 ? "1 byte" : `${n} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1023.95 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** A cause code as it came: an Engine's codes are spelled in capitals ("RESOLUTION_SOURCE_INVALID"). */
const keptCauseCode = (value: unknown) => keptCode(value) ?? (typeof value === "string" && /^[A-Z][A-Z0-9_]{0,63}$/.test(value) ? value : undefined);

/** The failure's own detail (the entry a refusal names, the system's reason for a storage failure), or null. */
export function failureOwnDetail(failure: unknown): string | null {
  let value: unknown = failure instanceof HandoffFailure ? failure.failure : failure;
  if (value instanceof Error && !(value instanceof HandoffFailure)) value = value.message;
  value = parsedIfText(value);
  return isObject(value) && typeof value.detail === "string" && value.detail.trim() ? value.detail.trim() : null;
}

/**
 * The failure's own message and code, and its detail, shown under the page's sentence so that the
 * cause (an existing destination, a full disk, the network, the entry refused) can be told apart;
 * null when it carries none of them.
 */
export function failureDetail(failure: unknown): string | null {
  const own = messageAndCodes(failure);
  const detail = failureOwnDetail(failure);
  return own && detail ? `${own} ${detail}` : (own ?? detail);
}

function messageAndCodes(failure: unknown): string | null {
  let value: unknown = failure instanceof HandoffFailure ? failure.failure : failure;
  if (value instanceof Error && !(value instanceof HandoffFailure)) value = value.message;
  value = parsedIfText(value);
  if (!isObject(value)) return null;
  const message = typeof value.message === "string" && value.message.trim() ? value.message.trim() : "";
  const codes = [keptCode(value.code) ?? keptCode(value.kind), keptCode(value.cause_code) ?? keptCauseCode(value.detail_code)].filter((c): c is string => !!c);
  const code = codes.join(" / ");
  if (!message && !code) return null;
  return message && code ? `${message} (${code})` : message || code;
}

export type SendStage = "checking" | "rendering" | "packaging" | "sending";
export const sendStages: readonly SendStage[] = ["checking", "rendering", "packaging", "sending"];

export interface FreezeProgress {
  operation_id?: string;
  phase: string;
  stream_count: number;
  active_streams: number;
  written_frames: number;
  total_frames: number;
  /** The freeze's step (the words its failures carry as their phase) and its seconds so far. */
  step?: string;
  elapsed_seconds?: number;
}

/** Text key of a freeze step; the steps before the work, and steps not listed, read as preparing. */
const freezeStepKeys: Record<string, string> = {
  plan: "handoff.freezeStepPlan",
  freeze_prepare: "handoff.freezeStepCapture",
  mixer_stem_reuse: "handoff.freezeStepStems",
  mixer_stem_prepare: "handoff.freezeStepStems",
  mixer_stem_capture: "handoff.freezeStepStems",
  render: "handoff.freezeStepRender",
  freeze_final_render: "handoff.freezeStepRender",
  freeze_finalize: "handoff.freezeStepBuild",
  portable_build: "handoff.freezeStepBuild",
  verify: "handoff.freezeStepVerify",
  publish: "handoff.freezeStepVerify",
  complete: "handoff.freezeStepComplete",
};

/** "<step> · m:ss" of a freeze's progress; nothing for a payload without its step and time. */
export function freezeStepText(t: Translate, freeze: FreezeProgress | null): string | null {
  if (!freeze || typeof freeze.step !== "string" || typeof freeze.elapsed_seconds !== "number") return null;
  const key = Object.hasOwn(freezeStepKeys, freeze.step) ? freezeStepKeys[freeze.step] : "handoff.freezeStepPrepare";
  return t("handoff.freezeStepElapsed", { step: t(key), elapsed: formatElapsed(freeze.elapsed_seconds * 1000) });
}

export interface ProgressFigures {
  percent: number;
  meta: string;
}

const oneDecimal = (n: number) => n.toFixed(1);

/** Percent and meta text of the send progress box. */
export function sendProgress(
  t: Translate,
  stage: SendStage | null,
  transfer: TransferProgress | null,
  freeze: FreezeProgress | null,
  recipientName?: string,
): ProgressFigures {
  const index = stage ? sendStages.indexOf(stage) : 0;
  const rendering = stage === "rendering" && freeze ? freeze : null;
  let percent = 25 * index;
  // The send's quarter: the first half while the package is encrypted, the second while it goes
  // out; an event that names no phase spans the whole quarter.
  const phase = transfer?.phase;
  if (transfer && transfer.ciphertext_bytes > 0) {
    const done = Math.min(1, transfer.completed_bytes / transfer.ciphertext_bytes);
    // The package is hashed at the start of the first half and the ciphertext at its end.
    if (phase === "hashing_package") percent = 75;
    else if (phase === "hashing_ciphertext") percent = 87.5;
    else percent = phase === "encrypting" ? 75 + 12.5 * done : phase ? 87.5 + 12.5 * done : 75 + 25 * done;
  } else if (rendering && rendering.total_frames > 0) percent = 25 + 25 * Math.min(1, rendering.written_frames / rendering.total_frames);
  let meta = `${index + 1} / 4`;
  const bytes = transfer ? { done: formatSize(transfer.completed_bytes), total: formatSize(transfer.ciphertext_bytes) } : null;
  if (transfer && phase === "hashing_package") meta = t("handoff.checkedBytes", bytes ?? {});
  // Once the ciphertext is verified the send waits for the recipient's computer to answer
  // directly; the relay takes over when it does not.
  else if (transfer && phase === "hashing_ciphertext" && recipientName && transfer.completed_bytes >= transfer.ciphertext_bytes)
    meta = t("handoff.waitingForComputer", { name: recipientName });
  else if (transfer && phase === "hashing_ciphertext") meta = t("handoff.verifiedBytes", bytes ?? {});
  else if (transfer && phase === "encrypting") meta = t("handoff.encryptedBytes", bytes ?? {});
  else if (transfer && phase === "sending_p2p") meta = t("handoff.sentBytes", bytes ?? {});
  else if (transfer) meta = `${transfer.completed_parts} / ${transfer.total_parts} · ${oneDecimal(percent)}%`;
  else if (rendering && rendering.stream_count > 0) {
    if (rendering.phase === "verifying" || rendering.phase === "complete") meta = t("handoff.renderVerifying", { count: rendering.stream_count });
    else if (!(rendering.total_frames > 0)) meta = t("handoff.renderStreamsActive", { active: rendering.active_streams, total: rendering.stream_count });
    else
      meta = t("handoff.renderStreamProgress", {
        complete: rendering.active_streams,
        total: rendering.stream_count,
        percent: oneDecimal(percent),
      });
  }
  return { percent, meta };
}

/** How a committed send travelled, or null when its state names no transport. */
export function sentTransportKey(state: string | undefined): string | null {
  if (state === "committed_p2p_direct") return "handoff.sentDirect";
  if (state === "committed_p2p_turn") return "handoff.sentTurn";
  if (state === "committed_artifact_relay") return "handoff.sentRelay";
  return null;
}

/** The receive box's meta text: the bytes downloaded, then those decrypted, then those written. */
export function receiveMeta(t: Translate, p: TransferProgress): string {
  const bytes = { done: formatSize(p.completed_bytes), total: formatSize(p.ciphertext_bytes) };
  if (p.phase === "decrypting") return t("handoff.decryptedBytes", bytes);
  if (p.phase === "extracting") return t("handoff.writtenBytes", bytes);
  return `${bytes.done} / ${bytes.total}`;
}

/** The receive box's bar: completed over the phase's bytes (ciphertext, or files written), 0 to 100. */
export const receivePercent = (p: TransferProgress | null) =>
  p && p.ciphertext_bytes > 0 ? 100 * Math.min(1, Math.max(0, p.completed_bytes / p.ciphertext_bytes)) : 0;

// ---- the review -------------------------------------------------------------------------------

export interface ReviewIssue {
  issue_id: string;
  kind: string;
  subject_node_id?: string | null;
  compatibility_status?: string;
  selected_action: string;
  decision_source?: string;
  allowed_actions: string[];
  reason_codes: string[];
}

export interface ResolutionReview {
  data: {
    project_graph?: { data?: { graph_fingerprint?: string; nodes?: { node_id: string; event_index?: number | null }[] } };
    freeze_plan?: { data?: { plan_fingerprint?: string } };
    summary?: {
      selected_counts?: Partial<Record<"keep_live" | "freeze_closure" | "full_render" | "render_original_environment" | "unavailable", number>>;
      issues?: ReviewIssue[];
    };
    execution?: { disposition?: string; executable?: boolean; reason_code?: string | null };
  };
}

export interface PreparedReview {
  operationId: string;
  sourceSha256: string;
  review: ResolutionReview;
  overrides: ResolutionOverrideInput[];
}

const sendableDispositions = ["ready_live", "executable_full_render", "executable_mixer_stems", "executable_proven_freeze"];

export const dispositionOf = (review: ResolutionReview | null | undefined) => review?.data?.execution?.disposition ?? "";

/** Executable, nothing unavailable selected, and a disposition Brisel can send. */
export function isSendable(review: ResolutionReview | null | undefined): boolean {
  const data = review?.data;
  if (!data || data.execution?.executable !== true) return false;
  if ((data.summary?.selected_counts?.unavailable ?? 0) !== 0) return false;
  return sendableDispositions.includes(data.execution?.disposition ?? "");
}

export const graphFingerprint = (review: ResolutionReview | null | undefined) => review?.data?.project_graph?.data?.graph_fingerprint ?? null;
export const planFingerprint = (review: ResolutionReview | null | undefined) => review?.data?.freeze_plan?.data?.plan_fingerprint ?? null;

/** The main button's text key of the review panel. */
export function sendButtonKey(disposition: string, resumable: boolean, sent: boolean): string {
  if (sent) return "handoff.sent";
  if (resumable) return "handoff.resume";
  if (disposition === "executable_mixer_stems") return "handoff.stemSend";
  if (disposition === "executable_proven_freeze") return "handoff.freezeSend";
  if (disposition === "executable_full_render") return "handoff.companionSend";
  return "handoff.send";
}

export function reviewTitleKey(review: ResolutionReview | null, busy: boolean, sent: boolean): string {
  if (sent) return "handoff.sent";
  if (busy) return "handoff.preparing";
  if (dispositionOf(review) === "executable_full_render") return "handoff.alternativeReady";
  return isSendable(review) ? "handoff.ready" : "handoff.needsAttention";
}

export function dispositionDetail(review: ResolutionReview | null): string {
  const execution = review?.data?.execution;
  switch (execution?.disposition) {
    case "executable_mixer_stems":
      return "Individual Mixer outputs, the original project, and a Full Mix reference will be included. Bus outputs may overlap their input tracks; import the stems you need for editing.";
    case "executable_proven_freeze":
      return "Brisel will verify the reconstructed project with its mapped stems before sending. Parts outside Freeze remain live and editable; the unchanged original and a Full Mix reference are included.";
    case "ready_live":
      return "No render is required for the reviewed selection.";
    case "executable_full_render":
      return "Brisel will keep the live FLP unchanged and add a verified companion WAV.";
    default:
      return execution?.reason_code === "selected_resolution_unavailable"
        ? "The reviewed selection explicitly contains an unavailable action."
        : "This review has no executable subset that Brisel can verify safely.";
  }
}

/** Deep equality with object keys compared in sorted order at every depth. */
export function sameValue(a: unknown, b: unknown): boolean {
  return stableText(a) === stableText(b);
}

export function stableText(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(stableText).join(",")}]`;
  if (value && typeof value === "object") {
    const entries = Object.keys(value as Record<string, unknown>)
      .sort()
      .filter((k) => (value as Record<string, unknown>)[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${stableText((value as Record<string, unknown>)[k])}`);
    return `{${entries.join(",")}}`;
  }
  return JSON.stringify(value) ?? "null";
}

// ---- remote renders ---------------------------------------------------------------------------

const remoteStates = [
  "prepared",
  "requested",
  "awaiting_approval",
  "approved",
  "input_staging",
  "running",
  "output_verifying",
  "output_packaging",
  "committed",
  "interrupted",
  "completed",
  "cancelled",
  "terminal",
  "rejected",
  "failed",
  "expired",
];

/**
 * The state label's key of a render row: the job's state when known, else the local one; a
 * render saved here reads completed, whatever its job's last state.
 */
export function remoteStateKey(summary: RemoteRenderSummary): string {
  const state = summary.state === "completed" ? summary.state : (summary.job_state ?? summary.state);
  return remoteStates.includes(state) ? `remoteState.${state}` : "remoteState.other";
}

const remoteWorkingJobStates = ["approved", "input_staging", "running", "output_verifying", "output_packaging"];

/** The key of the status line that says what a requested render's row means now, or null once it ended. */
export function remoteRowLineKey(summary: RemoteRenderSummary): string | null {
  if (summary.state === "completed") return "resolution.remoteSaved";
  const job = summary.job_state;
  if (!job || job === "requested" || job === "awaiting_approval") return "resolution.remoteRequested";
  if (remoteWorkingJobStates.includes(job)) return "resolution.remoteRendering";
  if (job === "committed" && !summary.safe_failure_code) return "resolution.remoteReturned";
  return null;
}

export const remoteIntentKey = (summary: RemoteRenderSummary) =>
  summary.consumer_intent === "remote_freeze" ? "remoteIntent.remoteFreeze" : "remoteIntent.other";

const receiveClosedJobStates = ["committed", "cancelled", "failed", "rejected", "expired"];

/** Which buttons a render row offers besides Refresh. */
export function remoteRowActions(summary: RemoteRenderSummary) {
  const job = summary.job_state;
  const ended = remoteRenderEnded(summary);
  return {
    receive: !!job && !receiveClosedJobStates.includes(job),
    complete: job === "committed" && !ended,
    cancel: !ended,
    remove: ended,
  };
}

/** The summary put first in the list, replacing one with the same operation id. */
export const withRenderFirst = (list: readonly RemoteRenderSummary[], summary: RemoteRenderSummary) => [
  summary,
  ...list.filter((r) => r.operation_id !== summary.operation_id),
];

/** The summary in place of the listed one with its operation id. */
export const withRenderReplaced = (list: readonly RemoteRenderSummary[], summary: RemoteRenderSummary) =>
  list.some((r) => r.operation_id === summary.operation_id) ? list.map((r) => (r.operation_id === summary.operation_id ? summary : r)) : [summary, ...list];
