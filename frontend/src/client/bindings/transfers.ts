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

/** The payload of "brisel://transfer-progress". */
export interface TransferProgress {
  operation_id?: string;
  completed_parts: number;
  total_parts: number;
  completed_bytes: number;
  ciphertext_bytes: number;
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
export const openReceivedProject = (workspacePath: string, projectPath: string) =>
  invoke<null>("open_received_project", { workspacePath, projectPath });
export const openReceivedFolder = (workspacePath: string) => invoke<null>("open_received_folder", { workspacePath });
export const ensureOutgoingTransferAvailable = () => invoke<null>("ensure_outgoing_transfer_available");
export const listInterruptedTransfers = () => invoke<InterruptedTransferSummary[]>("list_interrupted_transfers");

export const recoveryChangedEvent = "brisel-transfer-recovery-changed";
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

/** Listens to transfer progress only while the command runs (every payload is handed on). */
export async function invokeWithTransferProgress<T>(
  cmd: string,
  args: Record<string, unknown>,
  onProgress?: ProgressCallback,
): Promise<T> {
  if (!onProgress) return invoke<T>(cmd, args);
  const unlisten = await listen("brisel://transfer-progress", (event) => onProgress(event.payload));
  try {
    return await invoke<T>(cmd, args);
  } finally {
    unlisten();
  }
}

export const sendEncryptedRevision = (request: SendRevisionRequest, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<UploadProgress>("send_encrypted_revision", { request }, onProgress);
export const downloadIncomingHandoff = (handoff: IncomingHandoff, destination: string, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<IncomingTransferResult>("download_incoming_handoff", { handoff, destination }, onProgress);
export const restartInterruptedTransfer = (operationId: string, onProgress?: ProgressCallback) =>
  recoveryChanged(invokeWithTransferProgress<RestartReply>("restart_interrupted_transfer", { operationId }, onProgress));
export const cancelInterruptedTransfer = (operationId: string) =>
  recoveryChanged(invoke<CancelReply>("cancel_interrupted_transfer", { operationId }));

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
