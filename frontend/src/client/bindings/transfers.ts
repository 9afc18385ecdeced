// Transfers: transport key, incoming handoffs, sending and downloading with progress, interrupted transfer recovery.

import { invoke, listen } from "../../window";
import { isObject, keptCode, parsedIfText, type CodeReading, type ProgressCallback } from "./shared";

/** A person or project as the service names it to the recipient. */
export interface SafeNamed {
  id: string;
  display_name: string;
}

export interface IncomingArtifact {
  id: string;
  state: string;
  ciphertext_bytes: number;
  envelope_version: string;
  recipient_key_version: number;
}

/** One handoff waiting for this device; handed back to the download unchanged. */
export interface IncomingHandoff {
  handoff_id: string;
  sender: SafeNamed;
  project: SafeNamed;
  revision_id: string;
  parent_revision_id: string | null;
  artifact: IncomingArtifact;
  created_at: string;
  expires_at: string | null;
}

export interface ReceivedWorkspace {
  handoff_id: string;
  artifact_id: string;
  project_id: string;
  revision_id: string;
  parent_revision_id: string | null;
  project_display_name: string;
  workspace_path: string;
  project_paths: string[];
  source_fingerprint_sha256: string;
}

/** The result of a send, and of an outgoing restart or an already committed cancel. */
export interface UploadProgress {
  artifact_id: string;
  handoff_id: string;
  state: string;
  completed_parts: number;
  total_parts: number;
  ciphertext_bytes: number;
}

export interface IncomingTransferResult {
  progress: UploadProgress;
  workspace: ReceivedWorkspace;
}

/**
 * What the bytes of a transfer progress event count: the package read into the encryption (out of
 * the package's size), or the ciphertext uploaded to the relay, acknowledged by the peer, or
 * downloaded. An event without it counts uploaded or downloaded ciphertext.
 */
export type TransferPhase = "encrypting" | "uploading" | "sending_p2p" | "downloading" | "hashing_package" | "hashing_ciphertext" | "decrypting" | "extracting";

/** The payload of "brisel://transfer-progress". */
export interface TransferProgress {
  operation_id?: string;
  completed_parts: number;
  total_parts: number;
  completed_bytes: number;
  ciphertext_bytes: number;
  phase?: TransferPhase;
}

export interface InterruptedTransferSummary {
  operation_id: string;
  direction: "outgoing" | "incoming";
  state: string;
  project_display_name: string;
  created_at: string;
  updated_at: string;
  can_restart: boolean;
  restart_blocked_reason: string | null;
  remote_render_operation_id: string | null;
  /** Outgoing rows: the recipient the retained package goes to (a restart sends to it). */
  recipient_user_id?: string | null;
  recipient_device_id?: string | null;
  /** Outgoing rows: the kind of the authorization a restart sends with, and a Quick Handoff's invite and claim. */
  authorization_kind?: "friend" | "quick_handoff" | null;
  invite_id?: string | null;
  claim_id?: string | null;
  /** Outgoing rows: the received project a child revision was made for (absent for a first send). */
  project_id?: string | null;
  /** Outgoing rows: the source fingerprint of the retained package (absent when it cannot be read). */
  source_fingerprint_sha256?: string | null;
}

export type TransferAuthorization =
  | { kind: "friend"; recipient_user_id: string; recipient_device_id: string }
  | { kind: "quick_handoff"; invite_id: string; claim_id: string; recipient_user_id: string; recipient_device_id: string };

export interface SendRevisionRequest {
  authorization: TransferAuthorization;
  collector_zip_path: string;
  source_fingerprint_sha256: string;
  project_display_name: string;
  parent_revision_id: string | null;
  project_id: string | null;
}

export type RestartReply = { direction: "outgoing"; progress: UploadProgress } | { direction: "incoming"; result: IncomingTransferResult };
export type CancelReply = { state: "cancelled" } | { state: "already_committed"; progress: UploadProgress };

export const ensureTransportKey = () => invoke<unknown>("ensure_transport_key");

export const listIncomingHandoffs = () => invoke<IncomingHandoff[]>("list_incoming_handoffs");
export const openReceivedProject = (workspacePath: string, projectPath: string) => invoke<null>("open_received_project", { workspacePath, projectPath });
export const openReceivedFolder = (workspacePath: string) => invoke<null>("open_received_folder", { workspacePath });
export const ensureOutgoingTransferAvailable = () => invoke<null>("ensure_outgoing_transfer_available");
export const listInterruptedTransfers = () => invoke<InterruptedTransferSummary[]>("list_interrupted_transfers");

export const recoveryChangedEvent = "brisel-transfer-recovery-changed";

/** Raised by the program when a handoff reached this client's custody while the page was elsewhere. */
export const incomingHandoffReceivedEvent = "brisel://incoming-handoff-received";

/** Calls `handler` for every handoff that reaches this client's custody; resolves with the remover. */
export const onIncomingHandoffReceived = (handler: () => void) => listen(incomingHandoffReceivedEvent, () => handler());
function recoveryChanged<T>(call: Promise<T>): Promise<T> {
  const raise = () => window.dispatchEvent(new Event(recoveryChangedEvent));
  return call.then(
    (value) => {
      raise();
      return value;
    },
    (failure) => {
      raise();
      throw failure;
    },
  );
}

/**
 * Which events of "brisel://transfer-progress" a running command follows. Each event names its
 * operation; a command follows one operation only, so that a receive started during a send (or a
 * remote render's transfer) never shows another transfer's bytes.
 */
export interface ProgressMatch {
  /** The operation is known (a restart): only its events. */
  operationId?: string;
  /** A new download of this many ciphertext bytes: the first operation of that size that no other command follows. */
  ciphertextBytes?: number;
}

interface Follower {
  match: ProgressMatch;
  claimed: string | null;
}

const followers = new Set<Follower>();

const holder = (id: string) => [...followers].find((f) => f.claimed === id || f.match.operationId === id);

/** Whether the event is the follower's; the first one of an operation not yet known claims it. */
function follows(follower: Follower, payload: unknown): boolean {
  if (!isObject(payload) || typeof payload.operation_id !== "string" || !payload.operation_id) return false;
  const id = payload.operation_id;
  if (follower.claimed !== null) return follower.claimed === id;
  if (follower.match.operationId !== undefined) return follower.match.operationId === id;
  const held = holder(id);
  if (held && held !== follower) return false;
  const bytes = payload.ciphertext_bytes;
  // Only a download's events (or events that name no phase) can be a new download's first: a
  // send's package being hashed or encrypted may have the awaited size too.
  const downloading = payload.phase === undefined || payload.phase === "downloading";
  if (follower.match.ciphertextBytes !== undefined) {
    if (!downloading || bytes !== follower.match.ciphertextBytes) return false;
  } else if (downloading) {
    // A new send leaves an operation to the download that waits for exactly its size.
    for (const other of followers) if (other !== follower && other.claimed === null && other.match.ciphertextBytes === bytes) return false;
  }
  follower.claimed = id;
  return true;
}

/** Listens to transfer progress only while the command runs, and only to its own operation's events. */
export async function invokeWithTransferProgress<T>(
  cmd: string,
  args: Record<string, unknown>,
  onProgress?: ProgressCallback,
  match: ProgressMatch = {},
): Promise<T> {
  if (!onProgress) return invoke<T>(cmd, args);
  const follower: Follower = { match, claimed: null };
  followers.add(follower);
  try {
    const unlisten = await listen("brisel://transfer-progress", (event) => {
      if (follows(follower, event.payload)) onProgress(event.payload);
    });
    try {
      return await invoke<T>(cmd, args);
    } finally {
      unlisten();
    }
  } finally {
    followers.delete(follower);
  }
}

export const sendEncryptedRevision = (request: SendRevisionRequest, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<UploadProgress>("send_encrypted_revision", { request }, onProgress);
/** A failed receive leaves an interrupted record: the recovery lists hear of it. */
export const downloadIncomingHandoff = (handoff: IncomingHandoff, destination: string, onProgress?: ProgressCallback) =>
  recoveryChanged(
    invokeWithTransferProgress<IncomingTransferResult>("download_incoming_handoff", { handoff, destination }, onProgress, {
      ciphertextBytes: handoff.artifact.ciphertext_bytes,
    }),
  );
export const restartInterruptedTransfer = (operationId: string, onProgress?: ProgressCallback) =>
  recoveryChanged(invokeWithTransferProgress<RestartReply>("restart_interrupted_transfer", { operationId }, onProgress, { operationId }));
/** A background pass of the client (peer-to-peer custody, the remote render sweep) that keeps failing. */
export interface BackgroundPassFailure {
  pass: string;
  failures: number;
}
export const onBackgroundPassFailed = (fn: (failure: BackgroundPassFailure) => void) =>
  listen("brisel://background-pass-failed", (event) => {
    const p = event.payload;
    if (isObject(p) && typeof p.pass === "string") fn({ pass: p.pass, failures: Number(p.failures) || 0 });
  });

export const cancelInterruptedTransfer = (operationId: string) => recoveryChanged(invoke<CancelReply>("cancel_interrupted_transfer", { operationId }));

/** Text keys of transfer codes; the views that show them add their entries. */
export const transferCodeKeys: Record<string, string> = {};

export function transferCodeReading(failure: unknown): CodeReading {
  let value = parsedIfText(failure);
  if (typeof value === "string") value = {};
  const code = isObject(value) ? keptCode(value.code) : undefined;
  const cause = isObject(value) ? keptCode(value.cause_code) : undefined;
  const key = (cause && transferCodeKeys[cause]) || (code && transferCodeKeys[code]) || "incoming.recoveryFailed";
  const parts = [code, cause].filter((p): p is string => !!p);
  return parts.length ? { key, diagnostic: parts.join(" / ") } : { key };
}
