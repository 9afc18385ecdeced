// Peer-to-peer handoff custody: pending handoffs and retained custody. Until the program
// registers the two listing commands, their unknown-command answer reads as an empty list.

import { invoke } from "../../window";
import { emptyWhenUnknown } from "./shared";

export interface PendingP2pHandoff {
  session_id: string;
  artifact_id: string;
  initiator_device_id: string;
  generation: number;
  ciphertext_bytes: number;
  expires_at: string;
}

export interface RetainedCustodyEntry {
  session_id: string;
  artifact_id: string;
  transport: string;
  ciphertext_bytes: number;
  created_at: string;
  state: string;
}

export type PendingCancelOutcome = { state: "cancelled" | "committed"; session_id: string; artifact_id: string } | { state: "not_active" };

export const listPendingP2pHandoffs = () =>
  invoke<PendingP2pHandoff[]>("list_pending_p2p_handoffs").catch(emptyWhenUnknown<PendingP2pHandoff>("list_pending_p2p_handoffs"));
export const cancelPendingP2pHandoff = (sessionId: string) => invoke<PendingCancelOutcome>("cancel_pending_p2p_handoff", { sessionId });
export const listRetainedP2pHandoffCustody = () =>
  invoke<RetainedCustodyEntry[]>("list_retained_p2p_handoff_custody").catch(emptyWhenUnknown<RetainedCustodyEntry>("list_retained_p2p_handoff_custody"));
export const discardRetainedP2pHandoffCustody = (artifactId: string) => invoke<boolean>("discard_retained_p2p_handoff_custody", { artifactId });
