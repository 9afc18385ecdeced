// Transfers: transport key, incoming handoffs, sending and downloading with progress, interrupted transfer recovery.

import { invoke, listen } from "../../window";
import { isObject, keptCode, parsedIfText, type CodeReading, type ProgressCallback } from "./shared";

export const ensureTransportKey = () => invoke<unknown>("ensure_transport_key");

export const listIncomingHandoffs = () => invoke<unknown[]>("list_incoming_handoffs");
export const openReceivedProject = (workspacePath: string, projectPath: string) =>
  invoke<null>("open_received_project", { workspacePath, projectPath });
export const openReceivedFolder = (workspacePath: string) => invoke<null>("open_received_folder", { workspacePath });
export const ensureOutgoingTransferAvailable = () => invoke<null>("ensure_outgoing_transfer_available");
export const listInterruptedTransfers = () => invoke<unknown[]>("list_interrupted_transfers");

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

export const sendEncryptedRevision = (request: unknown, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<unknown>("send_encrypted_revision", { request }, onProgress);
export const downloadIncomingHandoff = (handoff: unknown, destination: string, onProgress?: ProgressCallback) =>
  invokeWithTransferProgress<unknown>("download_incoming_handoff", { handoff, destination }, onProgress);
export const restartInterruptedTransfer = (operationId: string, onProgress?: ProgressCallback) =>
  recoveryChanged(invokeWithTransferProgress<unknown>("restart_interrupted_transfer", { operationId }, onProgress));
export const cancelInterruptedTransfer = (operationId: string) =>
  recoveryChanged(invoke<unknown>("cancel_interrupted_transfer", { operationId }));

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
